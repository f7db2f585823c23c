// The Avalon reply decoders on any text: no crash, no sanitizer report, and
// every figure they hand on is one the plugin can use as it is.
#include "plugin/plugins/canaan/canaan_avalon_decoder.hpp"
#include "support/fuzz_support.hpp"

#include <cmath>

namespace decoder = plugin::canaan::avalon::decoder;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = fuzz::text_of(data, size);
    decoder::decode_product(text);
    if (const auto stats = decoder::decode_stats(text)) {
        FUZZ_CHECK(std::isfinite(stats->hashrate));
        FUZZ_CHECK(stats->board_count >= 0);
    }
    if (const auto pools = decoder::decode_pools(text)) {
        for (const auto& pool : *pools) {
            FUZZ_CHECK(pool.active && !pool.user.empty());
        }
    }
    decoder::decode_led(text);
    decoder::decode_command_status(text);
    return 0;
}
