#include "diff/diff_engine.hpp"

#include <openssl/evp.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace weftpatch {

namespace {

bool same_bytes(ByteView a, ByteView b) {
    // Bit comparison, not value comparison: +0.0 and -0.0 differ, and a NaN
    // equals the same NaN bits.
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

TensorDelta delta_of(const ParsedCheckpoint::Entry& dest, DiffCopies copies) {
    TensorDelta delta;
    delta.shape = dest.shape;
    if (copies == DiffCopies::Keep) delta.data = to_bytes(dest.data);
    delta.compressed = false;
    delta.dtype = dest.dtype;
    return delta;
}

struct DigestContextFree {
    void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};

}  // namespace

Timestamp wall_clock_now() {
    struct timespec ts{};
    // CLOCK_REALTIME cannot fail on a supported system; a zeroed value is
    // the only sensible fallback if it ever did.
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return Timestamp{static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
}

std::unordered_map<std::string, TensorDelta> collect_changes(const ParsedCheckpoint& origin,
                                                             const ParsedCheckpoint& dest, DiffCopies copies) {
    std::unordered_map<std::string, TensorDelta> changes;
    // Changed tensors: names matched through the destination's hash index.
    for (std::string_view name : origin.names()) {
        const auto* d = dest.find(name);
        if (d == nullptr) continue;  // removed in the destination: not recorded
        const auto* o = origin.find(name);
        if (!same_bytes(o->data, d->data)) changes.emplace(std::string(name), delta_of(*d, copies));
    }
    // New tensors.
    for (std::string_view name : dest.names()) {
        if (origin.find(name) != nullptr) continue;
        changes.emplace(std::string(name), delta_of(*dest.find(name), copies));
    }
    return changes;
}

std::string calculate_tensor_hash(const ParsedCheckpoint& checkpoint) {
    std::vector<std::string_view> names = checkpoint.names();
    // string_view compares through char_traits<char>, which orders bytes as
    // unsigned values, and a prefix before every longer name.
    std::sort(names.begin(), names.end());

    std::unique_ptr<EVP_MD_CTX, DigestContextFree> ctx(EVP_MD_CTX_new());
    // SHA-256 only fails when memory runs out.
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
    for (std::string_view name : names) {
        const auto* entry = checkpoint.find(name);
        if (entry == nullptr || entry->data.empty()) continue;
        if (EVP_DigestUpdate(ctx.get(), entry->data.data(), entry->data.size()) != 1) throw std::bad_alloc();
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &digest_len) != 1) throw std::bad_alloc();

    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * digest_len);
    for (unsigned int i = 0; i < digest_len; ++i) {
        hex.push_back(kHex[digest[i] >> 4]);
        hex.push_back(kHex[digest[i] & 0x0f]);
    }
    return hex;
}

EngineResult<TensorDiff> resolve_diff(const ParsedCheckpoint& origin, const ParsedCheckpoint& dest) {
    TensorDiff diff;
    diff.changes = collect_changes(origin, dest, DiffCopies::Keep);
    // The clock is read after both passes and before hashing.
    diff.timestamp = wall_clock_now();
    diff.origin_hash = calculate_tensor_hash(origin);
    diff.dest_hash = calculate_tensor_hash(dest);
    return diff;
}

}  // namespace weftpatch
