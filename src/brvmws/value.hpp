#pragma once

#include <string>
#include <variant>

namespace brvmws {

// The value of a mutable property or of an action parameter: a 32-bit signed
// integer, a bool or a text, in this alternative order.
using value = std::variant<int, bool, std::string>;

} // namespace brvmws
