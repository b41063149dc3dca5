#include "diff/patch_writer.hpp"

#include <bit>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/file.hpp"
#include "compression/candidate_evaluator.hpp"
#include "compression/payload_codecs.hpp"
#include "tensor_patch/records.hpp"
#include "tensor_patch/streams.hpp"
#include "tensor_patch/tensor_patch_file.hpp"

namespace weftpatch {

namespace {

// One pass over the three arrays; the mismatch flags of a block are OR-ed
// without branches so the loop vectorises, and the first bad block ends it.
template <class F, class U>
bool restores_as(const std::uint8_t* a, const std::uint8_t* r, const std::uint8_t* b, std::size_t count) {
    static_assert(sizeof(F) == sizeof(U));
    constexpr std::size_t kBlock = 4096;
    for (std::size_t start = 0; start < count; start += kBlock) {
        std::size_t end = count - start < kBlock ? count : start + kBlock;
        U bad = 0;
        for (std::size_t i = start; i < end; ++i) {
            F av, rv;
            U bv;
            std::memcpy(&av, a + i * sizeof(F), sizeof(F));
            std::memcpy(&rv, r + i * sizeof(F), sizeof(F));
            std::memcpy(&bv, b + i * sizeof(F), sizeof(F));
            F sum = av + rv;
            bad |= (std::bit_cast<U>(sum) ^ bv) | static_cast<U>(av != av);
        }
        if (bad != 0) return false;
    }
    return true;
}

ExceptionValue os_error(std::string message) { return ExceptionValue{ExceptionType::OSError, std::move(message)}; }

// The candidates of one tensor, in the order that breaks ties: "raw", then
// for F32/F64 tensors present in both checkpoints with equal byte lengths
// "residual" (only when it rebuilds the destination exactly), "quant_res8"
// (F32, lossy allowed) and "sparse".
std::vector<PayloadCandidate> build_candidates(ByteView dest, Dtype dtype, const ParsedCheckpoint::Entry* origin,
                                               bool allow_lossy) {
    std::vector<PayloadCandidate> candidates;
    candidates.push_back(PayloadCandidate{"raw", to_bytes(dest)});
    if (origin == nullptr) return candidates;  // a new tensor
    ByteView a = origin->data;

    std::optional<Bytes> residual = compute_residual_bytes(a, dest, dtype);
    if (!residual) return candidates;
    bool exact = residual_restores(a, view_of(*residual), dest, dtype);
    std::optional<Bytes> quantized;
    if (allow_lossy && dtype == Dtype::F32) quantized = quantize_residual_int8(view_of(*residual));
    if (exact) {
        candidates.push_back(PayloadCandidate{"residual", std::move(*residual)});
    } else {
        residual.reset();  // nothing more is built from it; free it before the sparse payload
    }
    if (quantized) candidates.push_back(PayloadCandidate{"quant_res8", std::move(*quantized)});
    if (std::optional<Bytes> sparse = compute_sparse_bytes(a, dest, dtype))
        candidates.push_back(PayloadCandidate{"sparse", std::move(*sparse)});
    return candidates;
}

}  // namespace

bool residual_restores(ByteView origin, ByteView residual, ByteView dest, Dtype dtype) {
    std::size_t width;
    if (dtype == Dtype::F32) width = 4;
    else if (dtype == Dtype::F64) width = 8;
    else return false;
    if (origin.size() != residual.size() || origin.size() != dest.size() || origin.size() % width != 0)
        return false;
    std::size_t count = origin.size() / width;
    if (count == 0) return true;
    return width == 4 ? restores_as<float, std::uint32_t>(origin.data(), residual.data(), dest.data(), count)
                      : restores_as<double, std::uint64_t>(origin.data(), residual.data(), dest.data(), count);
}

EngineResult<TensorDiff> resolve_diff_and_write_patch(const ParsedCheckpoint& origin, const ParsedCheckpoint& dest,
                                                      std::string_view out_path, bool allow_lossy,
                                                      DiffCopies copies) {
    // 1-3. The whole result exists before the file is touched. The entries
    // below are fetched from the checkpoints again, so this map serves both as
    // the result and as the list of names to write.
    TensorDiff diff;
    diff.changes = collect_changes(origin, dest, copies);
    diff.origin_hash = calculate_tensor_hash(origin);
    diff.dest_hash = calculate_tensor_hash(dest);
    diff.timestamp = wall_clock_now();  // here after hashing, unlike resolve_diff

    // 4. Read access too: the container reads stored payloads back when the
    // payload area has to move.
    auto file = File::create_truncate(out_path, true);
    if (!file) return std::unexpected(os_error("failed to create patch file: " + file.error().text()));

    // 5.
    auto patch = FilePatchFile::create(FileStream(std::move(*file)), diff.origin_hash, diff.dest_hash);
    if (!patch) return std::unexpected(os_error("failed to create TensorPatchFile: " + patch.error().text()));

    // 6. One tensor at a time: its candidates and chosen payload are released
    // before the next tensor is encoded.
    for (const auto& [name, delta] : diff.changes) {
        const ParsedCheckpoint::Entry* d = dest.find(name);
        if (d == nullptr) continue;
        const ParsedCheckpoint::Entry* o = origin.find(name);
        ChosenPayload chosen = evaluate_payload_candidates(build_candidates(d->data, d->dtype, o, allow_lossy),
                                                           d->dtype == Dtype::F16, allow_lossy);
        TensorPatch entry{d->dtype, d->shape, 0, chosen.payload.size(), true, std::move(chosen.label)};
        auto written = patch->write_patch(name, std::move(entry), view_of(chosen.payload));
        if (!written)
            return std::unexpected(os_error("failed to write patch for " + name + ": " + written.error().text()));
    }
    // 7. The container closes the file when it goes out of scope.
    return diff;
}

}  // namespace weftpatch
