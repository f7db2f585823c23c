#pragma once

#include "build_config.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace test_support {

// The text of a file under tests/fixtures/ (a canned miner reply, or the
// record a plugin must derive from them), with every "<POOL>" replaced by
// `pool_domain`. Throws when the file cannot be read: a missing fixture is a
// broken test, not a failed assertion.
inline std::string fixture(std::string_view path, std::string_view pool_domain) {
    const std::string full = std::string(OREMIND_FIXTURES_DIR) + "/" + std::string(path);
    std::ifstream file(full, std::ios::binary);
    if (!file) {
        throw std::runtime_error("cannot read the fixture " + full);
    }
    std::ostringstream text;
    text << file.rdbuf();
    std::string result = text.str();
    constexpr std::string_view placeholder = "<POOL>";
    for (auto at = result.find(placeholder); at != std::string::npos;
         at = result.find(placeholder, at + pool_domain.size())) {
        result.replace(at, placeholder.size(), pool_domain);
    }
    return result;
}

// The same with the build's pool domain.
inline std::string fixture(std::string_view path) {
    return fixture(path, om::build::pool_domain);
}

} // namespace test_support
