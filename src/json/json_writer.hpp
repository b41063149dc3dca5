// Compact JSON output helpers: no whitespace anywhere, strings escaped
// minimally (quote, backslash and control bytes only; every other byte,
// 0x7F and multi-byte UTF-8 included, is copied as it is), unsigned numbers
// in plain decimal.
//
// The helpers write to any `Out` with push_back(char) and
// append(const char*, size_t): a std::string, or a sink that only counts, so
// that a length can be known without building the text.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace weftpatch::json {

// Counts what would be written.
struct CountingSink {
    std::uint64_t size = 0;
    void push_back(char) noexcept { ++size; }
    void append(const char*, std::size_t n) noexcept { size += n; }
};

template <class Out>
void append_raw(Out& out, std::string_view s) {
    out.append(s.data(), s.size());
}

template <class Out>
void append_string(Out& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': append_raw(out, "\\\""); break;
            case '\\': append_raw(out, "\\\\"); break;
            case 0x08: append_raw(out, "\\b"); break;
            case 0x09: append_raw(out, "\\t"); break;
            case 0x0A: append_raw(out, "\\n"); break;
            case 0x0C: append_raw(out, "\\f"); break;
            case 0x0D: append_raw(out, "\\r"); break;
            default:
                append_raw(out, "\\u00");
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 15]);
        }
    }
    out.append(s.data() + run, s.size() - run);
    out.push_back('"');
}

template <class Out>
void append_u64(Out& out, std::uint64_t v) {
    char buf[20];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

}  // namespace weftpatch::json
