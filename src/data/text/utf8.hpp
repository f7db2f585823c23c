#pragma once

#include <string_view>

namespace data::text {

// True when the bytes are well-formed UTF-8: no stray or missing
// continuation bytes, no overlong forms, no UTF-16 surrogates (U+D800 to
// U+DFFF), nothing above U+10FFFF. A JSON parser that validates its input
// still lets an escaped lone surrogate ("\udc00") through into a string;
// written out, it makes a file that strict readers refuse.
bool is_utf8(std::string_view text) noexcept;

} // namespace data::text
