/*
 * Tests the pull-style JSON reader and the writer helpers. The caller drives Reader one step at a
 * time (begin_object, next_key, read_colon, a value), or skips a whole value with skip_value, and
 * finish accepts only trailing whitespace. A failure holds a text, a 1-based line, a column and an
 * eof flag, and message() joins them. The tests pin exact wording and positions, the nesting
 * limit, string and number decoding, how describe_value names a value, and that format_float
 * writes the shortest decimal that reads back.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "json/json_reader.hpp"
#include "json/json_writer.hpp"

using namespace weftpatch;
using json::Reader;
using json::ValueKind;

namespace {

// Reads one whole document, checking it fully.
json::Result<void> walk(std::string_view text) {
    // skip_value checks one whole value; finish then refuses anything but whitespace after it, so
    // "1 2" fails.
    Reader r(text);
    if (auto v = r.skip_value(); !v) return v;
    return r.finish();
}

// One failing input with the text, line and column expected, and whether the failure is at end of
// input.
struct SyntaxCase {
    std::string input;
    std::string text;
    std::size_t line, column;
    bool eof;
};

}  // namespace

TEST(JsonReader, SyntaxFailuresNameTheirTextAndPosition) {
    const std::vector<SyntaxCase> cases = {
        {"", "EOF while parsing a value", 1, 0, true},
        {"   ", "EOF while parsing a value", 1, 3, true},
        {"[1,2", "EOF while parsing a list", 1, 4, true},
        {"[1,", "EOF while parsing a value", 1, 3, true},
        {"{\"a\":1", "EOF while parsing an object", 1, 6, true},
        {"{\"a\":1,", "EOF while parsing a value", 1, 7, true},
        {"{\"a\"", "EOF while parsing an object", 1, 4, true},
        {"\"abc", "EOF while parsing a string", 1, 4, true},
        {"\"\\ud800", "EOF while parsing a string", 1, 7, true},
        {"\"\\u12", "EOF while parsing a string", 1, 5, true},
        {"nul", "EOF while parsing a value", 1, 3, true},
        {"1.", "EOF while parsing a value", 1, 2, true},
        {"1e+", "EOF while parsing a value", 1, 3, true},
        {"-", "EOF while parsing a value", 1, 1, true},
        {"{\n", "EOF while parsing an object", 1, 2, true},
        {"[1,]", "trailing comma", 1, 4, false},
        {"{\"a\":1,}", "trailing comma", 1, 8, false},
        {"{\"a\" 1}", "expected `:`", 1, 6, false},
        {"[1 2]", "expected `,` or `]`", 1, 4, false},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}`", 1, 8, false},
        {"nulx", "expected ident", 1, 4, false},
        {"tru e", "expected ident", 1, 4, false},
        {"+1", "expected value", 1, 1, false},
        {"[1,.5]", "expected value", 1, 4, false},
        {"{1:2}", "key must be a string", 1, 2, false},
        {"{,}", "key must be a string", 1, 2, false},
        {"1 2", "trailing characters", 1, 3, false},
        {"{} x", "trailing characters", 1, 4, false},
        {"01", "invalid number", 1, 2, false},
        {"-a", "invalid number", 1, 2, false},
        {"1.x", "invalid number", 1, 3, false},
        {"1ex", "invalid number", 1, 3, false},
        {"1e400", "number out of range", 1, 5, false},
        {"-1" + std::string(400, '0'), "number out of range", 1, 402, false},
        {"\"\\x\"", "invalid escape", 1, 3, false},
        {"\"\\u12g4\"", "invalid escape", 1, 6, false},
        {"\"\\udc00\"", "lone leading surrogate in hex escape", 1, 7, false},
        {"\"\\ud800x\"", "unexpected end of hex escape", 1, 8, false},
        {"\"\\ud800\\x\"", "unexpected end of hex escape", 1, 9, false},
        {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape", 1, 13, false},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3, false},
        {"\"\xff\"", "invalid unicode code point", 1, 3, false},
        {"\"\xc0\xaf\"", "invalid unicode code point", 1, 4, false},  // overlong '/'
        {"\"\xed\xa0\x80\"", "invalid unicode code point", 1, 5, false},  // encoded surrogate
        {"[\n1,\n]", "trailing comma", 3, 1, false},
        {"{\n  \"a\" x", "expected `:`", 2, 7, false},
        {"[1,\r\n  2 3]", "expected `,` or `]`", 2, 5, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto r = walk(c.input);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, c.text);
        EXPECT_EQ(r.error().line, c.line);
        EXPECT_EQ(r.error().column, c.column);
        EXPECT_EQ(r.error().eof, c.eof);
        // message() is the text followed by " at line L column C", with both numbers written in
        // decimal.
        EXPECT_EQ(r.error().message(),
                  c.text + " at line " + std::to_string(c.line) + " column " + std::to_string(c.column));
    }
}

TEST(JsonReader, WellFormedDocumentsRead) {
    // These must all pass: a key repeated in one object, an exponent that underflows (1e-400) and
    // a 30-digit integer. The reader does not check keys for uniqueness, and it refuses only
    // overflowing numbers such as 1e400.
    const std::vector<std::string> docs = {
        "0", "-0", " null ", "\t[]\r\n", "{}", "[[],{}]", "{\"a\":{\"b\":[1,-2.5e-3,true,false,null]},\"a\":\"x\"}",
        "\"\\u00e9\\ud83d\\ude00\xc3\xa9\"", "1E+2", "123456789012345678901234567890", "1e-400",
    };
    for (const auto& d : docs) {
        SCOPED_TRACE(d);
        auto r = walk(d);
        EXPECT_TRUE(r) << r.error().message();
    }
}

TEST(JsonReader, NestingStopsAtTheLimit) {
    // Both the deepest allowed nesting and one level more are tried, for arrays and for objects.
    for (std::size_t depth : {json::kMaxDepth, json::kMaxDepth + 1}) {
        for (char open : {'[', '{'}) {
            std::string doc;
            for (std::size_t i = 0; i < depth; ++i) {
                doc.push_back(open);
                // Every object level but the innermost gets the key "k", so the document stays
                // valid; depth 2 gives {"k":{}}.
                if (open == '{' && i + 1 < depth) doc += "\"k\":";
            }
            for (std::size_t i = 0; i < depth; ++i) doc.push_back(open == '[' ? ']' : '}');
            SCOPED_TRACE(std::string(1, open) + std::to_string(depth));
            auto r = walk(doc);
            if (depth <= json::kMaxDepth) {
                EXPECT_TRUE(r) << r.error().message();
            } else {
                ASSERT_FALSE(r);
                EXPECT_EQ(r.error().text, "recursion limit exceeded");
                // the bracket that opens one level too many
                EXPECT_EQ(r.error().column, doc.find_last_of(open) + 1);
            }
        }
    }
}

TEST(JsonReader, StringsDecodeEscapesAndSurrogatePairs) {
    struct Case {
        std::string input, decoded;
    };
    const std::vector<Case> cases = {
        {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {R"("\u0041\u00e9\u20AC")", "A\xc3\xa9\xe2\x82\xac"},
        {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
        {R"("\uDBFF\uDFFF")", "\xf4\x8f\xbf\xbf"},
        {"\"raw \xe2\x82\xac \x7f\"", "raw \xe2\x82\xac \x7f"},
        {R"("\u0000")", std::string(1, '\0')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        Reader r(c.input);
        auto s = r.read_string();
        ASSERT_TRUE(s) << s.error().message();
        EXPECT_EQ(*s, c.decoded);
        // finish succeeding shows that read_string consumed the closing quote and nothing else
        // remains.
        EXPECT_TRUE(r.finish());
    }
}

TEST(JsonReader, NumbersKeepIntegersExactAndReadTheRestAsDouble) {
    using K = json::Number::Kind;
    struct Case {
        std::string input;
        K kind;
        std::uint64_t u;
        std::int64_t i;
        double f;
    };
    // Integers that fit uint64_t are Unsigned and negatives that fit int64_t are Negative;
    // anything else is Float. That covers UINT64_MAX + 1, INT64_MIN - 1, -0, a fraction and any
    // exponent, even "2E3".
    const std::vector<Case> cases = {
        {"0", K::Unsigned, 0, 0, 0},
        {"18446744073709551615", K::Unsigned, UINT64_MAX, 0, 0},
        {"18446744073709551616", K::Float, 0, 0, 18446744073709551616.0},
        {"-1", K::Negative, 0, -1, 0},
        {"-9223372036854775808", K::Negative, 0, INT64_MIN, 0},
        {"-9223372036854775809", K::Float, 0, 0, -9223372036854775809.0},
        {"-0", K::Float, 0, 0, -0.0},
        {"1.5", K::Float, 0, 0, 1.5},
        {"2E3", K::Float, 0, 0, 2000.0},
        {"-1e-400", K::Float, 0, 0, -0.0},
        {"0.1e1", K::Float, 0, 0, 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        Reader r(c.input);
        auto n = r.read_number();
        ASSERT_TRUE(n) << n.error().message();
        EXPECT_EQ(n->kind, c.kind);
        if (c.kind == K::Unsigned) {
            EXPECT_EQ(n->u, c.u);
        }
        if (c.kind == K::Negative) {
            EXPECT_EQ(n->i, c.i);
        }
        if (c.kind == K::Float) {
            EXPECT_EQ(n->f, c.f);
            // -0.0 == 0.0 compares true, so the sign bit is checked separately to show that "-0"
            // and "-1e-400" keep their minus.
            EXPECT_EQ(std::signbit(n->f), std::signbit(c.f));
        }
        // Every case must consume its whole input, including an exponent that underflows.
        EXPECT_EQ(r.offset(), c.input.size());
    }
}

TEST(JsonReader, DescribeNamesScalarsAfterReadingThemAndContainersBefore) {
    struct Case {
        std::string input, found;
        std::size_t offset_after;
    };
    // Scalars are read and named, with floats always showing a fraction ("1e3" becomes "1000.0"),
    // and the offset ends after the value. Containers are only named: the offset stops at their
    // opener, past any whitespace, so " [1]" leaves offset 1.
    const std::vector<Case> cases = {
        {"null", "null", 4},
        {" true", "boolean `true`", 5},
        {"false", "boolean `false`", 5},
        {"-3", "integer `-3`", 2},
        {"256", "integer `256`", 3},
        {"2.5", "floating point `2.5`", 3},
        {"1e3", "floating point `1000.0`", 3},
        {"-0", "floating point `-0.0`", 2},
        {"0.001", "floating point `0.001`", 5},
        {"18446744073709551616", "floating point `18446744073709552000.0`", 20},
        {R"("a\"b\\\n\t\u0001\u007f")", R"(string "a\"b\\\n\t\u{1}\u{7f}")", 24},
        {"\"\xc3\xa9\"", "string \"\xc3\xa9\"", 4},
        {" [1]", "sequence", 1},
        {"{}", "map", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        Reader r(c.input);
        auto found = r.describe_value();
        ASSERT_TRUE(found) << found.error().message();
        EXPECT_EQ(*found, c.found);
        EXPECT_EQ(r.offset(), c.offset_after);
    }
}

TEST(JsonReader, FloatsRenderAsTheShortestDecimalThatReadsBack) {
    // The fixed seed makes the run repeatable; random bit patterns reach subnormal and extreme
    // exponents, and only finite values are kept.
    std::mt19937_64 rng(12345);
    std::vector<double> values = {0.1, 1e-7, 5e-324, 1.7976931348623157e308, 123456.789, 1e22, 1e23};
    for (int i = 0; i < 2000; ++i) {
        std::uint64_t bits = rng();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        if (std::isfinite(d)) values.push_back(d);
    }
    for (double v : values) {
        std::string text = json::format_float(v);
        SCOPED_TRACE(text);
        double back = 0;
        // from_chars must take the whole text and give back the identical double.
        auto r = std::from_chars(text.data(), text.data() + text.size(), back);
        ASSERT_EQ(r.ec, std::errc{});
        ASSERT_EQ(r.ptr, text.data() + text.size());
        EXPECT_EQ(back, v);
        // Even integral values carry a '.', so the text always reads as a float.
        ASSERT_NE(text.find('.'), std::string::npos);
        // As many significant digits as the shortest scientific form, no more.
        char sci[64];
        auto s = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
        // The mantissa is everything before the 'e' in the shortest scientific form.
        std::string_view mantissa(sci, static_cast<std::size_t>(std::find(sci, s.ptr, 'e') - sci));
        // Only the digits are kept, without leading or trailing zeros, so "1000.0" and "1e3" both
        // give "1". Equal results mean format_float used no more significant digits than needed.
        auto significant = [](std::string_view t) {
            std::string d;
            for (char c : t)
                if (c >= '0' && c <= '9') d.push_back(c);
            d.erase(0, std::min(d.find_first_not_of('0'), d.size()));
            while (!d.empty() && d.back() == '0') d.pop_back();
            return d;
        };
        EXPECT_EQ(significant(text), significant(mantissa));
    }
}

TEST(JsonReader, CallerFailuresPointAtTheLastByteRead) {
    // A record reader raises its own failures after reading a value.
    Reader r(std::string_view("{\"version\":256}"));
    ASSERT_TRUE(r.begin_object());
    auto key = r.next_key();
    ASSERT_TRUE(key && *key);
    EXPECT_EQ(**key, "version");
    ASSERT_TRUE(r.read_colon());
    auto n = r.read_number();
    ASSERT_TRUE(n);
    auto e = r.error_here("invalid value: integer `256`, expected u8");
    EXPECT_EQ(e.message(), "invalid value: integer `256`, expected u8 at line 1 column 14");
    EXPECT_FALSE(e.eof);
}

TEST(JsonReader, ObjectsAndArraysWalkMemberByMember) {
    Reader r(std::string_view(R"( {"a" : [1, 2], "b\u0041":{}} )"));
    ASSERT_TRUE(r.begin_object());
    std::vector<std::string> keys;
    std::vector<std::uint64_t> numbers;
    for (;;) {
        auto key = r.next_key();
        ASSERT_TRUE(key) << key.error().message();
        if (!*key) break;
        keys.push_back(**key);
        ASSERT_TRUE(r.read_colon());
        // peek reports the next value's kind without consuming it, so the caller can choose how to
        // read it.
        auto kind = r.peek();
        ASSERT_TRUE(kind);
        if (*kind == ValueKind::Array) {
            ASSERT_TRUE(r.begin_array());
            for (;;) {
                auto more = r.next_element();
                ASSERT_TRUE(more);
                if (!*more) break;
                auto n = r.read_number();
                ASSERT_TRUE(n);
                numbers.push_back(n->u);
            }
        } else {
            ASSERT_TRUE(r.skip_value());
        }
    }
    // The empty key result has already consumed the closing '}', which brings the depth back to 0.
    EXPECT_EQ(r.depth(), 0u);
    EXPECT_TRUE(r.finish());
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "bA"}));
    EXPECT_EQ(numbers, (std::vector<std::uint64_t>{1, 2}));
}

TEST(JsonReader, ClosingAFixedLengthArrayRefusesMore) {
    struct Case {
        std::string input, text;
        std::size_t column;
    };
    // Two elements wanted.
    const std::vector<Case> cases = {
        {"[1,2]", "", 0},
        {"[1,2,3]", "trailing characters", 6},
        {"[1,2 3]", "trailing characters", 6},
        {"[1,2, ]", "trailing comma", 7},
        {"[1,2,", "trailing characters", 5},
        {"[1,2", "EOF while parsing a list", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        Reader r(c.input);
        ASSERT_TRUE(r.begin_array());
        for (int i = 0; i < 2; ++i) {
            // value_or(false) turns a failed next_element into false, so the assertion stops that
            // case.
            ASSERT_TRUE(r.next_element().value_or(false));
            ASSERT_TRUE(r.read_number());
        }
        auto end = r.end_array();
        if (c.text.empty()) {
            EXPECT_TRUE(end);
            continue;
        }
        ASSERT_FALSE(end);
        EXPECT_EQ(end.error().text, c.text);
        EXPECT_EQ(end.error().column, c.column);
    }
}

TEST(JsonWriter, StringsEscapeOnlyQuotesBackslashesAndControlBytes) {
    struct Case {
        std::string input, written;
    };
    const std::vector<Case> cases = {
        {"plain", "\"plain\""},
        {"a\"b\\c/d", "\"a\\\"b\\\\c/d\""},
        {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
        {std::string("\0\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
        {"\x7f\xc3\xa9", "\"\x7f\xc3\xa9\""},
    };
    for (const auto& c : cases) {
        std::string out;
        json::append_string(out, c.input);
        EXPECT_EQ(out, c.written);
        // and it reads back
        Reader r(out);
        auto back = r.read_string();
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, c.input);
    }
    std::string n;
    // append_u64 appends plain decimal; both ends of the range are checked.
    json::append_u64(n, 0);
    n.push_back(',');
    json::append_u64(n, UINT64_MAX);
    EXPECT_EQ(n, "0,18446744073709551615");
}
