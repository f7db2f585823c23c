// The shared POOLS decoder on any parsed document.
#include "plugin/plugins/common/pools_decoder.hpp"
#include "support/fuzz_support.hpp"

#include <rapidjson/document.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    rapidjson::Document document;
    document.Parse(reinterpret_cast<const char*>(data), size);
    // Malformed JSON is dropped, so only parsed documents reach the decoder.
    if (document.HasParseError()) {
        return 0;
    }
    // Every pool the decoder hands on must be active and must carry a non-empty user name.
    if (const auto pools = common::pools::decode(document)) {
        for (const auto& pool : *pools) {
            FUZZ_CHECK(pool.active && !pool.user.empty());
        }
    }
    return 0;
}
