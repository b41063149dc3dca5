/*
 * Tests is_valid_utf8 over every Unicode scalar value, against surrogates, overlong forms, values
 * past U+10FFFF, stray and truncated bytes, and faults at every position within ASCII runs. Also
 * tests quote_for_message, which wraps text in double quotes for error messages. Printable UTF-8
 * passes through unchanged. Control characters are escaped, whether C0, DEL or C1. Bytes that are
 * not valid UTF-8 are each written in hexadecimal. The `encode` helper builds a code point's bytes
 * at any chosen length, so overlong and out-of-range forms can be made on purpose.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "common/text.hpp"

using namespace weftpatch;

namespace {

// Encodes `cp` in `len` bytes, overlong when `len` is more than it needs.
std::string encode(char32_t cp, std::size_t len) {
    // One byte is returned as is, so a length-1 form is only ever used for values below 0x80.
    if (len == 1) return std::string(1, static_cast<char>(cp));
    // Lead-byte prefixes by sequence length; entries 0 and 1 are never used.
    static constexpr unsigned char kLead[] = {0, 0, 0xC0, 0xE0, 0xF0};
    std::string out(len, '\0');
    // Fills continuation bytes from the end, six bits each: U+00E9 in two bytes gives a last byte
    // of 0x80|0x29 = 0xA9, leaving cp = 3.
    for (std::size_t k = len - 1; k > 0; --k, cp >>= 6) out[k] = static_cast<char>(0x80 | (cp & 0x3F));
    // The remaining high bits go into the lead byte: 0xC0|3 = 0xC3, so U+00E9 encodes as C3 A9; in
    // overlong forms those bits are zero.
    out[0] = static_cast<char>(kLead[len] | cp);
    return out;
}

std::size_t shortest_length(char32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

bool is_surrogate(char32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

TEST(IsValidUtf8, AcceptsEveryScalarValueInItsShortestForm) {
    std::string all;
    // Every value from 0 to U+10FFFF except surrogates, each alone and then all of them
    // concatenated.
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        if (is_surrogate(cp)) continue;
        const std::string one = encode(cp, shortest_length(cp));
        ASSERT_TRUE(is_valid_utf8(one)) << std::hex << static_cast<unsigned>(cp);
        all += one;
    }
    EXPECT_TRUE(is_valid_utf8(all));
}

TEST(IsValidUtf8, RefusesSurrogatesOverlongFormsAndValuesPastTheLast) {
    for (char32_t cp = 0xD800; cp <= 0xDFFF; ++cp) ASSERT_FALSE(is_valid_utf8(encode(cp, 3))) << std::hex << static_cast<unsigned>(cp);
    // Each value below U+10000 is tried at every length longer than its shortest form, up to four
    // bytes.
    for (char32_t cp = 0; cp < 0x10000; ++cp)
        for (std::size_t len = shortest_length(cp) + 1; len <= 4; ++len)
            ASSERT_FALSE(is_valid_utf8(encode(cp, len))) << std::hex << static_cast<unsigned>(cp) << " in " << len;
    // Steps of 0x111 sample values above U+10FFFF that still fit the 21 bits of a four-byte form.
    for (char32_t cp = 0x110000; cp <= 0x1FFFFF; cp += 0x111) ASSERT_FALSE(is_valid_utf8(encode(cp, 4))) << std::hex << static_cast<unsigned>(cp);
}

TEST(IsValidUtf8, RefusesStrayAndCutShortBytes) {
    const char* cases[] = {
        "/tmp/dir\xff", "\x80", "\xbf", "\xc3", "\xe2\x82", "\xf0\x9f\x98", "\xe2\x28\xa1", "\xf5\x80\x80\x80",
        "\xf8\x88\x80\x80\x80", "\xc3\xa9\xa9",
    };
    // Each case has a byte that cannot start or continue a character where it stands, or it ends
    // inside a sequence.
    for (const char* c : cases) EXPECT_FALSE(is_valid_utf8(c)) << c;
    // The view ends inside a sequence whose bytes go on in memory.
    EXPECT_FALSE(is_valid_utf8(std::string_view("\xe2\x82\xac", 2)));
    EXPECT_FALSE(is_valid_utf8(std::string_view("\xf0\x9f\x98\x80", 3)));
    EXPECT_TRUE(is_valid_utf8(""));
    EXPECT_TRUE(is_valid_utf8("/tmp/caf\xc3\xa9/\xf0\x9f\x98\x80"));
}

// Long runs of ASCII are passed in wider steps; a fault must be found at any
// offset within or after such a run, and a good sequence accepted there.
TEST(IsValidUtf8, FindsFaultsAtEveryOffsetOfAnAsciiRun) {
    // Sizes 1 to 40 with every position, so any width of ASCII step can end before, on or after
    // the faulty byte.
    for (std::size_t size = 1; size <= 40; ++size) {
        for (std::size_t at = 0; at < size; ++at) {
            std::string text(size, 'a');
            text[at] = '\x80';
            EXPECT_FALSE(is_valid_utf8(text)) << size << " " << at;
            text[at] = '\x7f';
            EXPECT_TRUE(is_valid_utf8(text)) << size << " " << at;
            // The two-byte sequence replaces one byte, so the text grows by one and the next
            // replacement covers both bytes.
            text.replace(at, 1, "\xc3\xa9");
            EXPECT_TRUE(is_valid_utf8(text)) << size << " " << at;
            text.replace(at, 2, "\xe2\x82");  // cut short by what follows or by the end
            EXPECT_FALSE(is_valid_utf8(text)) << size << " " << at;
        }
    }
}

struct QuoteCase {
    std::string raw;
    std::string quoted;
};

class QuoteForMessage : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteForMessage, EscapesWhatWouldGarbleAMessage) {
    EXPECT_EQ(quote_for_message(GetParam().raw), GetParam().quoted);
}

TEST(QuoteForMessage, StopsAtTheEndOfTheView) {
    // The two-byte view ends after the lead byte of é, so that lone byte is written as \x{c3}.
    EXPECT_EQ(quote_for_message(std::string_view("a\xc3\xa9", 2)), "\"a\\x{c3}\"");
}

using namespace std::string_literals;
INSTANTIATE_TEST_SUITE_P(
    Cases, QuoteForMessage,
    ::testing::Values(QuoteCase{"/tmp/.tmpAb3", "\"/tmp/.tmpAb3\""},
                      QuoteCase{"a\"b\\c", "\"a\\\"b\\\\c\""},
                      QuoteCase{"t\tr\rn\nz\0"s, "\"t\\tr\\rn\\nz\\0\""},
                      QuoteCase{"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
                      QuoteCase{"\xc2\x85\xc2\x9f", "\"\\u{85}\\u{9f}\""},  // C1 controls
                      QuoteCase{"\xc2\xa0 ", "\"\xc2\xa0 \""},                // the first character past them
                      QuoteCase{"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
                                "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},  // printable
                      QuoteCase{"bad\xff\xc3", "\"bad\\x{ff}\\x{c3}\""},      // not UTF-8
                      QuoteCase{"\xed\xa0\x80", "\"\\x{ed}\\x{a0}\\x{80}\""},  // encoded surrogate
                      QuoteCase{"\xc0\xaf/", "\"\\x{c0}\\x{af}/\""},          // overlong '/'
                      QuoteCase{"\xe2\x82\n", "\"\\x{e2}\\x{82}\\n\""},       // cut short
                      QuoteCase{"", "\"\""}));

}  // namespace
