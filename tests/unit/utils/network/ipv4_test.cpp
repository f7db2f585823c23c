/*
 * Checks the host-order IPv4 helpers: dotted text output, prefix to mask and back, and the network
 * address found by masking.
 */
#include "utils/network/ipv4.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace net = utils::network;

TEST(ipv4_helpers, to_string_is_dotted_from_host_order) {
    // The most significant byte is printed first, so the host-order value reads left to right.
    EXPECT_EQ(net::to_string(0xC0A8010Au), "192.168.1.10");
    EXPECT_EQ(net::to_string(0u), "0.0.0.0");
    EXPECT_EQ(net::to_string(0xFFFFFFFFu), "255.255.255.255");
    EXPECT_EQ(net::to_string(0x0A000001u), "10.0.0.1");
}

TEST(ipv4_helpers, prefix_to_mask_table) {
    const struct {
        std::uint32_t prefix;
        std::uint32_t mask;
    } cases[] = {
        {0, 0xFFFFFFFFu}, // /0 acts as /32
        {1, 0x80000000u},  {8, 0xFF000000u},  {16, 0xFFFF0000u}, {24, 0xFFFFFF00u},
        {29, 0xFFFFFFF8u}, {30, 0xFFFFFFFCu}, {31, 0xFFFFFFFEu}, {32, 0xFFFFFFFFu},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(net::prefix_to_mask(c.prefix), c.mask) << "/" << c.prefix;
    }
}

// Shifting left until zero counts 32 minus the lowest set bit: for 0xFF00FF00 the lowest is bit 8,
// giving 24, and 0x00000001 needs all 32 shifts.
TEST(ipv4_helpers, mask_to_prefix_counts_shifts_until_zero) {
    const struct {
        std::uint32_t mask;
        std::uint32_t prefix;
    } cases[] = {
        {0u, 0},
        {0x80000000u, 1},
        {0xFF000000u, 8},
        {0xFFFFFF00u, 24},
        {0xFFFFFFFEu, 31},
        {0xFFFFFFFFu, 32},
        {0xFF00FF00u, 24}, // not contiguous: up to the lowest
                           // set bit
        {0x00000001u, 32},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(net::mask_to_prefix(c.mask), c.prefix) << std::hex << c.mask;
    }
    // The round trip starts at 1 because prefix 0 yields the /32 mask, which maps back to 32.
    for (std::uint32_t prefix = 1; prefix <= 32; ++prefix) {
        EXPECT_EQ(net::mask_to_prefix(net::prefix_to_mask(prefix)), prefix);
    }
}

TEST(ipv4_helpers, network_address_clears_the_host_bits) {
    EXPECT_EQ(net::network_address(0xC0A8010Au, 0xFFFFFF00u), 0xC0A80100u);
    EXPECT_EQ(net::network_address(0xC0A8010Au, 0xFFFFFFFFu), 0xC0A8010Au);
    EXPECT_EQ(net::network_address(0xC6336401u, 0xFFFFFFFCu), 0xC6336400u);
}
