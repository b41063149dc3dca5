// Checking and quoting text that reaches an error message: tensor names,
// JSON strings and file paths.
#pragma once

#include <string>
#include <string_view>

namespace weftpatch {

// Whether `text` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing past U+10FFFF.
bool is_valid_utf8(std::string_view text) noexcept;

// `text` inside double quotes, readable in a one-line message whatever it
// holds: '"' and '\' get a backslash in front; tab, CR, LF and NUL become
// \t \r \n \0; the other control characters (C0, DEL, C1) become \u{hex};
// every byte that is not part of well-formed UTF-8 becomes \x{hex}; all else
// is kept as it is. Hex digits are lowercase, without leading zeros.
std::string quote_for_message(std::string_view text);

}  // namespace weftpatch
