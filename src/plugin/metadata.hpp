#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plugin {

// Static descriptor of a plugin type.
struct metadata_t {
    std::string type; // registry key, configuration value and web API value
    std::vector<std::string> algorithms;
    std::vector<std::string> models;
    std::uint16_t default_port = 0;
};

} // namespace plugin
