/*
 * Gives the program's error codes a Boost.System category named "om", so an om::errc converts to a
 * boost::system::error_code with a readable message. category hands out one shared object, so
 * every code built by make_error_code refers to the same category.
 */
#include "om_error.hpp"

namespace om {

const char* error_category::name() const noexcept {
    return "om";
}

std::string error_category::message(int code) const {
    // The switch names every enumerator; an integer outside the enum, such as 13, matches no case
    // and reaches the fallback below.
    switch (static_cast<errc>(code)) {
    case errc::success:
        return "Success";
    case errc::generic:
        return "Generic error";
    case errc::configuration:
        return "Configuration error";
    case errc::plugin_instantiate:
        return "Plugin instantiate error";
    case errc::plugin_request_response:
        return "Plugin request response error";
    case errc::plugin_unauthorized:
        return "Plugin unauthorized error";
    case errc::encoder:
        return "Encoder error";
    case errc::decoder:
        return "Decoder error";
    case errc::action_not_found:
        return "Action not found error";
    case errc::property_not_found:
        return "Property not found error";
    case errc::property_value:
        return "Property value error";
    case errc::not_implemented:
        return "Not implemented error";
    case errc::http_unauthorized:
        return "HTTP unauthorized error";
    }
    return "Unknown error";
}

// A function-local static is built once, on the first call, with thread-safe initialisation, so
// every caller gets the same object.
const error_category& category() noexcept {
    static const error_category instance;
    return instance;
}

} // namespace om
