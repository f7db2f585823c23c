#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// What every fuzz target shares: the input as text, and a check that stops
// the run with a readable line (libFuzzer then saves the input).
namespace fuzz {

inline std::string text_of(const std::uint8_t* data, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

[[noreturn]] void fail(const char* condition, const char* file, int line);

} // namespace fuzz

#define FUZZ_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            ::fuzz::fail(#condition, __FILE__, __LINE__);                                          \
        }                                                                                          \
    } while (false)
