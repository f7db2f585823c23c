#include "utils/network/icmp/echo.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace icmp = utils::icmp;

namespace {

using bytes = std::vector<std::uint8_t>;

// Host-order form of the source address that datagram writes into bytes 12 to 15; is_echo_reply is
// given it as the address that was pinged.
constexpr std::uint32_t pinged = 0x0A4D0002; // 10.77.0.2

// An IPv4 header (options zero-filled) from 10.77.0.2 to 10.77.0.1, followed
// by `payload`.
bytes datagram(std::uint8_t version_ihl, const bytes& payload, std::uint8_t protocol = 1) {
    // IHL counts 32-bit words, so the header length is the low nibble times four: 0x45 gives 20,
    // 0x46 gives 24 with four zero option bytes, and 0x4F gives 60.
    const std::size_t header = std::size_t{version_ihl & 0x0Fu} * 4;
    // Never shorter than the 20-byte fixed header, so the fields written below always exist; for
    // 0x44 the buffer is still 20 bytes while the IHL claims 16, and the payload starts at byte
    // 20.
    bytes out(std::max<std::size_t>(header, 20), 0);
    out[0] = version_ihl;
    // Bytes 8 and 9 are TTL and protocol; 1 is ICMP, and passing 17 makes the "not ICMP" case.
    out[8] = 64;
    out[9] = protocol;
    // Source then destination address, copied to bytes 12 to 19.
    const std::uint8_t source[] = {10, 77, 0, 2, 10, 77, 0, 1};
    std::copy(std::begin(source), std::end(source), out.begin() + 12);
    out.resize(std::max<std::size_t>(header, 20));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

const bytes echo_reply{0x00, 0x00, 0xFF, 0xFE, 0x00, 0x01, 0x00, 0x00};

// RFC 1071 sum: adds big-endian 16-bit words, folds carries back into the low 16 bits and
// complements; a trailing odd byte is not added, and the eight-byte request has none.
std::uint16_t internet_checksum(const bytes& data) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
        sum += (std::uint32_t{data[i]} << 8) | data[i + 1];
    }
    while (sum > 0xFFFF) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<std::uint16_t>(~sum);
}

} // namespace

TEST(icmp_echo, request_is_the_fixed_eight_bytes_with_a_valid_checksum) {
    const bytes request(icmp::echo_request.begin(), icmp::echo_request.end());
    EXPECT_EQ(request, (bytes{0x08, 0x00, 0xF7, 0xFE, 0x00, 0x01, 0x00, 0x00}));
    EXPECT_EQ(internet_checksum(request), 0); // a correct checksum sums to all ones
}

TEST(icmp_echo, reply_parser_table) {
    bytes with_data = echo_reply;
    with_data.insert(with_data.end(), 56, 0xAB);
    // A destination unreachable message that carries the IPv4 datagram of this program's own
    // request, the way a router sends one back.
    bytes type_3 = {0x03, 0x01, 0xFC, 0xFE, 0, 0, 0, 0};
    const bytes ipv4_of_request = datagram(0x45, {0x08, 0x00, 0xF7, 0xFE, 0x00, 0x01, 0x00, 0x00});
    type_3.insert(type_3.end(), ipv4_of_request.begin(), ipv4_of_request.end());
    // Queued before the socket was connected: a reply meant for another ping.
    bytes from_other = datagram(0x45, echo_reply);
    from_other[15] = 3;

    const struct {
        std::string name;
        bytes data;
        bool accepted;
    } cases[] = {
        {"echo reply", datagram(0x45, echo_reply), true},
        {"echo reply with data", datagram(0x45, with_data), true},
        {"IHL 6 with options", datagram(0x46, echo_reply), true},
        {"IHL 15", datagram(0x4F, echo_reply), true},
        {"other code, id, sequence",
         datagram(0x45, {0x00, 0x07, 0x12, 0x34, 0xAB, 0xCD, 0xEF, 0x01}), true},
        {"own echo request",
         datagram(0x45, bytes(icmp::echo_request.begin(), icmp::echo_request.end())), false},
        {"destination unreachable", datagram(0x45, type_3), false},
        {"IHL 4", datagram(0x44, echo_reply), false},
        {"IHL 0", datagram(0x40, echo_reply), false},
        {"version 6", datagram(0x65, echo_reply), false},
        {"not ICMP", datagram(0x45, echo_reply, 17), false},
        {"echo reply from another host", from_other, false},
        {"27 bytes", datagram(0x45, bytes(echo_reply.begin(), echo_reply.begin() + 7)), false},
        {"IHL 6, ICMP header cut",
         datagram(0x46, bytes(echo_reply.begin(), echo_reply.begin() + 7)), false},
        {"IPv4 header only", datagram(0x45, {}), false},
        {"one byte", bytes{0x45}, false},
        {"empty", bytes{}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(icmp::is_echo_reply(c.data, pinged), c.accepted) << c.name;
    }
    // 20 header bytes plus seven of the eight ICMP bytes: one byte short of a full echo header.
    EXPECT_EQ(datagram(0x45, bytes(echo_reply.begin(), echo_reply.begin() + 7)).size(), 27u);
}
