/*
 * Table tests for web::names_this_machine, which judges whether a Host header value names this
 * machine, given the machine's name. The cases accept dotted-decimal IPv4 and bracketed IPv6
 * literals, loopback or not, localhost, and the machine name with or without a .local suffix, each
 * optionally followed by a port of digits. Names match whole and case-insensitively, with at most
 * one trailing dot. The second test shows that an empty machine name leaves only addresses and
 * localhost.
 */
#include "web/host_check.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

TEST(host_check, only_addresses_localhost_and_the_machine_name_are_this_machine) {
    const std::string machine = "Rig-Box";
    const std::vector<std::pair<std::string, bool>> cases{
        // Address literals, with or without a port.
        {"10.77.0.1", true},
        {"10.77.0.1:8080", true},
        {"127.0.0.1:", true},
        {"[::1]", true},
        {"[::1]:8080", true},
        {"[fe80::1]:80", true},
        {"[::ffff:10.77.0.1]", true},
        // Names, case-insensitive, one trailing dot allowed.
        {"localhost", true},
        {"LOCALHOST:8080", true},
        {"localhost.:8080", true},
        {"rig-box", true},
        {"RIG-BOX:8080", true},
        {"rig-box.local", true},
        {"Rig-Box.Local.:8080", true},
        // Foreign names, compared as a whole.
        {"evil.example:8080", false},
        {"localhost.evil.example", false},
        {"evil.localhost", false},
        {"localhostx", false},
        {"rig-box.evil.example", false},
        {"rig-box.local.evil.example", false},
        {"rig-boxx", false},
        {"rig", false},
        {"localhost..", false},
        {".", false},
        // Malformed: no name, no port, no brackets, no IPv4 in other notations.
        {"", false},
        {":8080", false},
        {"localhost:80a", false},
        {"localhost:8080:80", false},
        {"::1", false},
        {"::1:8080", false},
        {"[::1", false},
        {"[]:8080", false},
        {"[::1]8080", false},
        {"[10.77.0.1]", false},
        {"[evil.example]", false},
        {"10.77.0.1.", false},
        {"10.77.1", false},
        {"0x0a.77.0.1", false},
        {"10.77.0.256", false},
        {"10.77.0.1 ", false},
    };
    for (const auto& [host, local] : cases) {
        // The host is quoted in the failure message, so an empty value or a trailing blank, as in
        // the last case, stays visible.
        EXPECT_EQ(web::names_this_machine(host, machine), local) << '"' << host << '"';
    }
}

TEST(host_check, without_a_machine_name_only_addresses_and_localhost_pass) {
    EXPECT_TRUE(web::names_this_machine("localhost", ""));
    EXPECT_TRUE(web::names_this_machine("10.77.0.1:8080", ""));
    // A bare .local suffix must not match when the machine name is empty.
    EXPECT_FALSE(web::names_this_machine(".local", ""));
    EXPECT_FALSE(web::names_this_machine("rig-box", ""));
}

} // namespace
