/*
 * Tests the weftpatch payload codecs: sparse records of changed elements, float residuals and
 * int8-quantised residuals. Each codec is checked against worked byte payloads, against inputs it
 * must refuse, and on random round trips. Sparse payloads are a one-byte element size, a 32-bit
 * record count, then records of a 32-bit index followed by the element's bytes. A quantised
 * payload is a 4-byte float scale followed by one int8 per float. Helpers convert typed vectors to
 * and from bytes, build random origin/destination pairs, restate the quantiser element by element
 * and hand-build sparse payloads that the encoder would never produce.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "compression/payload_codecs.hpp"

using namespace weftpatch;

namespace {

// Copies the raw object bytes of each element in host order. The byte literals in the tests below
// therefore assume a little-endian host.
template <class T>
Bytes bytes_of(const std::vector<T>& values) {
    Bytes out(values.size() * sizeof(T));
    // An empty vector's data() may be null, and memcpy with a null pointer is undefined even for
    // zero bytes, so the copy is skipped when there is nothing to copy.
    if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
    return out;
}

template <class T>
std::vector<T> values_of(ByteView bytes) {
    // Integer division drops any tail shorter than one element; for example, 7 bytes read as float
    // give one value.
    std::vector<T> out(bytes.size() / sizeof(T));
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
    return out;
}

// Equal as IEEE values go: identical bits, or both NaN (which NaN an
// operation on two NaNs returns is not fixed by IEEE 754).
template <class T>
bool same_value(T a, T b) {
    // The comparison is bytewise, so +0 and -0 count as different. Any two NaNs count as equal
    // even when their payloads differ.
    return (std::isnan(a) && std::isnan(b)) || std::bit_cast<std::array<std::uint8_t, sizeof(T)>>(a) ==
                                                    std::bit_cast<std::array<std::uint8_t, sizeof(T)>>(b);
}

template <class T>
void expect_same_values(const std::vector<T>& actual, const std::vector<T>& expected) {
    // ASSERT stops at the first mismatch, so a broken codec reports one element, not thousands.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i)
        ASSERT_TRUE(same_value(actual[i], expected[i])) << "element " << i << ": " << actual[i] << " vs " << expected[i];
}

// Random tensors that mix arbitrary bit patterns (every class of value:
// NaNs, infinities, subnormals) with the special values themselves and with
// values close to their counterpart, and that leave some elements unchanged.
template <class T>
std::pair<std::vector<T>, std::vector<T>> random_pair(std::size_t n, std::uint32_t seed) {
    using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
    // A fixed seed makes every run draw the same tensors, so a failure can be reproduced.
    std::mt19937_64 rng(seed);
    const T specials[] = {T(0),
                          -T(0),
                          std::numeric_limits<T>::infinity(),
                          -std::numeric_limits<T>::infinity(),
                          std::numeric_limits<T>::quiet_NaN(),
                          -std::numeric_limits<T>::quiet_NaN(),
                          std::numeric_limits<T>::denorm_min(),
                          -std::numeric_limits<T>::denorm_min() * T(3),
                          std::numeric_limits<T>::min(),
                          std::numeric_limits<T>::max(),
                          T(1),
                          T(-0.75)};
    auto pick = [&]() -> T {
        // A quarter of draws are raw bit patterns, a quarter come from the specials table, and
        // half are standard normal values.
        switch (rng() % 4) {
        case 0:
            // Bits matches T's width, so bit_cast reinterprets exactly sizeof(T) random bits.
            return std::bit_cast<T>(static_cast<Bits>(rng()));
        case 1:
            return specials[rng() % std::size(specials)];
        default:
            return static_cast<T>(std::normal_distribution<double>(0.0, 1.0)(rng));
        }
    };
    std::vector<T> origin(n);
    std::vector<T> dest(n);
    for (std::size_t i = 0; i < n; ++i) {
        origin[i] = pick();
        // A quarter of destinations are exact copies (unchanged elements), a quarter are the
        // origin nudged by noise of about 1e-3, and half are independent draws.
        switch (rng() % 4) {
        case 0:
            dest[i] = origin[i];
            break;
        case 1:
            // For an infinite or NaN origin the nudge leaves the value infinite or NaN, so such
            // elements may still compare bitwise equal.
            dest[i] = origin[i] + static_cast<T>(std::normal_distribution<double>(0.0, 1e-3)(rng));
            break;
        default:
            dest[i] = pick();
        }
    }
    return {origin, dest};
}

// The quantiser's definition, element by element and in order.
Bytes reference_quantize(const std::vector<float>& v) {
    // fabs(NaN) > max_abs is false, so NaNs never set the maximum; an infinity does, which gives
    // an infinite scale.
    float max_abs = 0.0f;
    for (float x : v)
        if (std::fabs(x) > max_abs) max_abs = std::fabs(x);
    // An all-zero, all-NaN or empty input gives scale 1. A subnormal maximum underflows to scale
    // 0: in the "underflowing scale" case denorm_min / 127 is 0, so ±tiny / 0 gives ±inf, which
    // clamps to 127 and -128, and 0 / 0 gives NaN, which becomes 0.
    const float scale = max_abs == 0.0f ? 1.0f : max_abs / 127.0f;
    Bytes out(4 + v.size());
    std::memcpy(out.data(), &scale, 4);
    for (std::size_t i = 0; i < v.size(); ++i) {
        // With an infinite scale every finite value divides to zero and an infinite one to NaN, so
        // all bytes come out 0.
        const float x = v[i] / scale;
        std::int8_t q = 0;
        // roundf sends halves away from zero before the clamp. NaN is mapped to 0 first because
        // casting NaN to an integer is undefined. -128 is reachable only when the scale has
        // shrunk, as with scale 0.
        if (!std::isnan(x)) q = static_cast<std::int8_t>(std::fmin(std::fmax(std::roundf(x), -128.0f), 127.0f));
        out[4 + i] = static_cast<std::uint8_t>(q);
    }
    return out;
}

// Assembles a sparse payload without checking it. The count and the record sizes may disagree with
// each other, so decoder refusals can be exercised.
Bytes sparse_payload(std::uint8_t s, std::uint32_t n, const std::vector<std::pair<std::uint32_t, Bytes>>& records) {
    // Byte 0 is the element size and bytes 1–4 are the count, written in host order by the memcpy
    // below.
    Bytes out{s, 0, 0, 0, 0};
    std::memcpy(out.data() + 1, &n, 4);
    for (const auto& [index, value] : records) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(&index);
        out.insert(out.end(), p, p + 4);
        out.insert(out.end(), value.begin(), value.end());
    }
    return out;
}

}  // namespace

// Worked example: u8 {1,2,3,4} to {1,9,3,7} gives size 1, count 2, then records (1, 9) and (3, 7).
// An unchanged input gives only the five-byte header.
TEST(SparseCodec, EncodesDifferingElementsInAscendingOrder) {
    const struct {
        const char* name;
        Dtype dtype;
        Bytes origin, dest, payload;
    } cases[] = {
        {"u8 example", Dtype::U8, {1, 2, 3, 4}, {1, 9, 3, 7},
         {0x01, 0x02, 0, 0, 0, 0x01, 0, 0, 0, 0x09, 0x03, 0, 0, 0, 0x07}},
        {"identical", Dtype::I32, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}, {4, 0, 0, 0, 0}},
        {"empty f32", Dtype::F32, {}, {}, {4, 0, 0, 0, 0}},
        {"f16 element", Dtype::F16, {0, 0, 0, 0}, {0, 0, 0, 0x80}, {2, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0x80}},
        // +0.0 and -0.0 differ as bytes.
        {"signed zero", Dtype::F32, {0, 0, 0, 0}, {0, 0, 0, 0x80}, {4, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80}},
        // A remainder shorter than one element is neither compared nor kept.
        {"trailing byte", Dtype::U16, {1, 2, 3}, {1, 2, 9}, {2, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto payload = compute_sparse_bytes(c.origin, c.dest, c.dtype);
        ASSERT_TRUE(payload);
        EXPECT_EQ(*payload, c.payload);
        // Byte 0 is the element size. When the origin is not whole elements (the 3-byte u16 case)
        // the decoder refuses it, so the decode step is skipped there.
        if (c.origin.size() % (*payload)[0] != 0) continue;
        auto back = apply_sparse_bytes(c.origin, *payload);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, c.dest);
    }
}

// The encoder refuses BOOL and BF16 dtypes and buffers of different lengths; it returns an empty
// result rather than a payload.
TEST(SparseCodec, EncoderRefusals) {
    const Bytes four{1, 2, 3, 4};
    const struct {
        const char* name;
        Dtype dtype;
        Bytes origin, dest;
    } cases[] = {{"bool", Dtype::BOOL, four, four},
                 {"bf16", Dtype::BF16, four, four},
                 {"unequal lengths", Dtype::U8, four, {1, 2, 3}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(compute_sparse_bytes(c.origin, c.dest, c.dtype));
    }
}

// Records are applied in payload order onto a copy of the origin. Any order is accepted, a
// repeated index keeps its last value, and bytes after the counted records are ignored.
TEST(SparseCodec, DecoderAcceptsAnyOrderLastRecordWinsTrailingBytesIgnored) {
    const Bytes origin{10, 11, 12, 13, 14, 15, 16, 17};
    const struct {
        const char* name;
        Bytes payload, dest;
    } cases[] = {
        {"descending", sparse_payload(2, 2, {{3, {1, 2}}, {0, {3, 4}}}), {3, 4, 12, 13, 14, 15, 1, 2}},
        {"later wins", sparse_payload(2, 2, {{1, {1, 2}}, {1, {5, 6}}}), {10, 11, 5, 6, 14, 15, 16, 17}},
        {"trailing bytes", [] { auto p = sparse_payload(4, 1, {{1, {9, 9, 9, 9}}}); p.push_back(0xee); return p; }(),
         {10, 11, 12, 13, 9, 9, 9, 9}},
        {"no records", sparse_payload(8, 0, {}), origin},
        {"last element", sparse_payload(1, 1, {{7, {0}}}), {10, 11, 12, 13, 14, 15, 16, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto back = apply_sparse_bytes(origin, c.payload);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, c.dest);
    }
    // An element size outside 1, 2, 4, 8 decodes too when the origin is made
    // of whole elements.
    const Bytes six{1, 2, 3, 4, 5, 6};
    // Size 3 over a 6-byte origin: record index 1 covers bytes 3–5.
    auto odd = apply_sparse_bytes(six, sparse_payload(3, 1, {{1, {7, 8, 9}}}));
    ASSERT_TRUE(odd);
    EXPECT_EQ(*odd, (Bytes{1, 2, 3, 7, 8, 9}));
}

// Each payload must be refused as a whole even when earlier records were valid.
TEST(SparseCodec, DecoderRefusals) {
    const Bytes origin{10, 11, 12, 13, 14, 15, 16, 17};
    const struct {
        const char* name;
        Bytes payload;
    } cases[] = {
        {"four bytes", {1, 0, 0, 0}},
        {"size zero", sparse_payload(0, 0, {})},
        {"index beyond origin", sparse_payload(2, 1, {{4, {1, 2}}})},
        {"element straddles the end", sparse_payload(3, 1, {{2, {1, 2, 3}}})},
        {"index times size wraps 32 bits", sparse_payload(8, 1, {{0x20000000, {0, 0, 0, 0, 0, 0, 0, 0}}})},
        {"bad record after good one", sparse_payload(1, 2, {{0, {1}}, {8, {1}}})},
        {"records missing", sparse_payload(1, 2, {{0, {1}}})},
        {"last record one byte short", [] { auto p = sparse_payload(2, 2, {{0, {1, 2}}, {1, {3, 4}}}); p.pop_back(); return p; }()},
        {"count far beyond payload", sparse_payload(255, 0xffffffff, {})},
        {"origin not whole elements", sparse_payload(3, 0, {})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(apply_sparse_bytes(origin, c.payload));
    }
}

// Residual compute and apply accept only F32 and F64, equal lengths, and byte counts that are
// whole elements (5 bytes fail for f32, 12 for f64).
TEST(ResidualCodec, Refusals) {
    const Bytes five(5, 0), four(4, 0), eight(8, 0), twelve(12, 0);
    const struct {
        const char* name;
        Dtype dtype;
        Bytes a, b;
    } cases[] = {{"f16", Dtype::F16, four, four},   {"i32", Dtype::I32, four, four},
                 {"bf16", Dtype::BF16, four, four}, {"unequal", Dtype::F32, four, eight},
                 {"f32 of 5", Dtype::F32, five, five}, {"f64 of 12", Dtype::F64, twelve, twelve}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(compute_residual_bytes(c.a, c.b, c.dtype));
        EXPECT_FALSE(apply_residual_bytes(c.a, c.b, c.dtype));
    }
}

// Example case: max_abs is 1, so the scale is 1/127. 0.5 becomes about 63.5 and rounds to 64
// (0x40), -1 becomes -127 (0x81), NaN becomes 0, and 0.25 becomes about 31.75, giving 32 (0x20).
TEST(QuantCodec, ByteExamples) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float tiny = std::numeric_limits<float>::denorm_min();
    const struct {
        const char* name;
        std::vector<float> residual;
        Bytes payload;
    } cases[] = {
        {"example", {0.5f, -1.0f, nan, 0.25f}, {0x04, 0x02, 0x01, 0x3c, 0x40, 0x81, 0x00, 0x20}},
        {"empty", {}, {0x00, 0x00, 0x80, 0x3f}},
        {"all nan", {nan, nan}, {0x00, 0x00, 0x80, 0x3f, 0, 0}},
        {"infinite scale", {1.0f, -inf, -2.0f}, {0x00, 0x00, 0x80, 0x7f, 0, 0, 0}},
        {"underflowing scale", {tiny, -tiny, 0.0f, nan, -0.0f}, {0, 0, 0, 0, 0x7f, 0x80, 0, 0, 0}},
        // max_abs 127 gives scale 1: halves round away from zero, clamping
        // happens after rounding.
        {"halves", {127.0f, 63.5f, -63.5f, 2.5f, -0.5f, 0.49999997f, -127.0f},
         {0x00, 0x00, 0x80, 0x3f, 127, 64, 0xc0, 3, 0xff, 0, 0x81}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto payload = quantize_residual_int8(bytes_of(c.residual));
        ASSERT_TRUE(payload);
        EXPECT_EQ(*payload, c.payload);
    }
}

TEST(QuantCodec, RoundsLikeRoundfAroundEveryHalf) {
    // 127 in front makes the scale exactly 1, so each byte is the rounded,
    // clamped value itself.
    std::vector<float> residual{127.0f};
    // Covers each integer k in [-300, 300], k + 0.5 and both float neighbours of k + 0.5. Values
    // beyond ±127 exercise the clamp.
    for (int k = -300; k <= 300; ++k) {
        const float half = static_cast<float>(k) + 0.5f;
        for (float v : {static_cast<float>(k), half, std::nextafter(half, -1000.0f), std::nextafter(half, 1000.0f)})
            residual.push_back(v);
    }
    // The list adds subnormals, which round to ±0 and store 0, the float neighbours just below one
    // half, and huge values that clamp to ±127.
    for (float v : {1e-40f, -1e-40f, 0.49999997f, -0.49999997f, 3e38f, -3e38f}) residual.push_back(v);
    auto payload = quantize_residual_int8(bytes_of(residual));
    ASSERT_TRUE(payload);
    EXPECT_EQ(*payload, reference_quantize(residual));
}

TEST(QuantCodec, InfiniteScaleAppliesAsNanAndZeroScaleAsNothing) {
    const std::vector<float> origin{1.0f, -2.0f, 3.5f};
    // With an infinite scale, a stored 0 gives 0 × inf = NaN and a nonzero byte gives ±inf. Adding
    // the origin turns every element into NaN or infinity; here all are NaN.
    auto infinite = apply_quant_res8(bytes_of(origin), Bytes{0x00, 0x00, 0x80, 0x7f, 0, 0, 0}, Dtype::F32);
    ASSERT_TRUE(infinite);
    for (float v : values_of<float>(*infinite)) EXPECT_TRUE(std::isnan(v));
    // With scale 0 every step is ±0 (byte 0x80 gives -128 × 0 = -0), and adding a zero to a
    // nonzero origin returns the origin's bytes unchanged.
    auto zero = apply_quant_res8(bytes_of(origin), Bytes{0, 0, 0, 0, 0x7f, 0x80, 0}, Dtype::F32);
    ASSERT_TRUE(zero);
    EXPECT_EQ(*zero, bytes_of(origin));
}

// The decoder accepts only F32 and a payload of exactly 4 + element-count bytes: an 8-byte origin
// holds 2 floats and needs 6 bytes, so 7 and 5 fail.
TEST(QuantCodec, DecoderRefusals) {
    const struct {
        const char* name;
        Dtype dtype;
        Bytes origin, payload;
    } cases[] = {{"three-byte payload", Dtype::F32, {}, {0, 0, 0}},
                 {"f64", Dtype::F64, Bytes(8, 0), Bytes(6, 0)},
                 {"f16", Dtype::F16, Bytes(8, 0), Bytes(6, 0)},
                 {"origin 8 payload 7", Dtype::F32, Bytes(8, 0), Bytes(7, 0)},
                 {"origin 8 payload 5", Dtype::F32, Bytes(8, 0), Bytes(5, 0)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(apply_quant_res8(c.origin, c.payload, c.dtype));
    }
    // 6 bytes are not whole floats, so the quantiser refuses them.
    EXPECT_FALSE(quantize_residual_int8(Bytes(6, 0)));
}

// Random tensors large enough to cross the codecs' internal blocks, with
// odd lengths for the tails.
template <class T>
void check_round_trips(Dtype dtype) {
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{5003}}) {
        SCOPED_TRACE(n);
        // The seed mixes n and sizeof(T), so float and double runs draw different tensors.
        const auto [o, d] = random_pair<T>(n, static_cast<std::uint32_t>(n) * 7 + sizeof(T));
        const Bytes origin = bytes_of(o), dest = bytes_of(d);

        // Residual: each element one subtraction (a zero of the origin's
        // sign where the bits did not change), then one addition, in T.
        auto residual = compute_residual_bytes(origin, dest, dtype);
        ASSERT_TRUE(residual);
        ASSERT_EQ(residual->size(), dest.size());
        const auto r = values_of<T>(*residual);
        std::vector<T> expected_r(n), expected_back(n);
        for (std::size_t i = 0; i < n; ++i) {
            // "Unchanged" means bitwise identical. A copied NaN therefore counts as unchanged and
            // gets a signed zero, not NaN.
            const bool unchanged = std::memcmp(&o[i], &d[i], sizeof(T)) == 0;
            expected_r[i] = unchanged ? std::copysign(T(0), o[i]) : d[i] - o[i];
            // The expected rebuild uses the codec's own residual, so this checks the addition.
            // Where the subtraction rounded, the destination itself is not recovered.
            expected_back[i] = o[i] + r[i];
        }
        expect_same_values(r, expected_r);
        auto back = apply_residual_bytes(origin, *residual, dtype);
        ASSERT_TRUE(back);
        expect_same_values(values_of<T>(*back), expected_back);

        // Sparse: exact, with exactly the differing elements in order.
        auto sparse = compute_sparse_bytes(origin, dest, dtype);
        ASSERT_TRUE(sparse);
        std::vector<std::uint32_t> differing;
        for (std::size_t i = 0; i < n; ++i)
            if (std::memcmp(&o[i], &d[i], sizeof(T)) != 0) differing.push_back(static_cast<std::uint32_t>(i));
        // Each record is a 4-byte index plus one element. For example, 3 differing floats give 5 +
        // 3 × 8 = 29 bytes.
        ASSERT_EQ(sparse->size(), 5 + differing.size() * (4 + sizeof(T)));
        EXPECT_EQ((*sparse)[0], sizeof(T));
        for (std::size_t k = 0; k < differing.size(); ++k) {
            std::uint32_t index;
            std::memcpy(&index, sparse->data() + 5 + k * (4 + sizeof(T)), 4);
            ASSERT_EQ(index, differing[k]);
        }
        auto rebuilt = apply_sparse_bytes(origin, *sparse);
        ASSERT_TRUE(rebuilt);
        EXPECT_EQ(*rebuilt, dest);

        // Quantisation exists only for 32-bit floats, so the double instantiation skips this
        // block.
        if constexpr (sizeof(T) == 4) {
            // Quantised: the definition element by element, then q * scale
            // rounded before the addition.
            auto quant = quantize_residual_int8(*residual);
            ASSERT_TRUE(quant);
            EXPECT_EQ(*quant, reference_quantize(r));
            float scale;
            std::memcpy(&scale, quant->data(), 4);
            std::vector<float> expected_q(n);
            for (std::size_t i = 0; i < n; ++i) {
                // The stored byte is reinterpreted as a signed int8 before conversion, so 0x81
                // gives -127, not 129.
                const float step = static_cast<float>(static_cast<std::int8_t>((*quant)[4 + i])) * scale;
                expected_q[i] = step + o[i];
            }
            auto applied = apply_quant_res8(origin, *quant, dtype);
            ASSERT_TRUE(applied);
            expect_same_values(values_of<float>(*applied), expected_q);
        }
    }
}

TEST(PayloadRoundTrips, F32) { check_round_trips<float>(Dtype::F32); }
TEST(PayloadRoundTrips, F64) { check_round_trips<double>(Dtype::F64); }

TEST(PayloadRoundTrips, QuantisedResidualOfFiniteValues) {
    // Finite residuals (random tensors above mostly hold an infinity, which
    // makes every element NaN), with NaN, signed zeros and subnormals.
    std::mt19937 rng(13);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (std::size_t n : {std::size_t{1}, std::size_t{1000}, std::size_t{4099}}) {
        SCOPED_TRACE(n);
        std::vector<float> o(n), r(n);
        for (std::size_t i = 0; i < n; ++i) {
            // Small origins and residuals keep every value finite, unlike random_pair, where one
            // infinity sets an infinite scale.
            o[i] = normal(rng) * 0.01f;
            switch (rng() % 8) {
            case 0:
                r[i] = std::numeric_limits<float>::quiet_NaN();
                break;
            case 1:
                r[i] = (rng() % 2 ? -1.0f : 1.0f) * 0.0f;
                break;
            case 2:
                // Bit patterns below 0x7fffff are +0 or positive subnormals.
                r[i] = std::bit_cast<float>(static_cast<std::uint32_t>(rng() % 0x7fffff));
                break;
            default:
                r[i] = normal(rng) * 0.003f;
            }
        }
        auto quant = quantize_residual_int8(bytes_of(r));
        ASSERT_TRUE(quant);
        EXPECT_EQ(*quant, reference_quantize(r));
        float scale;
        std::memcpy(&scale, quant->data(), 4);
        // No element is infinite here, so the scale must be finite and the comparison below holds
        // real values rather than NaNs.
        ASSERT_TRUE(std::isfinite(scale));
        std::vector<float> expected(n);
        for (std::size_t i = 0; i < n; ++i) {
            const float step = static_cast<float>(static_cast<std::int8_t>((*quant)[4 + i])) * scale;
            expected[i] = step + o[i];
        }
        auto applied = apply_quant_res8(bytes_of(o), *quant, Dtype::F32);
        ASSERT_TRUE(applied);
        expect_same_values(values_of<float>(*applied), expected);
    }
}

TEST(PayloadRoundTrips, ResidualIsExactWhereSubtractionIsExact) {
    // Elements within a factor of two of each other, subnormals included:
    // the difference is exact, so the destination comes back bit for bit.
    std::mt19937 rng(11);
    std::vector<float> o, d;
    for (int i = 0; i < 3000; ++i) {
        // The base is in [1, 2) × 2^e with e in [-30, 29]; the destination is the base scaled by a
        // factor in [1, 1.9). Two floats within a factor of two subtract exactly.
        const float base = std::ldexp(1.0f + static_cast<float>(rng() % 1000) / 1000.0f, static_cast<int>(rng() % 60) - 30);
        o.push_back(base);
        d.push_back(base * (1.0f + static_cast<float>(rng() % 900) / 1000.0f));
        // The origin is a positive subnormal and the destination the negative of another.
        // Subnormals are all multiples of denorm_min, so their difference is exact.
        o.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(rng() % 0x7fffff)));
        d.push_back(-std::bit_cast<float>(static_cast<std::uint32_t>(rng() % 0x7fffff)));
    }
    auto residual = compute_residual_bytes(bytes_of(o), bytes_of(d), Dtype::F32);
    ASSERT_TRUE(residual);
    auto back = apply_residual_bytes(bytes_of(o), *residual, Dtype::F32);
    ASSERT_TRUE(back);
    // Exact differences make origin + residual equal the destination, so the rebuilt bytes must
    // match bit for bit.
    EXPECT_EQ(*back, bytes_of(d));
}

// Elements that did not change come back bit for bit whatever they hold
// (but NaN), among elements that did: their residual is a zero of the
// origin's sign, not the difference (-0 - -0 = +0 would rebuild +0; inf - inf
// is NaN).
template <class T>
void check_unchanged_specials_restore() {
    constexpr T inf = std::numeric_limits<T>::infinity();
    const std::vector<T> o{-T(0), inf, -inf, T(0), T(1.5), -std::numeric_limits<T>::denorm_min(), T(2), -T(0)};
    const std::vector<T> d{-T(0), inf, -inf, T(0), T(1.75), -std::numeric_limits<T>::denorm_min(), T(2.5), T(0.25)};
    auto residual = compute_residual_bytes(bytes_of(o), bytes_of(d), sizeof(T) == 4 ? Dtype::F32 : Dtype::F64);
    ASSERT_TRUE(residual);
    const auto r = values_of<T>(*residual);
    // Indices 0, 2 and 5 are unchanged with a negative sign (-0, -inf, -denorm_min), so their
    // residual is -0. Adding -0 keeps each of them, including -0 itself.
    for (std::size_t i : {0, 2, 5}) EXPECT_TRUE(r[i] == 0 && std::signbit(r[i])) << i;
    // Indices 1 and 3 are unchanged +inf and +0, so their residual is +0.
    for (std::size_t i : {1, 3}) EXPECT_TRUE(r[i] == 0 && !std::signbit(r[i])) << i;
    auto back = apply_residual_bytes(bytes_of(o), *residual, sizeof(T) == 4 ? Dtype::F32 : Dtype::F64);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, bytes_of(d));
}

TEST(PayloadRoundTrips, UnchangedSignedZerosAndInfinitiesRestore) {
    check_unchanged_specials_restore<float>();
    check_unchanged_specials_restore<double>();
}

TEST(PayloadRoundTrips, SparseForEveryEncodedElementSize) {
    std::mt19937 rng(12);
    for (Dtype dtype : {Dtype::U8, Dtype::I8, Dtype::I16, Dtype::U16, Dtype::F16, Dtype::I32, Dtype::U32, Dtype::I64,
                        Dtype::U64}) {
        SCOPED_TRACE(std::string(dtype_name(dtype)));
        // 777 random elements of each dtype; byte 0 of the payload must equal dtype_size.
        Bytes origin(dtype_size(dtype) * 777), dest;
        for (auto& b : origin) b = static_cast<std::uint8_t>(rng());
        dest = origin;
        // Flips bytes at random strides of 1 to 40 with a nonzero XOR, so every visited byte
        // changes. A multi-byte element hit more than once still yields a single record.
        for (std::size_t i = 0; i < dest.size(); i += 1 + rng() % 40) dest[i] ^= static_cast<std::uint8_t>(1 + rng() % 255);
        auto sparse = compute_sparse_bytes(origin, dest, dtype);
        ASSERT_TRUE(sparse);
        EXPECT_EQ((*sparse)[0], dtype_size(dtype));
        // The payload is smaller than one where every element changed, so unchanged elements must
        // have been left out.
        EXPECT_LT(sparse->size(), 5 + 777 * (4 + dtype_size(dtype)));
        auto back = apply_sparse_bytes(origin, *sparse);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, dest);
    }
}
