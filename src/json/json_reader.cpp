/*
 * A pull reader over one byte range. Each read method starts with `peek` or `peek_byte`, which
 * skip whitespace, then moves `pos_` across the bytes of one token and returns either the value or
 * an `Error`. The error's line and column are found by `error_at`, which rescans the range from
 * its start, so that cost is paid only on failure. Containers share `depth_` and `first_`: `enter`
 * opens a level, `next_element`/`next_key` use `first_` to decide whether a comma is required, and
 * `leave` closes the level when the closing bracket is consumed. Integers stay exact when they fit
 * u64/i64; otherwise `from_chars` parses the validated text, and `overflows` tells overflow apart
 * from underflow.
 */
#include "json/json_reader.hpp"

#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>

#include "common/text.hpp"

namespace weftpatch::json {

namespace {

// Only these four bytes count as whitespace, so a form feed or vertical tab fails as "expected
// value" or "trailing characters".
constexpr bool is_ws(std::uint8_t c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
constexpr bool is_digit(std::uint8_t c) noexcept { return c >= '0' && c <= '9'; }

// -1 marks a non-hex byte, so `read_hex4` can report "invalid escape" at that byte.
int hex_value(std::uint8_t c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Writes `cp` as 1 to 4 UTF-8 bytes. For example, U+00E9 gives 0xC0|(0xE9>>6) = 0xC3, then
// 0x80|(0xE9&0x3F) = 0xA9. `read_escape` never passes a surrogate, because lone halves are
// rejected there and pairs are combined first.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// from_chars reports both overflow and underflow as out of range; only the
// first is a failure (a tiny number reads as zero). Decides which by the
// decimal exponent of the first non-zero digit.
bool overflows(std::string_view text) {
    std::size_t i = 0;
    if (i < text.size() && text[i] == '-') ++i;
    std::int64_t magnitude = 0;
    bool seen_nonzero = false, after_point = false;
    std::int64_t int_digits = 0, leading_frac_zeros = 0;
    // Scans the significand up to the exponent marker. Zeros before the first non-zero digit are
    // skipped, and those after the point are counted; every integer digit from the first non-zero
    // one on is counted.
    for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
        char c = text[i];
        if (c == '.') {
            after_point = true;
            continue;
        }
        if (!seen_nonzero && c == '0') {
            if (after_point) ++leading_frac_zeros;
            continue;
        }
        if (!seen_nonzero) seen_nonzero = true;
        if (!after_point) ++int_digits;
    }
    // An all-zero significand is zero whatever its exponent, so it can never overflow.
    if (!seen_nonzero) return false;
    // Decimal exponent of the first non-zero digit. For "123.4", int_digits = 3 gives 2. For
    // "0.005", leading_frac_zeros = 2 gives -3, since the value is 5e-3.
    magnitude = int_digits > 0 ? int_digits - 1 : -(leading_frac_zeros + 1);
    std::int64_t exp = 0;
    bool exp_negative = false;
    if (i < text.size()) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) exp_negative = text[i++] == '-';
        for (; i < text.size(); ++i) {
            // Growth stops near 2^40 so the exponent cannot overflow int64. Any exponent that
            // large is already far outside the double range. The text has already passed
            // `read_number`, so every byte here is a digit.
            if (exp < (std::int64_t{1} << 40)) exp = exp * 10 + (text[i] - '0');
        }
    }
    // A total of zero or more means the magnitude is at least 1, so an out-of-range result is an
    // overflow. For "1e400", 0 + 400 >= 0 gives true. For "1e-400" the total is -400, an
    // underflow.
    return magnitude + (exp_negative ? -exp : exp) >= 0;
}

}  // namespace

std::string Error::message() const {
    return text + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string format_float(double v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    std::string out;
    std::size_t i = 0;
    if (sci[i] == '-') {
        out.push_back('-');
        ++i;
    }
    std::size_t e = sci.find('e');
    std::string digits;
    for (; i < e; ++i)
        if (sci[i] != '.') digits.push_back(sci[i]);
    int exp = 0;
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
    // digits = d1 d2 ... with value d1.d2... x 10^exp
    if (exp >= 0) {
        auto int_len = static_cast<std::size_t>(exp) + 1;
        if (digits.size() <= int_len) {
            out += digits;
            out.append(int_len - digits.size(), '0');
            out += ".0";
        } else {
            out.append(digits, 0, int_len);
            out.push_back('.');
            out.append(digits, int_len);
        }
    } else {
        out += "0.";
        out.append(static_cast<std::size_t>(-exp - 1), '0');
        out += digits;
    }
    return out;
}

std::string describe_number(const Number& n) {
    switch (n.kind) {
        case Number::Kind::Unsigned: return "integer `" + std::to_string(n.u) + "`";
        case Number::Kind::Negative: return "integer `" + std::to_string(n.i) + "`";
        case Number::Kind::Float: break;
    }
    return "floating point `" + format_float(n.f) + "`";
}

std::string describe_string(std::string_view s) { return "string " + quote_for_message(s); }

// ---- positions and errors ----

Error Reader::error_at(std::size_t index, std::string text) const {
    Error e{std::move(text), false, 1, 0};
    if (size_ == 0) return e;
    // Clamps an index at or past the end (`error_at_end` passes `size_`) onto the last byte.
    if (index >= size_) index = size_ - 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < index; ++i) {
        if (data_[i] == '\n') {
            ++e.line;
            line_start = i + 1;
        }
    }
    e.column = index - line_start + 1;
    return e;
}

Error Reader::error_here(std::string text) const {
    if (pos_ == 0) return Error{std::move(text), false, 1, 0};
    return error_at(pos_ - 1, std::move(text));
}

Error Reader::error_at_next(std::string text) {
    // Skips whitespace first so the position names the next token rather than the blank before it.
    skip_whitespace();
    return error_at(pos_, std::move(text));
}

Error Reader::error_at_end(std::string text) const {
    Error e = error_at(size_, std::move(text));
    e.eof = true;
    return e;
}

// ---- whitespace and dispatch ----

void Reader::skip_whitespace() noexcept {
    while (pos_ < size_ && is_ws(data_[pos_])) ++pos_;
}

// Whitespace is consumed here (pos_ moves), but the byte it returns is not.
std::optional<std::uint8_t> Reader::peek_byte() {
    skip_whitespace();
    if (at_end()) return std::nullopt;
    return data_[pos_];
}

// Only the first byte is checked. "nul" classifies as Null and then fails later in `parse_ident`.
Result<ValueKind> Reader::peek() {
    auto b = peek_byte();
    if (!b) return std::unexpected(error_at_end("EOF while parsing a value"));
    switch (*b) {
        case 'n': return ValueKind::Null;
        case 't':
        case 'f': return ValueKind::Bool;
        case '"': return ValueKind::String;
        case '[': return ValueKind::Array;
        case '{': return ValueKind::Object;
        default:
            if (*b == '-' || is_digit(*b)) return ValueKind::Number;
            return std::unexpected(error_at(pos_, "expected value"));
    }
}

// Compares the rest of a literal byte by byte. `pos_` has already passed a mismatching byte, so
// `error_here` points at it. Bytes after a complete literal, as in "nullx", are left for the
// caller's next step.
Result<void> Reader::parse_ident(std::string_view rest) {
    for (char expected : rest) {
        if (at_end()) return std::unexpected(error_at_end("EOF while parsing a value"));
        if (data_[pos_++] != static_cast<std::uint8_t>(expected))
            return std::unexpected(error_here("expected ident"));
    }
    return {};
}

Result<void> Reader::read_null() {
    auto k = peek();
    if (!k) return std::unexpected(k.error());
    if (*k != ValueKind::Null) return std::unexpected(error_at(pos_, "expected ident"));
    // Steps over the 'n' that `peek` has already matched.
    ++pos_;
    return parse_ident("ull");
}

Result<bool> Reader::read_bool() {
    auto k = peek();
    if (!k) return std::unexpected(k.error());
    if (*k != ValueKind::Bool) return std::unexpected(error_at(pos_, "expected ident"));
    // The first byte picks the literal and is consumed here; `parse_ident` checks the remaining
    // letters.
    bool value = data_[pos_++] == 't';
    auto r = parse_ident(value ? "rue" : "alse");
    if (!r) return std::unexpected(r.error());
    return value;
}

// ---- numbers ----

Result<Number> Reader::read_number() {
    auto k = peek();
    if (!k) return std::unexpected(k.error());
    if (*k != ValueKind::Number) return std::unexpected(error_at(pos_, "invalid number"));
    // Kept so that `from_chars` can reparse the whole number, sign included.
    const std::size_t start = pos_;
    bool negative = false;
    if (data_[pos_] == '-') {
        negative = true;
        ++pos_;
    }
    // A lone '-' at the end of the range.
    if (at_end()) return std::unexpected(error_at_end("EOF while parsing a value"));
    std::uint8_t c = data_[pos_++];
    std::uint64_t significand = 0;
    bool beyond_u64 = false, has_fraction_or_exponent = false;
    if (c == '0') {
        // a single leading zero only
        if (!at_end() && is_digit(data_[pos_])) return std::unexpected(error_at(pos_, "invalid number"));
    } else if (c >= '1' && c <= '9') {
        significand = c - '0';
        while (!at_end() && is_digit(data_[pos_])) {
            auto digit = static_cast<std::uint64_t>(data_[pos_] - '0');
            if (!beyond_u64) {
                // significand*10 + digit fits u64 exactly when significand <= (max - digit)/10.
                // For 18446744073709551616, the last digit 6 gives a limit of 1844674407370955160,
                // which the significand 1844674407370955161 exceeds. After that the remaining
                // digits are still consumed but not accumulated.
                if (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
                    beyond_u64 = true;
                else
                    significand = significand * 10 + digit;
            }
            ++pos_;
        }
    } else {
        // The byte after '-' is not a digit, as in "-a". It was consumed just before, so
        // `error_here` points at it.
        return std::unexpected(error_here("invalid number"));
    }
    if (!at_end() && data_[pos_] == '.') {
        has_fraction_or_exponent = true;
        ++pos_;
        if (at_end()) return std::unexpected(error_at_end("EOF while parsing a value"));
        // A fraction needs at least one digit: in "1.x" the failure is at 'x'.
        if (!is_digit(data_[pos_])) return std::unexpected(error_at(pos_, "invalid number"));
        while (!at_end() && is_digit(data_[pos_])) ++pos_;
    }
    if (!at_end() && (data_[pos_] == 'e' || data_[pos_] == 'E')) {
        has_fraction_or_exponent = true;
        ++pos_;
        if (!at_end() && (data_[pos_] == '+' || data_[pos_] == '-')) ++pos_;
        if (at_end()) return std::unexpected(error_at_end("EOF while parsing a value"));
        // The exponent needs a digit after its optional sign. This byte is consumed first, so
        // `error_here` points at it.
        if (!is_digit(data_[pos_++])) return std::unexpected(error_here("invalid number"));
        while (!at_end() && is_digit(data_[pos_])) ++pos_;
    }

    Number n;
    if (!has_fraction_or_exponent && !beyond_u64) {
        // 2^63 is the magnitude of INT64_MIN, which has no positive int64 to negate, so it is
        // assigned directly below.
        constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
        if (!negative) {
            n.kind = Number::Kind::Unsigned;
            n.u = significand;
            return n;
        }
        // "-0" and magnitudes beyond the i64 range read as floating point.
        if (significand != 0 && significand <= kMinMagnitude) {
            n.kind = Number::Kind::Negative;
            n.i = significand == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                               : -static_cast<std::int64_t>(significand);
            return n;
        }
    }
    n.kind = Number::Kind::Float;
    // The text already matches the JSON number grammar, all of which `from_chars` accepts in its
    // default general format.
    const char* first = reinterpret_cast<const char*>(data_ + start);
    const char* last = reinterpret_cast<const char*>(data_ + pos_);
    auto r = std::from_chars(first, last, n.f);
    // On out of range `from_chars` leaves `n.f` unchanged, so an underflow is set to a zero of the
    // right sign below. An overflow fails at the number's last byte.
    if (r.ec == std::errc::result_out_of_range) {
        if (overflows(std::string_view(first, static_cast<std::size_t>(last - first))))
            return std::unexpected(error_here("number out of range"));
        n.f = negative ? -0.0 : 0.0;
    }
    return n;
}

// ---- strings ----

Result<std::uint16_t> Reader::read_hex4() {
    // Exactly four hex digits, most significant first: "00e9" gives 0xE9.
    std::uint16_t v = 0;
    for (int k = 0; k < 4; ++k) {
        if (at_end()) return std::unexpected(error_at_end("EOF while parsing a string"));
        int h = hex_value(data_[pos_]);
        if (h < 0) return std::unexpected(error_at(pos_, "invalid escape"));
        ++pos_;
        v = static_cast<std::uint16_t>(v * 16 + h);
    }
    return v;
}

Result<void> Reader::read_escape(std::string& out) {
    if (at_end()) return std::unexpected(error_at_end("EOF while parsing a string"));
    switch (data_[pos_++]) {
        case '"': out.push_back('"'); return {};
        case '\\': out.push_back('\\'); return {};
        case '/': out.push_back('/'); return {};
        case 'b': out.push_back('\b'); return {};
        case 'f': out.push_back('\f'); return {};
        case 'n': out.push_back('\n'); return {};
        case 'r': out.push_back('\r'); return {};
        case 't': out.push_back('\t'); return {};
        case 'u': break;
        default: return std::unexpected(error_here("invalid escape"));
    }
    auto first = read_hex4();
    if (!first) return std::unexpected(first.error());
    std::uint32_t cp = *first;
    // A trailing surrogate with no leading one before it; the failure points at its last hex
    // digit.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return std::unexpected(error_here("lone leading surrogate in hex escape"));
    if (cp >= 0xD800 && cp <= 0xDBFF) {
        // A leading surrogate must be followed by an escaped trailing one.
        for (char expected : {'\\', 'u'}) {
            if (at_end()) return std::unexpected(error_at_end("EOF while parsing a string"));
            if (data_[pos_] != static_cast<std::uint8_t>(expected))
                return std::unexpected(error_at(pos_, "unexpected end of hex escape"));
            ++pos_;
        }
        auto second = read_hex4();
        if (!second) return std::unexpected(second.error());
        if (*second < 0xDC00 || *second > 0xDFFF)
            return std::unexpected(error_here("lone leading surrogate in hex escape"));
        // Joins the pair. D83D DE00 gives 0x10000 + (0x3D<<10) + 0x200 = 0x1F600.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00u);
    }
    if (cp > 0x10FFFF) return std::unexpected(error_here("invalid unicode code point"));
    append_utf8(out, cp);
    return {};
}

// Ordinary bytes are copied in runs, and the loop stops only for a quote, a backslash or a control
// byte.
Result<std::string> Reader::read_string() {
    auto b = peek_byte();
    if (!b) return std::unexpected(error_at_end("EOF while parsing a value"));
    if (*b != '"') return std::unexpected(error_at(pos_, "expected `\"`"));
    ++pos_;
    std::string out;
    for (;;) {
        std::size_t run = pos_;
        while (pos_ < size_ && data_[pos_] != '"' && data_[pos_] != '\\' && data_[pos_] >= 0x20) ++pos_;
        out.append(reinterpret_cast<const char*>(data_ + run), pos_ - run);
        if (at_end()) return std::unexpected(error_at_end("EOF while parsing a string"));
        std::uint8_t c = data_[pos_];
        if (c == '"') {
            ++pos_;
            // Checks the decoded text as a whole; an invalid raw byte sequence fails at the
            // closing quote.
            if (!is_valid_utf8(out)) return std::unexpected(error_here("invalid unicode code point"));
            return out;
        }
        if (c == '\\') {
            ++pos_;
            auto r = read_escape(out);
            if (!r) return std::unexpected(r.error());
            continue;
        }
        // A raw control byte, tab and line feed included, must be written as an escape.
        return std::unexpected(error_at(pos_, "control character (\\u0000-\\u001F) found while parsing a string"));
    }
}

// ---- containers ----

Result<void> Reader::enter(std::uint8_t bracket) {
    // Depth is checked before the bracket is consumed, so "recursion limit exceeded" points at the
    // bracket. `depth_` stays at most kMaxDepth, which keeps `first_[depth_]` in bounds; slot 0 is
    // never used.
    auto b = peek_byte();
    if (!b) return std::unexpected(error_at_end("EOF while parsing a value"));
    if (*b != bracket) return std::unexpected(error_at(pos_, "expected value"));
    if (depth_ >= kMaxDepth) return std::unexpected(error_at(pos_, "recursion limit exceeded"));
    ++pos_;
    ++depth_;
    // A container closed earlier at this depth may have left the flag false, so it is reset on
    // every open.
    first_[depth_] = true;
    return {};
}

Result<void> Reader::begin_array() { return enter('['); }
Result<void> Reader::begin_object() { return enter('{'); }

// ']' is checked first, so an empty array closes without a comma being needed. After the first
// element a comma is required, and "[1,]" fails as "trailing comma" at the ']'.
Result<bool> Reader::next_element() {
    auto b = peek_byte();
    if (!b) return std::unexpected(error_at_end("EOF while parsing a list"));
    if (*b == ']') {
        ++pos_;
        leave();
        return false;
    }
    if (first_[depth_]) {
        first_[depth_] = false;
        return true;
    }
    if (*b != ',') return std::unexpected(error_at(pos_, "expected `,` or `]`"));
    ++pos_;
    b = peek_byte();
    if (!b) return std::unexpected(error_at_end("EOF while parsing a value"));
    if (*b == ']') return std::unexpected(error_at(pos_, "trailing comma"));
    return true;
}

// Reached when the caller stops reading early. If more elements follow, this fails instead of
// skipping them.
Result<void> Reader::end_array() {
    auto b = peek_byte();
    if (!b) return std::unexpected(error_at_end("EOF while parsing a list"));
    if (*b == ']') {
        ++pos_;
        leave();
        return {};
    }
    if (*b == ',') {
        ++pos_;
        auto after = peek_byte();
        // A comma followed by ']' is a trailing comma. Any other byte after the comma is reported
        // as "trailing characters" at that byte.
        if (after && *after == ']') return std::unexpected(error_at(pos_, "trailing comma"));
    }
    return std::unexpected(error_at(pos_, "trailing characters"));
}

// Uses the same comma rules as `next_element`, with '}' in place of ']'.
Result<std::optional<std::string>> Reader::next_key() {
    auto b = peek_byte();
    if (!b) return std::unexpected(error_at_end("EOF while parsing an object"));
    if (*b == '}') {
        ++pos_;
        leave();
        return std::optional<std::string>{};
    }
    if (first_[depth_]) {
        first_[depth_] = false;
    } else {
        if (*b != ',') return std::unexpected(error_at(pos_, "expected `,` or `}`"));
        ++pos_;
        b = peek_byte();
        if (!b) return std::unexpected(error_at_end("EOF while parsing a value"));
        if (*b == '}') return std::unexpected(error_at(pos_, "trailing comma"));
    }
    // Also catches "{,}", where the first slot holds a comma instead of a quoted key.
    if (*b != '"') return std::unexpected(error_at(pos_, "key must be a string"));
    auto key = read_string();
    if (!key) return std::unexpected(key.error());
    return std::optional<std::string>(std::move(*key));
}

Result<void> Reader::read_colon() {
    auto b = peek_byte();
    if (!b) return std::unexpected(error_at_end("EOF while parsing an object"));
    if (*b != ':') return std::unexpected(error_at(pos_, "expected `:`"));
    ++pos_;
    return {};
}

Result<void> Reader::end_object() {
    auto b = peek_byte();
    if (!b) return std::unexpected(error_at_end("EOF while parsing an object"));
    if (*b == '}') {
        ++pos_;
        leave();
        return {};
    }
    // Unlike `end_array`, a comma is called a trailing comma whatever follows it.
    return std::unexpected(error_at(pos_, *b == ',' ? "trailing comma" : "trailing characters"));
}

// ---- whole values ----

Result<void> Reader::skip_value() {
    // Recurses once per nesting level, and `enter` caps that at kMaxDepth. Each container loop
    // returns once `next_element` or `next_key` reports that the closer was consumed.
    auto k = peek();
    if (!k) return std::unexpected(k.error());
    switch (*k) {
        case ValueKind::Null: return read_null();
        case ValueKind::Bool: {
            auto r = read_bool();
            if (!r) return std::unexpected(r.error());
            return {};
        }
        case ValueKind::Number: {
            auto r = read_number();
            if (!r) return std::unexpected(r.error());
            return {};
        }
        case ValueKind::String: {
            auto r = read_string();
            if (!r) return std::unexpected(r.error());
            return {};
        }
        case ValueKind::Array: {
            if (auto r = begin_array(); !r) return r;
            for (;;) {
                auto more = next_element();
                if (!more) return std::unexpected(more.error());
                if (!*more) return {};
                if (auto r = skip_value(); !r) return r;
            }
        }
        case ValueKind::Object: {
            if (auto r = begin_object(); !r) return r;
            for (;;) {
                auto key = next_key();
                if (!key) return std::unexpected(key.error());
                if (!*key) return {};
                if (auto r = read_colon(); !r) return r;
                if (auto r = skip_value(); !r) return r;
            }
        }
    }
    return {};
}

Result<std::string> Reader::describe_value() {
    auto k = peek();
    if (!k) return std::unexpected(k.error());
    switch (*k) {
        case ValueKind::Null: {
            if (auto r = read_null(); !r) return std::unexpected(r.error());
            return std::string("null");
        }
        case ValueKind::Bool: {
            auto r = read_bool();
            if (!r) return std::unexpected(r.error());
            return std::string(*r ? "boolean `true`" : "boolean `false`");
        }
        case ValueKind::Number: {
            auto r = read_number();
            if (!r) return std::unexpected(r.error());
            return describe_number(*r);
        }
        case ValueKind::String: {
            auto r = read_string();
            if (!r) return std::unexpected(r.error());
            return describe_string(*r);
        }
        case ValueKind::Array: return std::string("sequence");
        case ValueKind::Object: return std::string("map");
    }
    return std::string();
}

// Only whitespace is checked. The open container count in `depth_` is not consulted here.
Result<void> Reader::finish() {
    skip_whitespace();
    if (!at_end()) return std::unexpected(error_at(pos_, "trailing characters"));
    return {};
}

}  // namespace weftpatch::json
