#include "compression/payload_codecs.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

namespace weftpatch {

// Element values are copied between payload bytes and native numbers with
// memcpy, which is only a plain copy on a little-endian machine.
static_assert(std::endian::native == std::endian::little, "payload values are stored little-endian");
static_assert(std::numeric_limits<float>::is_iec559 && std::numeric_limits<double>::is_iec559);

namespace {

// Loops work on blocks copied into local arrays: aligned, unaliased element
// arrays that the compiler vectorises, with no misaligned pointer casts
// into the byte buffers.
constexpr std::size_t kBlockBytes = 4096;

template <class T>
T load(const std::uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class T>
void store(std::uint8_t* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

// out_i = op(a_i, b_i) for `count` elements of type T.
template <class T, class Op>
void elementwise(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t count, Op op) {
    constexpr std::size_t kBlock = kBlockBytes / sizeof(T);
    T x[kBlock];
    T y[kBlock];
    for (std::size_t i = 0; i < count; i += kBlock) {
        const std::size_t m = std::min(kBlock, count - i);
        const std::size_t offset = i * sizeof(T);
        std::memcpy(x, a + offset, m * sizeof(T));
        std::memcpy(y, b + offset, m * sizeof(T));
        for (std::size_t j = 0; j < m; ++j) x[j] = op(x[j], y[j]);
        std::memcpy(out + offset, x, m * sizeof(T));
    }
}

// One residual element: d - o, except where the element did not change.
// There the difference does not always give the element back (-0 - -0 is
// +0, and -0 + +0 is +0; inf - inf is NaN), so it is a zero with the
// origin's sign, which does: o + that zero is o for every o but NaN.
// Branch-free on the bits, so that the loop vectorises.
template <class F, class U>
F residual_of(F d, F o) {
    constexpr U kSign = U{1} << (sizeof(U) * 8 - 1);
    const U dbits = std::bit_cast<U>(d);
    const U obits = std::bit_cast<U>(o);
    const U diff = std::bit_cast<U>(d - o);
    return std::bit_cast<F>(dbits == obits ? (obits & kSign) : diff);
}

// The element size of a residual, after the gates shared by encoder and
// decoder: F32 or F64, equal lengths, whole elements.
std::optional<std::size_t> residual_element_size(ByteView a, ByteView b, Dtype dtype) {
    std::size_t size = 0;
    if (dtype == Dtype::F32)
        size = sizeof(float);
    else if (dtype == Dtype::F64)
        size = sizeof(double);
    else
        return std::nullopt;
    if (a.size() != b.size()) return std::nullopt;
    if (a.size() % size != 0) return std::nullopt;
    return size;
}

constexpr std::int32_t kMagnitudeMask = 0x7fffffff;
constexpr std::int32_t kInfinityBits = 0x7f800000;  // larger magnitudes are NaN
constexpr std::uint32_t k256Bits = 0x43800000u;       // 256.0f
constexpr std::uint32_t kSmallestNormalBits = 0x00800000u;  // also one step of the exponent

// Largest |v| over binary32 values, NaN never counting, starting from +0.
// For non-negative values that are not NaN the order of the magnitudes is
// the order of their bit patterns, so the maximum is an integer maximum
// over the sign-cleared bits with NaNs mapped to +0; it does not depend on
// the order in which elements meet. Each position of a block keeps its own
// maximum (an elementwise loop, which vectorises where a reduction would
// not), and the positions are combined at the end.
float max_magnitude(const std::uint8_t* p, std::size_t count) {
    constexpr std::size_t kBlock = kBlockBytes / sizeof(std::int32_t);
    std::int32_t v[kBlock];
    std::int32_t acc[kBlock] = {};
    for (std::size_t i = 0; i < count; i += kBlock) {
        const std::size_t m = std::min(kBlock, count - i);
        std::memcpy(v, p + i * sizeof(std::int32_t), m * sizeof(std::int32_t));
        for (std::size_t j = 0; j < m; ++j) {
            std::int32_t magnitude = v[j] & kMagnitudeMask;
            magnitude = magnitude > kInfinityBits ? 0 : magnitude;
            acc[j] = magnitude > acc[j] ? magnitude : acc[j];
        }
    }
    std::int32_t max_bits = 0;
    for (std::int32_t a : acc) max_bits = a > max_bits ? a : max_bits;
    return std::bit_cast<float>(max_bits);
}

// roundf(x) clamped to [-128, 127], NaN to 0, branch-free so that it
// vectorises. Works on the magnitude: NaN becomes +0, and magnitudes beyond
// 256 become 256 (rounding is monotonic, so this leaves the clamped result
// unchanged and keeps the integer conversions exact). For 0 <= a <= 256,
// trunc(2a) - 2 trunc(a) is 1 exactly when the fraction of a is at least
// one half, so halves go away from zero. 2a is formed exactly on the bits
// (exponent plus one; below the normal range 2a < 1 truncates to 0), which
// keeps every step free of floating-point arithmetic that the compiler
// would refuse to vectorise.
inline std::int8_t quantize_one(float x) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
    std::uint32_t magnitude = bits & static_cast<std::uint32_t>(kMagnitudeMask);
    magnitude = magnitude > static_cast<std::uint32_t>(kInfinityBits) ? 0u : magnitude;
    magnitude = magnitude < k256Bits ? magnitude : k256Bits;
    const float a = std::bit_cast<float>(magnitude);
    std::int32_t r = static_cast<std::int32_t>(a);
    const std::uint32_t twice = magnitude >= kSmallestNormalBits ? magnitude + kSmallestNormalBits : 0u;
    r += static_cast<std::int32_t>(std::bit_cast<float>(twice)) - 2 * r;
    r = (bits >> 31) != 0 ? -r : r;
    r = r < -128 ? -128 : r;
    r = r > 127 ? 127 : r;
    return static_cast<std::int8_t>(r);
}

// Element sizes of the sparse layout; BOOL and BF16 are not encoded.
std::optional<std::size_t> sparse_element_size(Dtype dtype) {
    switch (dtype) {
    case Dtype::U8:
    case Dtype::I8:
        return 1;
    case Dtype::I16:
    case Dtype::U16:
    case Dtype::F16:
        return 2;
    case Dtype::I32:
    case Dtype::U32:
    case Dtype::F32:
        return 4;
    case Dtype::F64:
    case Dtype::I64:
    case Dtype::U64:
        return 8;
    case Dtype::BOOL:
    case Dtype::BF16:
        return std::nullopt;
    }
    return std::nullopt;
}

constexpr std::size_t kSparseHeader = 5;

// Bit j of word w is set when element 64w + j differs. Equal stretches are
// skipped with one memcmp; differing ones compare element by element.
template <class U>
std::uint64_t differing_elements(const std::uint8_t* origin, const std::uint8_t* dest, std::size_t count) {
    if (std::memcmp(origin, dest, count * sizeof(U)) == 0) return 0;
    U a[64];
    U b[64];
    std::memcpy(a, origin, count * sizeof(U));
    std::memcpy(b, dest, count * sizeof(U));
    std::uint64_t bits = 0;
    for (std::size_t j = 0; j < count; ++j) bits |= static_cast<std::uint64_t>(a[j] != b[j]) << j;
    return bits;
}

// Collects the differing elements first, so the payload is allocated once
// at its final size and written in one go.
template <class U>
std::optional<Bytes> compute_sparse_typed(const std::uint8_t* origin, const std::uint8_t* dest, std::size_t n) {
    constexpr std::size_t s = sizeof(U);
    const std::size_t words = n / 64 + (n % 64 != 0);
    auto mask = std::make_unique_for_overwrite<std::uint64_t[]>(words);
    std::size_t records = 0;
    for (std::size_t w = 0; w < words; ++w) {
        const std::size_t first = w * 64;
        const std::size_t count = std::min<std::size_t>(64, n - first);
        mask[w] = differing_elements<U>(origin + first * s, dest + first * s, count);
        records += static_cast<std::size_t>(std::popcount(mask[w]));
    }

    Bytes out;
    out.resize(kSparseHeader + records * (4 + s));
    std::uint8_t* p = out.data();
    *p = static_cast<std::uint8_t>(s);
    store(p + 1, static_cast<std::uint32_t>(records));
    p += kSparseHeader;
    for (std::size_t w = 0; w < words; ++w) {
        for (std::uint64_t bits = mask[w]; bits != 0; bits &= bits - 1) {
            const std::size_t index = w * 64 + static_cast<std::size_t>(std::countr_zero(bits));
            store(p, static_cast<std::uint32_t>(index));
            std::memcpy(p + 4, dest + index * s, s);
            p += 4 + s;
        }
    }
    return out;
}

// Applies `records` records of element size S (0: size known only at run
// time, given by `s`). False when a record does not fit the origin.
template <std::size_t S>
bool apply_sparse_records(std::uint8_t* out, std::size_t out_len, const std::uint8_t* rec, std::size_t records,
                          std::size_t s) {
    const std::size_t size = S != 0 ? S : s;
    const std::size_t stride = 4 + size;
    for (std::size_t k = 0; k < records; ++k, rec += stride) {
        const std::size_t index = load<std::uint32_t>(rec);
        std::size_t pos = 0;
        std::size_t end = 0;
        if (__builtin_mul_overflow(index, size, &pos) || __builtin_add_overflow(pos, size, &end) || end > out_len)
            return false;
        std::memcpy(out + pos, rec + 4, size);
    }
    return true;
}

Bytes copy_of(ByteView v) {
    Bytes out;
    out.resize(v.size());
    if (!v.empty()) std::memcpy(out.data(), v.data(), v.size());
    return out;
}

}  // namespace

std::optional<Bytes> compute_residual_bytes(ByteView origin, ByteView dest, Dtype dtype) {
    const auto size = residual_element_size(origin, dest, dtype);
    if (!size) return std::nullopt;
    Bytes out;
    out.resize(dest.size());
    if (*size == sizeof(float))
        elementwise<float>(dest.data(), origin.data(), out.data(), dest.size() / sizeof(float),
                           residual_of<float, std::uint32_t>);
    else
        elementwise<double>(dest.data(), origin.data(), out.data(), dest.size() / sizeof(double),
                            residual_of<double, std::uint64_t>);
    return out;
}

std::optional<Bytes> apply_residual_bytes(ByteView origin, ByteView payload, Dtype dtype) {
    const auto size = residual_element_size(origin, payload, dtype);
    if (!size) return std::nullopt;
    Bytes out;
    out.resize(origin.size());
    if (*size == sizeof(float))
        elementwise<float>(origin.data(), payload.data(), out.data(), origin.size() / sizeof(float),
                           [](float o, float r) { return o + r; });
    else
        elementwise<double>(origin.data(), payload.data(), out.data(), origin.size() / sizeof(double),
                            [](double o, double r) { return o + r; });
    return out;
}

std::optional<Bytes> quantize_residual_int8(ByteView residual) {
    if (residual.size() % sizeof(float) != 0) return std::nullopt;
    const std::size_t n = residual.size() / sizeof(float);
    const float max_abs = max_magnitude(residual.data(), n);
    const float scale = max_abs == 0.0f ? 1.0f : max_abs / 127.0f;

    Bytes out;
    out.resize(sizeof(float) + n);
    store(out.data(), scale);
    std::uint8_t* q_out = out.data() + sizeof(float);
    constexpr std::size_t kBlock = kBlockBytes / sizeof(float);
    float v[kBlock];
    std::int8_t q[kBlock];
    for (std::size_t i = 0; i < n; i += kBlock) {
        const std::size_t m = std::min(kBlock, n - i);
        std::memcpy(v, residual.data() + i * sizeof(float), m * sizeof(float));
        for (std::size_t j = 0; j < m; ++j) q[j] = quantize_one(v[j] / scale);
        std::memcpy(q_out + i, q, m);
    }
    return out;
}

std::optional<Bytes> apply_quant_res8(ByteView origin, ByteView payload, Dtype dtype) {
    if (payload.size() < sizeof(float)) return std::nullopt;
    if (dtype != Dtype::F32) return std::nullopt;
    const std::size_t n = payload.size() - sizeof(float);
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(float) || origin.size() != n * sizeof(float))
        return std::nullopt;
    const float scale = load<float>(payload.data());
    const std::uint8_t* q_in = payload.data() + sizeof(float);

    Bytes out;
    out.resize(origin.size());
    constexpr std::size_t kBlock = kBlockBytes / sizeof(float);
    std::int8_t q[kBlock];
    float o[kBlock];
    for (std::size_t i = 0; i < n; i += kBlock) {
        const std::size_t m = std::min(kBlock, n - i);
        std::memcpy(q, q_in + i, m);
        std::memcpy(o, origin.data() + i * sizeof(float), m * sizeof(float));
        for (std::size_t j = 0; j < m; ++j) {
            const float step = static_cast<float>(q[j]) * scale;
            o[j] = step + o[j];
        }
        std::memcpy(out.data() + i * sizeof(float), o, m * sizeof(float));
    }
    return out;
}

std::optional<Bytes> compute_sparse_bytes(ByteView origin, ByteView dest, Dtype dtype) {
    const auto s = sparse_element_size(dtype);
    if (!s) return std::nullopt;
    if (origin.size() != dest.size()) return std::nullopt;
    const std::size_t n = dest.size() / *s;
    if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    switch (*s) {
    case 1:
        return compute_sparse_typed<std::uint8_t>(origin.data(), dest.data(), n);
    case 2:
        return compute_sparse_typed<std::uint16_t>(origin.data(), dest.data(), n);
    case 4:
        return compute_sparse_typed<std::uint32_t>(origin.data(), dest.data(), n);
    default:
        return compute_sparse_typed<std::uint64_t>(origin.data(), dest.data(), n);
    }
}

std::optional<Bytes> apply_sparse_bytes(ByteView origin, ByteView payload) {
    if (payload.size() < kSparseHeader) return std::nullopt;
    const std::size_t s = payload[0];
    const std::size_t records = load<std::uint32_t>(payload.data() + 1);
    std::size_t record_bytes = 0;
    std::size_t needed = 0;
    if (__builtin_mul_overflow(records, s + 4, &record_bytes) ||
        __builtin_add_overflow(record_bytes, kSparseHeader, &needed) || payload.size() < needed)
        return std::nullopt;
    if (s == 0) return std::nullopt;
    if (origin.size() % s != 0) return std::nullopt;

    Bytes out = copy_of(origin);
    const std::uint8_t* rec = payload.data() + kSparseHeader;
    bool ok = false;
    switch (s) {
    case 1:
        ok = apply_sparse_records<1>(out.data(), out.size(), rec, records, s);
        break;
    case 2:
        ok = apply_sparse_records<2>(out.data(), out.size(), rec, records, s);
        break;
    case 4:
        ok = apply_sparse_records<4>(out.data(), out.size(), rec, records, s);
        break;
    case 8:
        ok = apply_sparse_records<8>(out.data(), out.size(), rec, records, s);
        break;
    default:
        ok = apply_sparse_records<0>(out.data(), out.size(), rec, records, s);
        break;
    }
    if (!ok) return std::nullopt;
    return out;
}

}  // namespace weftpatch
