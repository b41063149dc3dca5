/*
 * Tests resolve_diff and calculate_tensor_hash on checkpoints built with the fixture. The cases
 * show that a tensor is recorded only when its name is new in the destination or its bytes differ.
 * A change of shape or dtype over the same bytes is not recorded, and neither are removed tensors.
 * Each recorded entry carries the destination's shape, dtype and bytes, uncompressed. The hash is
 * SHA-256 over the tensor bytes taken in byte-wise name order, with shapes and dtypes ignored. The
 * diff stores the hashes of both sides and a wall-clock timestamp.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "checkpoint_fixture.hpp"
#include "diff/diff_engine.hpp"

namespace weftpatch {
namespace {

using testing::bytes_of;
using testing::bytes_of_values;
using testing::FixtureTensor;
using testing::make_checkpoint;
using testing::names_of;
using testing::parse_or_die;

TensorDiff diff_of(const std::vector<FixtureTensor>& origin, const std::vector<FixtureTensor>& dest) {
    Bytes o = make_checkpoint(origin), d = make_checkpoint(dest);
    // A parse or diff failure throws, which fails the test with the error text instead of
    // comparing a partial result.
    auto result = resolve_diff(parse_or_die(o), parse_or_die(d));
    if (!result) throw std::runtime_error(result.error().message);
    return std::move(*result);
}

const Bytes kFour = {1, 2, 3, 4};

TEST(ResolveDiff, RecordsChangedAndNewTensorsOnly) {
    struct Case {
        const char* what;
        std::vector<FixtureTensor> origin, dest;
        std::set<std::string> changed;
    };
    // The comparison is byte-wise: +0.0 and −0.0 differ in the sign bit and are recorded, while
    // identical NaN bits are not. Two empty lists give two 10-byte "{}" files. Lookup is by exact
    // name, so a new "a" is recorded even though "ab" exists.
    const std::vector<Case> cases = {
        {"identical", {{"a", "U8", {4}, kFour}}, {{"a", "U8", {4}, kFour}}, {}},
        {"two ten-byte checkpoints", {}, {}, {}},
        {"origin without tensors", {}, {{"a", "U8", {4}, kFour}, {"b", "I8", {1}, {5}}}, {"a", "b"}},
        {"destination without tensors", {{"a", "U8", {4}, kFour}}, {}, {}},
        {"removed tensor", {{"a", "U8", {4}, kFour}, {"gone", "U8", {1}, {1}}}, {{"a", "U8", {4}, kFour}}, {}},
        {"transposed shape, same bytes", {{"a", "U8", {2, 2}, kFour}}, {{"a", "U8", {4, 1}, kFour}}, {}},
        {"other element type, same bytes", {{"a", "U8", {4}, kFour}}, {{"a", "F32", {1}, kFour}}, {}},
        {"one byte differs", {{"a", "U8", {4}, kFour}}, {{"a", "U8", {4}, {1, 2, 3, 5}}}, {"a"}},
        {"other length", {{"a", "U8", {4}, kFour}}, {{"a", "U8", {5}, {1, 2, 3, 4, 0}}}, {"a"}},
        {"+0.0 against -0.0", {{"z", "F32", {1}, bytes_of_values<float>({0.0f})}},
         {{"z", "F32", {1}, bytes_of_values<float>({-0.0f})}}, {"z"}},
        {"same NaN bits", {{"n", "F64", {1}, bytes_of_values<double>({std::numeric_limits<double>::quiet_NaN()})}},
         {{"n", "F64", {1}, bytes_of_values<double>({std::numeric_limits<double>::quiet_NaN()})}}, {}},
        {"zero-byte tensor in both", {{"e", "F32", {0}, {}}}, {{"e", "F32", {0}, {}}}, {}},
        {"new zero-byte tensor", {}, {{"e", "F32", {0}, {}}}, {"e"}},
        {"renamed tensor", {{"old", "U8", {4}, kFour}}, {{"new", "U8", {4}, kFour}}, {"new"}},
        {"names differing by a prefix", {{"ab", "U8", {4}, kFour}}, {{"a", "U8", {4}, kFour}, {"ab", "U8", {4}, kFour}},
         {"a"}},
    };
    for (const auto& c : cases) {
        TensorDiff diff = diff_of(c.origin, c.dest);
        EXPECT_EQ(names_of(diff), c.changed) << c.what;
        // The fixture writes no __metadata__, so every diff here must have empty metadata.
        EXPECT_TRUE(diff.metadata.empty()) << c.what;
        // Each recorded tensor in its destination form.
        for (const auto& t : c.dest) {
            auto it = diff.changes.find(t.name);
            if (it == diff.changes.end()) continue;
            EXPECT_EQ(it->second.shape, t.shape) << c.what;
            EXPECT_EQ(it->second.data, t.data) << c.what;
            EXPECT_EQ(dtype_name(it->second.dtype), t.dtype) << c.what;
            EXPECT_FALSE(it->second.compressed) << c.what;
        }
    }
}

TEST(ResolveDiff, ChangedTensorTakesTheDestinationForm) {
    TensorDiff diff = diff_of({{"a", "U8", {4}, kFour}}, {{"a", "I16", {1, 3}, {9, 9, 9, 9, 9, 9}}});
    ASSERT_EQ(diff.changes.count("a"), 1u);
    const TensorDelta& d = diff.changes.at("a");
    // The fields are, in order: shape, data, compressed flag and dtype; the destination's I16
    // {1,3} form replaces the origin's U8 {4} entirely.
    EXPECT_EQ(d, (TensorDelta{{1, 3}, Bytes{9, 9, 9, 9, 9, 9}, false, Dtype::I16}));
}

TEST(ResolveDiff, HashesAndTimestamp) {
    std::vector<FixtureTensor> same = {{"a", "U8", {4}, kFour}};
    Timestamp before = wall_clock_now();
    TensorDiff diff = diff_of(same, same);
    Timestamp after = wall_clock_now();
    EXPECT_TRUE(diff.changes.empty());
    EXPECT_EQ(diff.origin_hash, diff.dest_hash);
    // The timestamp must fall between two readings taken around the diff, and its nanosecond part
    // must stay below one second.
    EXPECT_LE(before, diff.timestamp);
    EXPECT_LE(diff.timestamp, after);
    EXPECT_LT(diff.timestamp.nanoseconds, 1'000'000'000u);

    TensorDiff other = diff_of(same, {{"a", "U8", {4}, {1, 2, 3, 5}}});
    // The same origin gives the same hash in both diffs, so the hash depends only on content.
    EXPECT_EQ(other.origin_hash, diff.origin_hash);
    EXPECT_NE(other.dest_hash, other.origin_hash);
}

// Digests of "abc" and of empty input, taken with sha256sum.
constexpr const char* kSha256Abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char* kSha256Empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(TensorHash, DigestOfBytesInByteWiseNameOrder) {
    struct Case {
        const char* what;
        std::vector<FixtureTensor> tensors;
        const char* digest;
    };
    // For "uppercase before lowercase", 'B' (0x42) sorts before 'a' and 'b', so the bytes join as
    // "abc". In "non-ASCII after ASCII", 'Z' < 'z' < 0xC3. In "a prefix sorts first", "" < "a" <
    // "ab". Empty tensors add nothing, so the digest equals that of empty input.
    const std::vector<Case> cases = {
        {"no tensors", {}, kSha256Empty},
        {"only empty tensors", {{"x", "F32", {0}, {}}, {"y", "U8", {0}, {}}}, kSha256Empty},
        {"one tensor", {{"w", "U8", {3}, bytes_of("abc")}}, kSha256Abc},
        {"split differently, shapes and types ignored",
         {{"k2", "U8", {1}, bytes_of("c")}, {"k1", "I16", {1}, bytes_of("ab")}}, kSha256Abc},
        {"uppercase before lowercase",
         {{"a", "U8", {1}, bytes_of("b")}, {"b", "U8", {1}, bytes_of("c")}, {"B", "U8", {1}, bytes_of("a")}}, kSha256Abc},
        {"non-ASCII after ASCII",
         {{"\xc3\xa9", "U8", {1}, bytes_of("c")}, {"z", "U8", {1}, bytes_of("b")}, {"Z", "U8", {1}, bytes_of("a")}},
         kSha256Abc},
        {"a prefix sorts first",
         {{"ab", "U8", {1}, bytes_of("c")}, {"a", "U8", {1}, bytes_of("b")}, {"", "U8", {1}, bytes_of("a")}},
         kSha256Abc},
    };
    for (const auto& c : cases) {
        for (bool reversed : {false, true}) {
            // Each case runs with both header orders, which shows the digest depends on name order
            // only, not on header order.
            Bytes file = make_checkpoint(c.tensors, reversed);
            EXPECT_EQ(calculate_tensor_hash(parse_or_die(file)), c.digest) << c.what;
        }
    }
}

TEST(TensorHash, LongInputAcrossManyTensors) {
    // One million 'a' bytes, in tensors of uneven size; digest from sha256sum.
    std::vector<FixtureTensor> tensors;
    std::size_t left = 1'000'000;
    for (int i = 0; left > 0; ++i) {
        // The sizes grow as 1000, 1037, 1074 and so on, and the last tensor takes whatever remains
        // of the million bytes.
        std::size_t n = std::min<std::size_t>(left, 1000 + 37 * i);
        char name[16];
        // Zero-padding keeps the names unique and makes byte-wise order match creation order.
        std::snprintf(name, sizeof name, "t%05d", i);
        tensors.push_back({name, "U8", {n}, Bytes(n, 'a')});
        left -= n;
    }
    Bytes file = make_checkpoint(tensors, true);
    EXPECT_EQ(calculate_tensor_hash(parse_or_die(file)),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

}  // namespace
}  // namespace weftpatch
