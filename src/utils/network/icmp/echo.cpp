/*
 * Recognises an ICMP echo reply from a given IPv4 source by checking the header fields of a
 * raw-socket datagram and the ICMP type byte.
 */
#include "utils/network/icmp/echo.hpp"

#include <cstddef>

namespace utils::icmp {

namespace {

constexpr std::uint8_t ip_version_4 = 4;
constexpr std::size_t min_header_words = 5;
constexpr std::size_t protocol_offset = 9;
constexpr std::size_t source_offset = 12;
constexpr std::uint8_t protocol_icmp = 1;
constexpr std::size_t icmp_header_size = 8;
constexpr std::uint8_t type_echo_reply = 0;

} // namespace

bool is_echo_reply(std::span<const std::uint8_t> datagram, std::uint32_t source) noexcept {
    if (datagram.empty() || (datagram[0] >> 4) != ip_version_4) {
        return false;
    }
    // The low nibble counts 32-bit words: 5 gives 20 bytes, 15 gives 60.
    const std::size_t header_size = std::size_t{datagram[0] & 0x0Fu} * 4;
    if (header_size < min_header_words * 4 || datagram.size() < header_size + icmp_header_size) {
        return false;
    }
    const std::uint32_t from = (std::uint32_t{datagram[source_offset]} << 24) |
                               (std::uint32_t{datagram[source_offset + 1]} << 16) |
                               (std::uint32_t{datagram[source_offset + 2]} << 8) |
                               datagram[source_offset + 3];
    // The ICMP type is the first byte after the IPv4 header, options included.
    return datagram[protocol_offset] == protocol_icmp && from == source &&
           datagram[header_size] == type_echo_reply;
}

} // namespace utils::icmp
