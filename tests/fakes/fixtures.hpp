#pragma once

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace fakes {

// The text of a canned reply under tests/fixtures, e.g. "microbt/pools.json",
// without the line end that ends the file. Throws `std::runtime_error` when
// it cannot be read.
inline std::string read_fixture(const std::string& name) {
    const std::string path = std::string(OREMIND_FIXTURES_DIR) + "/" + name;
    std::ifstream file{path, std::ios::binary};
    if (!file) {
        throw std::runtime_error("cannot read " + path);
    }
    std::string text{std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

} // namespace fakes
