// The MARA firmware's REST reply decoders on any text: no crash, no sanitizer
// report, and every figure they hand on is one the plugin can use as it is.
#include "plugin/plugins/mara/mara_brivane_fw_decoder.hpp"
#include "support/fuzz_support.hpp"

#include <cmath>

namespace decoder = plugin::mara::brivane_fw::decoder;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = fuzz::text_of(data, size);
    decoder::decode_brief(text);
    decoder::decode_overview(text);
    if (const auto boards = decoder::decode_hashboards(text)) {
        for (const auto& board : *boards) {
            FUZZ_CHECK(std::isfinite(board.hashrate_average));
            FUZZ_CHECK(std::isfinite(board.power_consumption_estimated));
        }
    }
    decoder::decode_pools(text);
    if (const auto fans = decoder::decode_fans(text)) {
        for (const auto& fan : *fans) {
            FUZZ_CHECK(fan.current_speed >= 0);
        }
    }
    decoder::decode_blinking(text);
    return 0;
}
