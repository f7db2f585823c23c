// The Digest challenge parser on any WWW-Authenticate value, and the
// Authorization it leads to: realm and nonce never carry a quote, and a user
// name that passes the header check can end neither the field nor the
// request.
#include "plugin/plugins/common/http_digest.hpp"
#include "support/fuzz_support.hpp"

#include <algorithm>

namespace http = common::http;

namespace {

bool has_control(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = fuzz::text_of(data, size);
    const auto challenge = http::parse_challenge(text);
    FUZZ_CHECK(challenge.realm.find('"') == std::string::npos);
    FUZZ_CHECK(challenge.nonce.find('"') == std::string::npos);

    // The same input also stands for a user name.
    if (http::is_header_safe(text)) {
        FUZZ_CHECK(!has_control(text));
        const auto authorization = http::digest_authorization(
            text, "password", challenge.realm, challenge.nonce, "GET", "/cgi-bin/x.cgi");
        FUZZ_CHECK(authorization.rfind("Digest username=\"", 0) == 0);
        FUZZ_CHECK(http::digest_response(text, "password", challenge.realm, challenge.nonce, "GET",
                                         "/cgi-bin/x.cgi")
                       .size() == 32);
    }
    return 0;
}
