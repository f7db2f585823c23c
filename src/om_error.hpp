#pragma once

#include <boost/system/error_code.hpp>

#include <string>

namespace om {

// The program's own error codes. A code counts as failed exactly when it is
// not 0, like any other error code.
enum class errc : int {
    success = 0,
    generic = 1,
    configuration = 2,
    plugin_instantiate = 3,
    plugin_request_response = 4,
    plugin_unauthorized = 5,
    encoder = 6,
    decoder = 7,
    action_not_found = 8,
    property_not_found = 9,
    property_value = 10,
    not_implemented = 11,
    http_unauthorized = 12,
};

class error_category final : public boost::system::error_category {
public:
    const char* name() const noexcept override;
    std::string message(int code) const override;
};

// The one category object of the program.
const error_category& category() noexcept;

inline boost::system::error_code make_error_code(errc code) noexcept {
    return {static_cast<int>(code), category()};
}

} // namespace om

namespace boost::system {
template <> struct is_error_code_enum<om::errc> : std::true_type {};
} // namespace boost::system
