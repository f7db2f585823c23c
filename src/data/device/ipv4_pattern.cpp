#include "data/device/ipv4_pattern.hpp"

#include <cstddef>

namespace data::device {

bool matches_ipv4_pattern(std::string_view text) noexcept {
    std::size_t groups = 0;
    std::size_t digits = 0;
    for (const char c : text) {
        if (c >= '0' && c <= '9') {
            if (++digits > 3) {
                return false;
            }
        } else if (c == '.') {
            // A dot must close a non-empty group, and only three dots are allowed.
            if (digits == 0 || ++groups > 3) {
                return false;
            }
            digits = 0;
        } else {
            return false;
        }
    }
    return groups == 3 && digits > 0;
}

} // namespace data::device
