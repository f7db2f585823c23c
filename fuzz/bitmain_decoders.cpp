// The Antminer reply decoders on any text: no crash, no sanitizer report,
// every figure they hand on is one the plugin can use as it is, and every
// text one the remote server can take (UTF-8).
#include "data/text/utf8.hpp"
#include "plugin/plugins/bitmain/bitmain_antminer_s_decoder.hpp"
#include "support/fuzz_support.hpp"

#include <algorithm>
#include <cmath>

namespace decoder = plugin::bitmain::antminer_s::decoder;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = fuzz::text_of(data, size);
    if (const auto version = decoder::decode_version(text)) {
        FUZZ_CHECK(version->miner.find("Mara") == std::string::npos);
        FUZZ_CHECK(data::text::is_utf8(version->miner) && data::text::is_utf8(version->type));
    }
    if (const auto stats = decoder::decode_stats(text)) {
        for (const auto fan : stats->fans) {
            FUZZ_CHECK(fan >= 1);
        }
        for (const auto& chain : stats->chains) {
            FUZZ_CHECK(std::isfinite(chain.rate));
            FUZZ_CHECK(!chain.index.empty() &&
                       std::all_of(chain.index.begin(), chain.index.end(),
                                   [](char c) { return c >= '0' && c <= '9'; }));
        }
        FUZZ_CHECK(std::is_sorted(stats->chains.begin(), stats->chains.end(),
                                  [](const auto& a, const auto& b) { return a.index < b.index; }));
    }
    if (const auto pools = decoder::decode_pools(text)) {
        for (const auto& pool : *pools) {
            FUZZ_CHECK(pool.active && !pool.user.empty());
            FUZZ_CHECK(data::text::is_utf8(pool.user));
        }
    }
    decoder::decode_blink(text);
    return 0;
}
