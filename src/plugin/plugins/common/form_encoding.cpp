/*
 * Percent-encodes a value byte by byte for a form body: each unreserved byte is copied as it is,
 * and every other byte becomes a percent sign and two upper-case hex digits.
 */
#include "plugin/plugins/common/form_encoding.hpp"

namespace common::http {
namespace {

bool is_unreserved(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

} // namespace

std::string form_encode(std::string_view value) {
    constexpr std::string_view hex = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(value.size());
    for (const char c : value) {
        if (is_unreserved(c)) {
            encoded += c;
            continue;
        }
        // Unsigned, so a byte at or above 0x80 splits into its true nibbles: 0xE9 gives "%E9".
        const auto byte = static_cast<unsigned char>(c);
        encoded += '%';
        encoded += hex[byte >> 4];
        encoded += hex[byte & 0x0f];
    }
    return encoded;
}

} // namespace common::http
