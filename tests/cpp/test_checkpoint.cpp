/*
 * Tests ParsedCheckpoint::parse on files made of an 8-byte little-endian header length, a UTF-8
 * JSON header and a data section. The rejection table pins the exact error text of the first check
 * each bad file fails, so the order of the checks is part of what is tested. The accepting tests
 * check names, dtypes, shapes and that tensor data points into the caller's buffer. Further tests
 * cover how names are quoted and escaped in errors, that decoded names survive moving the
 * checkpoint, and that a lookup of an absent name returns an error value.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "checkpoint_fixture.hpp"
#include "safetensors/checkpoint.hpp"

namespace weftpatch {
namespace {

using testing::bytes_of;
using testing::cat;
using testing::checkpoint_from;
using testing::FixtureTensor;
using testing::make_checkpoint;

// Unlike checkpoint_from, the length prefix need not match what follows, so tests can claim header
// lengths the buffer cannot hold.
Bytes with_length_prefix(std::uint64_t n, std::string_view rest) {
    Bytes out;
    for (int k = 0; k < 8; ++k) out.push_back(static_cast<std::uint8_t>(n >> (8 * k)));
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

std::string parse_error(const Bytes& file) {
    auto parsed = ParsedCheckpoint::parse(view_of(file));
    // "<parsed>" turns a wrongly accepted file into a visible mismatch against the expected error
    // text.
    return parsed ? std::string("<parsed>") : parsed.error().text();
}

// Shape and offsets are raw JSON text, so cases can inject negative, fractional, oversized or
// wrongly typed values.
std::string f32_tensor(std::string_view name, std::string_view shape, std::string_view offsets) {
    return cat("\"", name, "\":{\"dtype\":\"F32\",\"shape\":", shape, ",\"data_offsets\":", offsets, "}");
}

// A header object of the given members.
std::string obj(std::initializer_list<std::string_view> members) {
    std::string out = "{";
    // A size above 1 means a member already follows the opening brace, so commas go only between
    // members.
    for (std::string_view m : members) out += cat(out.size() > 1 ? "," : "", m);
    out += "}";
    return out;
}

struct RejectCase {
    const char* what;
    Bytes file;
    const char* text;
};

// For "header one byte longer than the buffer", the prefix claims 3 bytes but only the 2 of "{}"
// follow. A length of 100,000,000 passes the size limit and then fails against the short buffer,
// while 100,000,001 fails the limit first. A length of 2^64−1 must report HeaderTooLarge, even
// though adding the 8-byte prefix to it in 64 bits would wrap to 7. Eight zero bytes make an empty
// header, which fails the start check. "Invalid UTF-8 wins" shows the encoding check runs before
// the start check.
TEST(CheckpointParse, RejectsWithTheFirstFailingCheck) {
    const Bytes eight_data(8, 0);
    const std::vector<RejectCase> cases = {
        {"empty buffer", {}, "HeaderTooSmall"},
        {"seven bytes", Bytes(7, 0), "HeaderTooSmall"},
        {"header length above the limit, whatever follows", with_length_prefix(100'000'001, "{}"),
         "HeaderTooLarge"},
        {"largest header length in a short file", with_length_prefix(100'000'000, "{}"), "InvalidHeaderLength"},
        {"header one byte longer than the buffer", with_length_prefix(3, "{}"), "InvalidHeaderLength"},
        {"length near 2^64 does not wrap", with_length_prefix(~0ULL, "{}"), "HeaderTooLarge"},
        {"invalid UTF-8 byte", checkpoint_from("{\xff}"), "InvalidHeader"},
        {"overlong encoding", checkpoint_from("{\"\xc0\xaf\":1}"), "InvalidHeader"},
        {"encoded surrogate", checkpoint_from("{\"\xed\xa0\x80\":1}"), "InvalidHeader"},
        {"truncated sequence at the end", checkpoint_from("{}\xe2\x82"), "InvalidHeader"},
        {"invalid UTF-8 wins over a bad start", checkpoint_from(" \xff"), "InvalidHeader"},
        {"eight zero bytes", Bytes(8, 0), "InvalidHeaderStart"},
        {"leading space", checkpoint_from(" {}"), "InvalidHeaderStart"},
        {"array instead of object", checkpoint_from("[]"), "InvalidHeaderStart"},
        {"trailing character", checkpoint_from("{} x"), "InvalidHeaderDeserialization"},
        {"second object", checkpoint_from("{}{}"), "InvalidHeaderDeserialization"},
        {"unterminated object", checkpoint_from("{"), "InvalidHeaderDeserialization"},
        {"dtype in another case", checkpoint_from("{\"a\":{\"dtype\":\"f32\",\"shape\":[],\"data_offsets\":[0,4]}}", Bytes(4, 0)),
         "InvalidHeaderDeserialization"},
        {"unknown dtype", checkpoint_from("{\"a\":{\"dtype\":\"F128\",\"shape\":[],\"data_offsets\":[0,4]}}", Bytes(4, 0)),
         "InvalidHeaderDeserialization"},
        {"missing shape", checkpoint_from("{\"a\":{\"dtype\":\"F32\",\"data_offsets\":[0,4]}}", Bytes(4, 0)),
         "InvalidHeaderDeserialization"},
        {"missing data_offsets", checkpoint_from("{\"a\":{\"dtype\":\"F32\",\"shape\":[]}}"),
         "InvalidHeaderDeserialization"},
        {"missing dtype", checkpoint_from("{\"a\":{\"shape\":[],\"data_offsets\":[0,4]}}", Bytes(4, 0)),
         "InvalidHeaderDeserialization"},
        {"negative dimension", checkpoint_from(obj({f32_tensor("a", "[-1]", "[0,4]")}), Bytes(4, 0)),
         "InvalidHeaderDeserialization"},
        {"fractional dimension", checkpoint_from(obj({f32_tensor("a", "[1.0]", "[0,4]")}), Bytes(4, 0)),
         "InvalidHeaderDeserialization"},
        {"dimension beyond 64 bits", checkpoint_from(obj({f32_tensor("a", "[18446744073709551616]", "[0,4]")}), Bytes(4, 0)),
         "InvalidHeaderDeserialization"},
        {"three offsets", checkpoint_from(obj({f32_tensor("a", "[1]", "[0,4,4]")}), Bytes(4, 0)),
         "InvalidHeaderDeserialization"},
        {"one offset", checkpoint_from(obj({f32_tensor("a", "[1]", "[0]")}), Bytes(4, 0)),
         "InvalidHeaderDeserialization"},
        {"offsets as text", checkpoint_from(obj({f32_tensor("a", "[1]", "[\"0\",\"4\"]")}), Bytes(4, 0)),
         "InvalidHeaderDeserialization"},
        {"shape as object", checkpoint_from(obj({f32_tensor("a", "{}", "[0,4]")}), Bytes(4, 0)),
         "InvalidHeaderDeserialization"},
        {"tensor as array", checkpoint_from("{\"a\":[]}"), "InvalidHeaderDeserialization"},
        {"metadata value not text", checkpoint_from("{\"__metadata__\":{\"k\":1}}"), "InvalidHeaderDeserialization"},
        {"metadata not an object", checkpoint_from("{\"__metadata__\":\"x\"}"), "InvalidHeaderDeserialization"},
        {"name given twice",
         checkpoint_from(obj({f32_tensor("a", "[1]", "[0,4]"), f32_tensor("a", "[1]", "[4,8]")}), eight_data),
         "InvalidHeaderDeserialization"},
        {"first tensor not at zero", checkpoint_from(obj({f32_tensor("w.1", "[1]", "[4,8]")}), eight_data),
         "InvalidOffset(\"w.1\")"},
        {"gap names the tensor after it",
         checkpoint_from(obj({f32_tensor("a", "[1]", "[0,4]"), f32_tensor("b", "[1]", "[8,12]")}),
                         Bytes(12, 0)),
         "InvalidOffset(\"b\")"},
        {"overlap",
         checkpoint_from(obj({f32_tensor("a", "[2]", "[0,8]"), f32_tensor("b", "[1]", "[4,8]")}), eight_data),
         "InvalidOffset(\"b\")"},
        {"end below begin", checkpoint_from(obj({f32_tensor("a", "[0]", "[0,0]"), f32_tensor("b", "[1]", "[0,4]"), f32_tensor("c", "[0]", "[4,2]")}), Bytes(4, 0)),
         "InvalidOffset(\"c\")"},
        {"element count overflows",
         checkpoint_from(obj({f32_tensor("a", "[4294967296,4294967296]", "[0,0]")})), "ValidationOverflow"},
        {"byte count overflows", checkpoint_from(obj({f32_tensor("a", "[4611686018427387904]", "[0,0]")})),
         "ValidationOverflow"},
        {"one element short", checkpoint_from(obj({f32_tensor("a", "[3]", "[0,8]")}), eight_data),
         "TensorInvalidInfo"},
        {"checks 7-9 finish one tensor before the next",
         checkpoint_from(obj({f32_tensor("b", "[1]", "[9,13]"), f32_tensor("a", "[3]", "[0,8]")}),
                         Bytes(13, 0)),
         "TensorInvalidInfo"},
        {"one byte after the last tensor", checkpoint_from(obj({f32_tensor("a", "[2]", "[0,8]")}), Bytes(9, 0)),
         "MetadataIncompleteBuffer"},
        {"one byte short of the last tensor", checkpoint_from(obj({f32_tensor("a", "[2]", "[0,8]")}), Bytes(7, 0)),
         "MetadataIncompleteBuffer"},
        {"empty header with a data byte", checkpoint_from("{}", Bytes(1, 0)), "MetadataIncompleteBuffer"},
    };
    // Each failure is tagged with the case's description, so one run reports every mismatching
    // case.
    for (const auto& c : cases) EXPECT_EQ(parse_error(c.file), c.text) << c.what;
}

TEST(CheckpointParse, InvalidOffsetQuotesAndEscapesTheName) {
    struct Case {
        std::string json_name;
        std::string quoted;
    };
    const std::vector<Case> cases = {
        {R"(a\"b)", R"("a\"b")"},
        {R"(a\\b)", R"("a\\b")"},
        {R"(t\tr\rn\n)", R"("t\tr\rn\n")"},
        {R"(nul\u0000)", R"("nul\0")"},
        {R"(bell\u0007)", R"("bell\u{7}")"},
        {R"(del\u007f)", R"("del\u{7f}")"},
        {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
    };
    for (const auto& c : cases) {
        // A single tensor starting at 4 instead of 0 forces InvalidOffset for the name under test.
        Bytes file = checkpoint_from(obj({f32_tensor(c.json_name, "[1]", "[4,8]")}), Bytes(8, 0));
        EXPECT_EQ(parse_error(file), cat("InvalidOffset(", c.quoted, ")")) << c.json_name;
    }
}

TEST(CheckpointParse, AcceptsTheSmallestCheckpoint) {
    Bytes file = checkpoint_from("{}");
    // The 2-byte header "{}" plus the 8-byte prefix makes the smallest file that parses.
    ASSERT_EQ(file.size(), 10u);
    auto parsed = ParsedCheckpoint::parse(view_of(file));
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_TRUE(parsed->names().empty());
}

TEST(CheckpointParse, AcceptsHeaderVariants) {
    const std::string a = f32_tensor("a", "[1]", "[0,4]");
    // The unknown "extra" key with a nested value is accepted, so tensor entries may carry members
    // beyond dtype, shape and data_offsets. Here b is a U8 tensor with shape [2,2] in bytes 4 to
    // 8.
    const std::string b = "\"b\":{\"dtype\":\"U8\",\"shape\":[2,2],\"data_offsets\":[4,8],\"extra\":[{\"x\":null}]}";
    struct Case {
        const char* what;
        std::string header;
    };
    const std::vector<Case> cases = {
        {"whitespace after the object", cat(obj({a, b}), " \t\r\n")},
        {"tensors listed against data order", obj({b, a})},
        {"metadata of texts", obj({"\"__metadata__\":{\"format\":\"pt\",\"k\":\"\"}", a, b})},
        {"whitespace inside", cat("{ ", a, " ,\n", b, " }")},
    };
    for (const auto& c : cases) {
        Bytes file = checkpoint_from(c.header, Bytes{1, 2, 3, 4, 5, 6, 7, 8});
        auto parsed = ParsedCheckpoint::parse(view_of(file));
        ASSERT_TRUE(parsed) << c.what << ": " << parsed.error().text();
        std::vector<std::string_view> names = parsed->names();
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string_view>{"a", "b"})) << c.what;
        auto tb = parsed->tensor("b");
        ASSERT_TRUE(tb) << c.what;
        EXPECT_EQ(tb->dtype, Dtype::U8);
        EXPECT_EQ(tb->shape, (std::vector<std::size_t>{2, 2}));
        // A view into the caller's buffer, not a copy.
        EXPECT_EQ(tb->data.data(), file.data() + file.size() - 4) << c.what;
        EXPECT_EQ(tb->data.size(), 4u);
        auto ta = parsed->tensor("a");
        ASSERT_TRUE(ta);
        EXPECT_EQ(ta->dtype, Dtype::F32);
        EXPECT_EQ(ta->data.data(), file.data() + file.size() - 8);
        // __metadata__ is a header key but never a tensor.
        EXPECT_FALSE(parsed->tensor("__metadata__")) << c.what;
    }
}

TEST(CheckpointParse, EveryElementTypeAndEmptyTensors) {
    std::vector<FixtureTensor> tensors;
    // Walking 0 to kDtypeCount−1 with a cast reaches each Dtype enumerator, each as a 3-element
    // tensor whose byte count comes from dtype_size.
    for (std::size_t i = 0; i < kDtypeCount; ++i) {
        auto d = static_cast<Dtype>(i);
        tensors.push_back({cat("t", std::to_string(i)), std::string(dtype_name(d)), {3}, Bytes(3 * dtype_size(d), 7)});
    }
    // An empty shape means a scalar of one element, so an F64 scalar needs 8 bytes; the {4,0}
    // tensor has zero elements and no bytes.
    tensors.push_back({"scalar", "F64", {}, Bytes(8, 1)});
    tensors.push_back({"empty", "I32", {4, 0}, {}});
    // With the header written backwards, header order differs from data order for every tensor.
    Bytes file = make_checkpoint(tensors, true);
    auto parsed = ParsedCheckpoint::parse(view_of(file));
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_EQ(parsed->names().size(), tensors.size());
    for (const auto& t : tensors) {
        auto view = parsed->tensor(t.name);
        ASSERT_TRUE(view) << t.name;
        EXPECT_EQ(dtype_name(view->dtype), t.dtype);
        EXPECT_EQ(view->shape, t.shape);
        EXPECT_TRUE(std::equal(view->data.begin(), view->data.end(), t.data.begin(), t.data.end())) << t.name;
    }
}

TEST(CheckpointParse, EscapedNamesSurviveMovingTheCheckpoint) {
    // The JSON escapes must decode to "w.1" and "é\"q"; the lookups below use the decoded forms.
    Bytes file = checkpoint_from(obj({f32_tensor(R"(w\u002e1)", "[1]", "[0,4]"), f32_tensor(R"(\u00e9\"q)", "[1]", "[4,8]")}),
                                 Bytes{1, 0, 0, 0, 2, 0, 0, 0});
    std::vector<ParsedCheckpoint> held;
    {
        auto parsed = ParsedCheckpoint::parse(view_of(file));
        ASSERT_TRUE(parsed) << parsed.error().text();
        held.push_back(std::move(*parsed));
    }
    // Each push_back moves the last element into a new one, and growing the vector reallocates and
    // moves every held element again. The decoded names must stay valid through all of this.
    for (int i = 0; i < 8; ++i) held.push_back(std::move(held.back()));  // moves and reallocations
    const ParsedCheckpoint& cp = held.back();
    // names() yields string_views, so they are copied into strings before sorting.
    std::vector<std::string> names(cp.names().begin(), cp.names().end());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"w.1", "\xc3\xa9\"q"}));
    auto w = cp.tensor("w.1");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->data[0], 1);
    auto q = cp.tensor("\xc3\xa9\"q");
    ASSERT_TRUE(q);
    EXPECT_EQ(q->data[0], 2);
}

TEST(CheckpointParse, FetchOfAMissingNameIsAValue) {
    Bytes file = make_checkpoint({{"a", "U8", {1}, {9}}});
    auto parsed = ParsedCheckpoint::parse(view_of(file));
    ASSERT_TRUE(parsed);
    // The cases are a case-changed name, a name with a trailing NUL that must not match "a", and
    // the empty name; all must miss.
    for (std::string_view missing : {std::string_view("b"), std::string_view("A"), std::string_view("a\0", 2),
                                     std::string_view("")}) {
        auto t = parsed->tensor(missing);
        ASSERT_FALSE(t);
        EXPECT_EQ(t.error().kind, CheckpointErrorKind::TensorNotFound);
        EXPECT_EQ(t.error().name, missing);
    }
    // The not-found text quotes and escapes the name the same way InvalidOffset does.
    EXPECT_EQ(parsed->tensor("x\"y").error().text(), "TensorNotFound(\"x\\\"y\")");
}

}  // namespace
}  // namespace weftpatch
