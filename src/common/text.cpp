#include "common/text.hpp"

#include <cstdint>
#include <cstring>

namespace weftpatch {

namespace {

// Length of the well-formed UTF-8 sequence at the start of p[0..n) (n >= 1);
// 0 when the bytes there do not begin one.
inline std::size_t sequence_length(const std::uint8_t* p, std::size_t n) noexcept {
    const std::uint8_t lead = p[0];
    if (lead < 0x80) return 1;
    std::size_t len;
    std::uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3;
        if (lead == 0xE0) lo = 0xA0;  // no overlong forms
        if (lead == 0xED) hi = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;  // at most U+10FFFF
    } else {
        return 0;  // a continuation byte, C0, C1 or F5..FF
    }
    if (n < len) return 0;
    if (p[1] < lo || p[1] > hi) return 0;
    for (std::size_t k = 2; k < len; ++k)
        if ((p[k] & 0xC0) != 0x80) return 0;
    return len;
}

// The code point of a sequence `sequence_length` accepted.
char32_t decode(const std::uint8_t* p, std::size_t len) noexcept {
    if (len == 1) return p[0];
    char32_t cp = p[0] & (0x7Fu >> len);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (p[k] & 0x3Fu);
    return cp;
}

void append_hex_escape(std::string& out, char letter, std::uint32_t value) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('\\');
    out.push_back(letter);
    out.push_back('{');
    int shift = 28;
    while (shift > 0 && (value >> shift) == 0) shift -= 4;
    for (; shift >= 0; shift -= 4) out.push_back(kHex[(value >> shift) & 0xF]);
    out.push_back('}');
}

constexpr std::uint64_t kHighBits = 0x8080808080808080u;

}  // namespace

bool is_valid_utf8(std::string_view text) noexcept {
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        if (p[i] < 0x80) {
            ++i;
            // ASCII, the bulk of names and headers, is passed eight bytes at
            // a time.
            while (n - i >= 8) {
                std::uint64_t word;
                std::memcpy(&word, p + i, sizeof word);
                if ((word & kHighBits) != 0) break;
                i += 8;
            }
            continue;
        }
        const std::size_t len = sequence_length(p + i, n - i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string quote_for_message(std::string_view text) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t n = text.size();
    std::string out;
    out.reserve(n + 2);
    out.push_back('"');
    std::size_t i = 0;
    while (i < n) {
        const std::size_t len = sequence_length(p + i, n - i);
        if (len == 0) {
            append_hex_escape(out, 'x', p[i]);
            ++i;
            continue;
        }
        const char32_t cp = decode(p + i, len);
        switch (cp) {
            case U'"': out += "\\\""; break;
            case U'\\': out += "\\\\"; break;
            case U'\t': out += "\\t"; break;
            case U'\r': out += "\\r"; break;
            case U'\n': out += "\\n"; break;
            case U'\0': out += "\\0"; break;
            default:
                // Control characters would garble a message; everything else,
                // printable in some font or not, is passed through.
                if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))
                    append_hex_escape(out, 'u', cp);
                else
                    out.append(text.substr(i, len));
        }
        i += len;
    }
    out.push_back('"');
    return out;
}

}  // namespace weftpatch
