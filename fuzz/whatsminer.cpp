// The Whatsminer reply decoders and its command envelope on any text: no
// crash, no sanitizer report, figures the plugin can use as they are, and
// what the envelope writes it reads back.
#include "plugin/plugins/microbt/microbt_whatsminer_cipher.hpp"
#include "plugin/plugins/microbt/microbt_whatsminer_decoder.hpp"
#include "support/fuzz_support.hpp"

#include <cmath>

namespace decoder = plugin::microbt::whatsminer::decoder;
namespace cipher = plugin::microbt::whatsminer::cipher;

namespace {

void check_decoders(const std::string& text) {
    decoder::decode_encrypted(text);
    decoder::decode_token(text);
    decoder::decode_version(text);
    decoder::decode_summary(text);
    if (const auto edevs = decoder::decode_edevs(text)) {
        for (const auto& edev : *edevs) {
            FUZZ_CHECK(std::isfinite(edev.hashrate));
        }
    }
    decoder::decode_pools(text);
    if (const auto info = decoder::decode_miner_info(text)) {
        FUZZ_CHECK(!(info->ip.empty() && info->proto.empty() && info->netmask.empty() &&
                     info->gateway.empty() && info->dns.empty() && info->hostname.empty() &&
                     info->mac.empty() && info->ledstat.empty()));
    }
}

std::string without_trailing_zeros(std::string text) {
    while (!text.empty() && text.back() == '\0') {
        text.pop_back();
    }
    return text;
}

void check_envelope(const std::string& text) {
    FUZZ_CHECK(cipher::base64_decode(cipher::base64_encode(text)) == text);
    cipher::base64_decode(text);

    // The token reply's texts as three lines: time, salt, newsalt. A fresh
    // cipher each time, so that an input found fails again on its own.
    cipher::Cipher envelope("admin");
    const auto first = text.find('\n');
    const auto second = first == std::string::npos ? first : text.find('\n', first + 1);
    if (second != std::string::npos) {
        if (envelope.derive(text.substr(0, first), text.substr(first + 1, second - first - 1),
                            text.substr(second + 1))) {
            FUZZ_CHECK(envelope.sign().size() == 22);
        }
    }
    envelope.decrypt(text);
    FUZZ_CHECK(envelope.decrypt(envelope.encrypt(text)) == without_trailing_zeros(text));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = fuzz::text_of(data, size);
    check_decoders(text);
    check_envelope(text);
    return 0;
}
