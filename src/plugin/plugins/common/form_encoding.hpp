#pragma once

#include <string>
#include <string_view>

namespace common::http {

// A value for an application/x-www-form-urlencoded body: ASCII letters,
// digits and "-._~" stay, every other byte becomes "%" and two upper-case hex
// digits (a blank "%20"). Unencoded, a "&" or "=" in a password would add or
// change form fields.
std::string form_encode(std::string_view value);

} // namespace common::http
