/*
 * Tests the JSON reader and writer for the patch header and the patch index. The writer must give
 * compact output in a fixed field order, and written records must read back unchanged. The reader
 * must accept both object and array forms, ignore unknown keys, and refuse bad input with exact
 * text, error kind and line/column position. Small helpers build header and index text, and
 * expect_failures runs a table of inputs through one of the two readers.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tensor_patch/records.hpp"

using namespace weftpatch;

namespace {

// Views the string's bytes without copying, so the string must outlive the view.
ByteView as_bytes(const std::string& s) { return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

// Sixty-four-character hash strings. Together they give 128 of the 225 characters expected from a
// fresh header.
const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');

PatchHeader fresh_header() {
    PatchHeader h;
    h.version = 1;
    h.origin_hash = kHashA;
    h.dest_hash = kHashB;
    return h;
}

// A header object with the given members after a valid "version".
std::string header_with(const std::string& members) {
    return "{\"version\":1,\"origin_hash\":\"o\",\"dest_hash\":\"d\",\"metadata_len\":0,\"data_offset\":0" + members +
           "}";
}

// Wraps one entry under the name w. The prefix {"w": takes five columns, so a character at
// position p of the entry is reported at column 5 + p.
std::string index_with_entry(const std::string& entry) { return "{\"w\":" + entry + "}"; }

// A failure case defaults to InvalidData. Only truncated input is expected to be UnexpectedEof.
struct FailCase {
    std::string input;
    std::string message;
    IoErrorKind kind = IoErrorKind::InvalidData;
};

// The flag picks the index reader or the header reader. The error is copied out, so both readers'
// results are compared the same way.
void expect_failures(const std::vector<FailCase>& cases, bool index) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        IoError e;
        if (index) {
            auto r = read_index_json(as_bytes(c.input));
            ASSERT_FALSE(r);
            e = r.error();
        } else {
            auto r = read_header_json(as_bytes(c.input));
            ASSERT_FALSE(r);
            e = r.error();
        }
        EXPECT_EQ(e.message, c.message);
        EXPECT_EQ(e.kind, c.kind);
    }
}

}  // namespace

// The header is written with no spaces and fields in the order version, compression, origin_hash,
// dest_hash, metadata_len, data_offset, with a missing compression as null: 97 fixed characters
// plus the two hashes.
TEST(Records, FreshHeaderIsWrittenCompactInTableOrder) {
    std::string json = write_header_json(fresh_header());
    EXPECT_EQ(json.size(), 225u);
    EXPECT_EQ(json, "{\"version\":1,\"compression\":null,\"origin_hash\":\"" + kHashA + "\",\"dest_hash\":\"" + kHashB +
                        "\",\"metadata_len\":0,\"data_offset\":0}");
    // The round trip covers a quote inside the compression text, the largest 64-bit metadata_len
    // and version 255.
    PatchHeader h = fresh_header();
    h.compression = "x\"y";
    h.metadata_len = 18446744073709551615u;
    h.data_offset = 10;
    h.version = 255;
    auto back = read_header_json(as_bytes(write_header_json(h)));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, h);
}

// Entry fields are written in the order dtype, shape, data_offset, data_len, is_delta,
// compression. An absent label is written as null, and an empty index as {}.
TEST(Records, EntryIsWrittenCompactWithNullForNoLabel) {
    PatchIndex index;
    index["w"] = TensorPatch{Dtype::F32, {2}, 240, 8, true, std::nullopt};
    EXPECT_EQ(write_index_json(index),
              "{\"w\":{\"dtype\":\"F32\",\"shape\":[2],\"data_offset\":240,\"data_len\":8,\"is_delta\":true,"
              "\"compression\":null}}");
    index.clear();
    index["s"] = TensorPatch{Dtype::BF16, {}, 0, 0, false, "residual_zstd"};
    EXPECT_EQ(write_index_json(index),
              "{\"s\":{\"dtype\":\"BF16\",\"shape\":[],\"data_offset\":0,\"data_len\":0,\"is_delta\":false,"
              "\"compression\":\"residual_zstd\"}}");
    EXPECT_EQ(write_index_json(PatchIndex{}), "{}");
}

// The names cover a tab, UTF-8, a quote and a backslash, an embedded NUL, an empty name, and a
// newline with a control byte. The NUL name needs the length-5 constructor, since a plain literal
// would end at the NUL. The dtype index i % kDtypeCount cycles through every type, and the shapes
// include a zero dimension.
TEST(Records, IndexRoundTripsAwkwardNamesAndEveryType) {
    PatchIndex index;
    const std::vector<std::string> names = {"tab\there", "caf\xc3\xa9.weight", "q\"uote\\back", std::string("nul\0x", 5),
                                            "", "line\nfeed\x01"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        index[names[i]] = TensorPatch{static_cast<Dtype>(i % kDtypeCount), {i, 3, 0}, 1000 + i, i * 7, i % 2 == 0,
                                      i % 3 == 0 ? std::nullopt : std::optional<std::string>("sparse_zstd")};
    }
    std::string json = write_index_json(index);
    // index_json_length must predict the written size exactly, byte for byte.
    EXPECT_EQ(index_json_length(index), json.size());
    // The tab is written escaped, while UTF-8 bytes are written as they are.
    EXPECT_NE(json.find("tab\\there"), std::string::npos);
    EXPECT_NE(json.find("caf\xc3\xa9"), std::string::npos);
    auto back = read_index_json(as_bytes(json));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, index);
    // One member alone is what the whole index writes for it.
    for (const auto& [name, entry] : index) {
        std::string member;
        append_index_member(member, name, entry);
        EXPECT_EQ(index_member_length(name, entry), member.size());
        EXPECT_EQ("{" + member + "}", write_index_json(PatchIndex{{name, entry}}));
    }
}

TEST(Records, HeaderReadsInEitherFormWithTolerances) {
    PatchHeader expected;
    expected.version = 0;
    expected.origin_hash = "o";
    expected.dest_hash = "d";
    expected.metadata_len = 5;
    expected.data_offset = 6;
    const std::vector<std::string> inputs = {
        R"({"version":0,"compression":null,"origin_hash":"o","dest_hash":"d","metadata_len":5,"data_offset":6})",
        R"({"data_offset":6,"metadata_len":5,"dest_hash":"d","origin_hash":"o","version":0})",
        " \t\r\n[0, null, \"o\", \"d\", 5, 6] \n\t\r ",
        R"({"x":{"y":[1,{"z":null}]},"version":0,"x":[],"origin_hash":"\u006f","dest_hash":"d","metadata_len":5,)"
        R"("data_offset":6,"X":"")"
        "}",
    };
    for (const auto& in : inputs) {
        SCOPED_TRACE(in);
        auto h = read_header_json(as_bytes(in));
        ASSERT_TRUE(h) << h.error().message;
        EXPECT_EQ(*h, expected);
    }
    auto with_label = read_header_json(as_bytes(header_with(",\"compression\":\"zz\"")));
    ASSERT_TRUE(with_label);
    EXPECT_EQ(with_label->compression, "zz");
    // The array form accepts version 255 and empty hashes.
    auto top = read_header_json(as_bytes(R"([255,null,"","",0,0])"));
    ASSERT_TRUE(top);
    EXPECT_EQ(top->version, 255);
}

// Positions are 1-based lines, and columns are counted on the current line. Empty input reports
// column 0. Fields are checked in input order, so a bad value is reported before any missing
// field. A duplicate field is reported at the last character of its key: in
// header_with(",\"version\":1") the second "version" ends at column 89. 2^64 is read as a
// floating-point number and refused for that reason, while 1e400 is out of range.
TEST(Records, HeaderFailuresCarryTextKindAndPosition) {
    using K = IoErrorKind;
    expect_failures(
        {
            {"", "EOF while parsing a value at line 1 column 0", K::UnexpectedEof},
            {"{\"version\":256", "invalid value: integer `256`, expected u8 at line 1 column 14"},
            {"{\"version\":-1}", "invalid value: integer `-1`, expected u8 at line 1 column 13"},
            {"{\"version\":1.0}", "invalid type: floating point `1.0`, expected u8 at line 1 column 14"},
            {"{\"version\":\"1\"}", "invalid type: string \"1\", expected u8 at line 1 column 14"},
            {"{\"version\":[1]}", "invalid type: sequence, expected u8 at line 1 column 11"},
            {"{\"version\": {}}", "invalid type: map, expected u8 at line 1 column 12"},
            {"[1,null,\"o\",\"d\",0,0", "EOF while parsing a list at line 1 column 19", K::UnexpectedEof},
            {"[1,null,\"o\",\"d\",0]", "invalid length 5, expected struct PatchHeader with 6 elements at line 1 column 18"},
            {"[]", "invalid length 0, expected struct PatchHeader with 6 elements at line 1 column 2"},
            {"[1,null,\"o\",\"d\",0,0,7]", "trailing characters at line 1 column 21"},
            {"[1,null,\"o\",\"d\",0,0,]", "trailing comma at line 1 column 21"},
            {"[1,\"c\",\"o\",\"d\",0,true]", "invalid type: boolean `true`, expected u64 at line 1 column 21"},
            {"\"header\"", "invalid type: string \"header\", expected struct PatchHeader at line 1 column 8"},
            {"7", "invalid type: integer `7`, expected struct PatchHeader at line 1 column 1"},
            {"null", "invalid type: null, expected struct PatchHeader at line 1 column 4"},
            {header_with("") + "x", "trailing characters at line 1 column 81"},
            {header_with(",\"version\":1"), "duplicate field `version` at line 1 column 89"},
            {header_with(",\"compression\":null,\"compression\":null"),
             "duplicate field `compression` at line 1 column 112"},
            {"{\"version\":1,\"origin_hash\":\"o\",\"dest_hash\":\"d\",\"data_offset\":0}",
             "missing field `metadata_len` at line 1 column 63"},
            {"{}", "missing field `version` at line 1 column 2"},
            {header_with(",\"compression\":5"), "invalid type: integer `5`, expected a string at line 1 column 95"},
            {"{\"origin_hash\":null", "invalid type: null, expected a string at line 1 column 19"},
            {"{\"metadata_len\":-5}", "invalid value: integer `-5`, expected u64 at line 1 column 18"},
            {"{\"metadata_len\":18446744073709551616}",
             "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 36"},
            {"{\"metadata_len\":1e400}", "number out of range at line 1 column 21"},
            {"{\"x\":[1,]}", "trailing comma at line 1 column 9"},
            {"{\"x\":tru}", "expected ident at line 1 column 9"},
            {"{\"version\":1,}", "trailing comma at line 1 column 14"},
            {"{\"version\"\n:\n\"\\q\"}", "invalid escape at line 3 column 3"},
            {"{\"version\":1", "EOF while parsing an object at line 1 column 12", K::UnexpectedEof},
            {"{\"version\":1,\"origin_hash\":\"ab", "EOF while parsing a string at line 1 column 30", K::UnexpectedEof},
        },
        false);
}

// A dtype may be a string or a one-key map whose value is null. Names are case-sensitive, and an
// unknown name lists every accepted one. Other JSON types give "expected value". Shape elements
// must be non-negative integers, the array form needs exactly six elements, and the index must be
// a map with string keys.
TEST(Records, EntryFieldsFollowTheirOwnRules) {
    const std::string names_list =
        "expected one of `BOOL`, `U8`, `I8`, `I16`, `U16`, `F16`, `BF16`, `I32`, `U32`, `F32`, `F64`, `I64`, `U64`";
    // `dtype` first: the position is independent of the other fields.
    expect_failures(
        {
            {index_with_entry("{\"dtype\":\"f32\"}"), "unknown variant `f32`, " + names_list + " at line 1 column 19"},
            {index_with_entry("{\"dtype\":{\"Q8\":null}}"),
             "unknown variant `Q8`, " + names_list + " at line 1 column 19"},
            {index_with_entry("{\"dtype\":1}"), "expected value at line 1 column 15"},
            {index_with_entry("{\"dtype\": null}"), "expected value at line 1 column 16"},
            {index_with_entry("{\"dtype\":{}}"), "expected value at line 1 column 16"},
            {index_with_entry("{\"dtype\":{\"F32\":1}}"), "invalid type: integer `1`, expected unit at line 1 column 22"},
            {index_with_entry("{\"dtype\":{\"F32\":null,\"x\":null}}"), "expected value at line 1 column 25"},
            {index_with_entry("{\"dtype\":{\"F32\":null"), "EOF while parsing an object at line 1 column 26",
             IoErrorKind::UnexpectedEof},
            {index_with_entry("{\"dtype\":\"F32\",\"shape\":3}"),
             "invalid type: integer `3`, expected a sequence at line 1 column 29"},
            {index_with_entry("{\"dtype\":\"F32\",\"shape\":[1,-2]}"),
             "invalid value: integer `-2`, expected size_t at line 1 column 33"},
            {index_with_entry("{\"dtype\":\"F32\",\"shape\":[1.5]}"),
             "invalid type: floating point `1.5`, expected size_t at line 1 column 32"},
            {index_with_entry("{\"dtype\":\"F32\",\"shape\":[\"1\"]}"),
             "invalid type: string \"1\", expected size_t at line 1 column 32"},
            {index_with_entry("{\"dtype\":\"F32\",\"shape\":[],\"is_delta\":1}"),
             "invalid type: integer `1`, expected a boolean at line 1 column 43"},
            {index_with_entry("{\"dtype\":\"F32\",\"shape\":[],\"data_offset\":0,\"data_len\":0}"),
             "missing field `is_delta` at line 1 column 60"},
            {index_with_entry("[\"F32\",[],0,0,true]"),
             "invalid length 5, expected struct TensorPatch with 6 elements at line 1 column 24"},
            {index_with_entry("true"), "invalid type: boolean `true`, expected struct TensorPatch at line 1 column 9"},
            {"[]", "invalid type: sequence, expected a map at line 1 column 0"},
            {"\"w\"", "invalid type: string \"w\", expected a map at line 1 column 3"},
            {"{\"w\" {}}", "expected `:` at line 1 column 6"},
            {"{1:{}}", "key must be a string at line 1 column 2"},
        },
        true);
}

// Six inputs must give the same entry. They cover reordered fields, an omitted compression, the
// map form of dtype with an unknown extra key, the array form, and a name that appears twice,
// where the later entry wins.
TEST(Records, EntryFormsAndDuplicates) {
    const std::vector<std::string> same = {
        R"({"w":{"dtype":"F32","shape":[2,3],"data_offset":9,"data_len":4,"is_delta":true,"compression":null}})",
        R"({"w":{"compression":null,"is_delta":true,"data_len":4,"data_offset":9,"shape":[2,3],"dtype":"F32"}})",
        R"({"w":{"dtype":"F32","shape":[2,3],"data_offset":9,"data_len":4,"is_delta":true}})",
        R"({"w":{"dtype":{"F32":null},"shape":[2,3],"data_offset":9,"data_len":4,"is_delta":true,"extra":[{}]}})",
        R"({"w":["F32",[2,3],9,4,true,null]})",
        R"({"w":{"dtype":"U8","shape":[],"data_offset":0,"data_len":0,"is_delta":false},)"
        R"("w":{"dtype":"F32","shape":[2,3],"data_offset":9,"data_len":4,"is_delta":true}})",
    };
    const TensorPatch expected{Dtype::F32, {2, 3}, 9, 4, true, std::nullopt};
    for (const auto& in : same) {
        SCOPED_TRACE(in);
        auto index = read_index_json(as_bytes(in));
        ASSERT_TRUE(index) << index.error().message;
        ASSERT_EQ(index->size(), 1u);
        EXPECT_EQ(index->at("w"), expected);
    }
    // A repeated field inside one entry is refused at the end of its second key: the prefix and
    // five fields fill 76 columns, and the second "is_delta" runs from 77 to 86.
    auto dup = read_index_json(as_bytes(
        R"({"w":{"dtype":"F32","shape":[],"data_offset":0,"data_len":0,"is_delta":true,"is_delta":true}})"));
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message, "duplicate field `is_delta` at line 1 column 86");
}
