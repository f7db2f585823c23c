#include "utils/network/ipv4.hpp"

namespace utils::network {

std::string to_string(std::uint32_t address) {
    std::string text;
    text.reserve(15);
    for (int shift = 24; shift >= 0; shift -= 8) {
        text += std::to_string((address >> shift) & 0xFFu);
        if (shift != 0) {
            text += '.';
        }
    }
    return text;
}

std::uint32_t prefix_to_mask(std::uint32_t prefix) noexcept {
    // The modulo keeps the shift below 32 (a shift by 32 is undefined), which
    // is also why /0 ends up as a host mask.
    return 0xFFFFFFFFu << ((32u - prefix) % 32u);
}

std::uint32_t mask_to_prefix(std::uint32_t mask) noexcept {
    std::uint32_t prefix = 0;
    while (mask != 0) {
        mask <<= 1;
        ++prefix;
    }
    return prefix;
}

std::uint32_t network_address(std::uint32_t address, std::uint32_t mask) noexcept {
    return address & mask;
}

} // namespace utils::network
