/*
 * Turns the numeric severity and composition codes of the logging settings into their lowercase
 * names, throwing std::out_of_range for any code that has no name.
 */
#include "brv/log/settings.hpp"

#include <stdexcept>

namespace brv::log {

std::string to_string(severity::value_type value) {
    switch (value) {
    case severity::debug:
        return "debug";
    case severity::info:
        return "info";
    case severity::error:
        return "error";
    case severity::fatal:
        return "fatal";
    default:
        // A severity is a uint8_t, so any value from 4 to 255 ends here.
        throw std::out_of_range("severity value out of range");
    }
}

std::string to_string(composition value) {
    switch (value) {
    case composition_none:
        return "none";
    case composition_brief:
        return "brief";
    case composition_verbose:
        return "verbose";
    case composition_google_cloud:
        return "google_cloud";
    // Negative codes also end here, since a composition is a signed int32.
    default:
        throw std::out_of_range("composition value out of range");
    }
}

} // namespace brv::log
