// A small JSON pull parser over one byte range.
//
// The caller drives it value by value and builds its records while reading,
// so a record-level rule (a duplicate key, a value out of range) can fail at
// the exact byte where it becomes known. Every failure carries a fixed text
// and a position, rendered as "<text> at line L column C":
//   - L is 1 plus the number of line feeds before the byte, C the number of
//     bytes from the start of its line up to and including it;
//   - a syntax failure at a byte that is not acceptable there points at that
//     byte; a failure because the range ended points at its last byte
//     (line 1 column 0 for an empty range); a failure the caller raises
//     through `error_here` points at the last byte consumed.
//
// Grammar: RFC 8259 JSON. Whitespace is space, tab, line feed and carriage
// return only. At most `kMaxDepth` arrays and objects may be open at once.
// Strings are decoded (escapes, \u with surrogate pairs) and must be valid
// UTF-8. Numbers: an integer that fits u64 (or, negative, i64) stays exact;
// "-0", a fraction, an exponent or a larger integer is read as a double.
//
// Typical use (an object of known keys):
//
//   json::Reader r(bytes);
//   auto kind = r.peek();                // what starts next, nothing consumed
//   if (!kind) return fail(kind.error());
//   if (*kind != json::ValueKind::Object) ...  // r.describe_value() names it
//   r.begin_object();
//   for (;;) {
//       auto key = r.next_key();           // nullopt: the '}' was consumed
//       if (!key) ...; if (!*key) break;
//       r.read_colon();
//       ... read the value: peek + read_string/read_number/... or skip_value()
//   }
//   r.finish();                            // only whitespace may follow
//
// Each method that fails leaves the reader in an unspecified state; a caller
// stops at the first failure.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.hpp"

namespace weftpatch::json {

inline constexpr std::size_t kMaxDepth = 127;

struct Error {
    std::string text;     // e.g. "expected `:`"
    bool eof = false;     // one of the four "EOF while parsing ..." texts
    std::size_t line = 1;
    std::size_t column = 0;

    // "<text> at line L column C"
    std::string message() const;
};

template <class T>
using Result = std::expected<T, Error>;

enum class ValueKind : std::uint8_t { Null, Bool, Number, String, Array, Object };

struct Number {
    enum class Kind : std::uint8_t { Unsigned, Negative, Float };
    Kind kind = Kind::Unsigned;
    std::uint64_t u = 0;  // Kind::Unsigned
    std::int64_t i = 0;  // Kind::Negative (always below 0)
    double f = 0;         // Kind::Float
};

// Texts naming a value met where another was expected.
std::string describe_number(const Number& n);   // "integer `5`", "floating point `1.5`"
std::string describe_string(std::string_view s); // "string \"a\\\"b\""
// Shortest decimal that reads back to `v`, written positionally and always
// with a fraction: 1.0, 0.001, 18446744073709552000.0.
std::string format_float(double v);

class Reader {
public:
    explicit Reader(ByteView text) noexcept : data_(text.data()), size_(text.size()) {}
    explicit Reader(std::string_view text) noexcept
        : data_(reinterpret_cast<const std::uint8_t*>(text.data())), size_(text.size()) {}

    // ---- values ----
    // Skips whitespace and classifies the next value by its first byte,
    // consuming nothing. Fails with "EOF while parsing a value" at the end
    // and "expected value" at a byte that cannot start a value.
    Result<ValueKind> peek();
    // Each reads one whole value of its kind (after `peek` said so; they also
    // check it themselves).
    Result<void> read_null();
    Result<bool> read_bool();
    Result<Number> read_number();
    Result<std::string> read_string();
    // Reads and drops one value of any kind, checking it fully.
    Result<void> skip_value();
    // Names the next value for an "invalid type: <found>" failure: a scalar is
    // consumed and named ("null", "boolean `true`", "integer `-3`", "floating
    // point `2.5`", "string \"x\""); an array or object is named ("sequence",
    // "map") but not consumed, so the failure points before it.
    Result<std::string> describe_value();

    // ---- arrays ----
    // Consumes '[' ("recursion limit exceeded" at it when too deep).
    Result<void> begin_array();
    // true: an element follows and is next to read; false: ']' consumed and
    // the array closed. Handles "," / "trailing comma" / "expected `,` or `]`"
    // / "EOF while parsing a list".
    Result<bool> next_element();
    // Closes an array after the last element the caller wants: ']' ends it;
    // anything else is "trailing characters" ("trailing comma" for a comma
    // followed by ']').
    Result<void> end_array();

    // ---- objects ----
    Result<void> begin_object();
    // The next key, decoded, with the reader just after its closing quote;
    // nullopt when '}' was consumed and the object closed.
    Result<std::optional<std::string>> next_key();
    // The ':' after a key ("expected `:`", "EOF while parsing an object").
    Result<void> read_colon();
    // Closes an object after the last member the caller wants: '}' ends it;
    // ',' is "trailing comma", anything else "trailing characters".
    Result<void> end_object();

    // ---- end of range ----
    // Only whitespace may remain: anything else is "trailing characters".
    Result<void> finish();

    // ---- low level ----
    // Skips whitespace and shows the next byte without consuming it.
    std::optional<std::uint8_t> peek_byte();
    // A failure raised by the caller, at the last byte consumed.
    Error error_here(std::string text) const;
    // A failure raised by the caller at the next byte, not consumed (after
    // whitespace; the last byte when the range has ended).
    Error error_at_next(std::string text);
    // A failure because the range ended (eof set), at its last byte.
    Error error_at_end(std::string text) const;
    std::size_t offset() const noexcept { return pos_; }
    std::size_t depth() const noexcept { return depth_; }

private:
    Error error_at(std::size_t index, std::string text) const;
    Result<void> enter(std::uint8_t bracket);
    void leave() noexcept { --depth_; }
    Result<void> parse_ident(std::string_view rest);
    Result<std::uint16_t> read_hex4();
    Result<void> read_escape(std::string& out);
    void skip_whitespace() noexcept;
    bool at_end() const noexcept { return pos_ >= size_; }

    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
    std::size_t depth_ = 0;
    // Per open container: no element or key has been read from it yet.
    std::array<bool, kMaxDepth + 1> first_{};
};

}  // namespace weftpatch::json
