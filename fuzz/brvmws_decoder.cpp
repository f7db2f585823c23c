// The remote-message decoder on any text: a message or the decoder error,
// never anything else; an "executed" message, the one kind both sides write,
// survives the round trip through the encoder.
#include "brvmws/decoder.hpp"
#include "brvmws/encoder.hpp"
#include "om_error.hpp"
#include "support/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = fuzz::text_of(data, size);
    boost::system::error_code ec;
    const auto decoded = brvmws::decode(text, ec);
    FUZZ_CHECK(!ec || ec == om::make_error_code(om::errc::decoder));
    if (ec || decoded.index() != brvmws::message_index<brvmws::executed>) {
        return 0;
    }
    const std::string encoded = brvmws::encode(decoded, ec);
    FUZZ_CHECK(!ec);
    const auto again = brvmws::decode(encoded, ec);
    FUZZ_CHECK(!ec);
    FUZZ_CHECK(again == decoded);
    return 0;
}
