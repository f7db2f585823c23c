#pragma once

// Helpers of the tests that run inside the namespace LAN built by
// tests/fakes/netns/lan.sh ("run" or "links").

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace lan_support {

// True inside a namespace of lan.sh of the given mode ("lan" or "links").
// lan.sh has checked that the namespace holds only the LAN's addresses.
inline bool inside(const std::string& mode) {
    const char* value = std::getenv("OREMIND_LAN");
    return value != nullptr && mode == value;
}

inline std::string lan_sh() {
    const char* value = std::getenv("OREMIND_LAN_SH");
    return value != nullptr ? value : "";
}

// A counter of the "Icmp:" lines of /proc/net/snmp of this namespace.
inline long icmp_counter(const std::string& name) {
    std::ifstream snmp("/proc/net/snmp");
    std::vector<std::string> names;
    for (std::string line; std::getline(snmp, line);) {
        if (line.rfind("Icmp: ", 0) != 0) {
            continue;
        }
        std::istringstream fields(line.substr(6));
        if (names.empty()) {
            for (std::string field; fields >> field;) {
                names.push_back(field);
            }
            continue;
        }
        for (std::size_t i = 0; i < names.size(); ++i) {
            long value = 0;
            fields >> value;
            if (names[i] == name) {
                return value;
            }
        }
    }
    return -1;
}

} // namespace lan_support
