// The miner list of /v1/set_miners: whatever the body, a list is accepted
// whole or not at all, and an accepted list reads back the same after the
// web API has written it out.
#include "support/fuzz_support.hpp"
#include "web/data.hpp"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string body = fuzz::text_of(data, size);
    const auto miners = web::data::decode_miners(body);
    if (!miners) {
        return 0;
    }
    std::vector<web::data::miner_config_t> listed;
    for (const auto& miner : *miners) {
        FUZZ_CHECK(web::data::ipv4_pattern(miner.ip));
        listed.push_back(
            {miner.plugin, miner.ip, miner.port, miner.username, miner.password, std::nullopt});
    }
    const auto again = web::data::decode_miners(web::data::encode_miners(listed));
    FUZZ_CHECK(again && *again == *miners);
    return 0;
}
