// The Avalon reply decoders on any text: no crash, no sanitizer report,
// every figure they hand on is one the plugin can use as it is, and every
// text one the remote server can take (UTF-8).
#include "data/text/utf8.hpp"
#include "plugin/plugins/canaan/canaan_avalon_decoder.hpp"
#include "support/fuzz_support.hpp"

#include <cmath>

namespace decoder = plugin::canaan::avalon::decoder;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = fuzz::text_of(data, size);
    if (const auto product = decoder::decode_product(text)) {
        FUZZ_CHECK(data::text::is_utf8(*product));
    }
    if (const auto stats = decoder::decode_stats(text)) {
        FUZZ_CHECK(std::isfinite(stats->hashrate));
        FUZZ_CHECK(stats->board_count >= 0);
    }
    if (const auto pools = decoder::decode_pools(text)) {
        for (const auto& pool : *pools) {
            FUZZ_CHECK(pool.active && !pool.user.empty());
            FUZZ_CHECK(data::text::is_utf8(pool.user));
        }
    }
    decoder::decode_led(text);
    decoder::decode_command_status(text);
    FUZZ_CHECK(decoder::decode_restart_status(text).has_value());
    return 0;
}
