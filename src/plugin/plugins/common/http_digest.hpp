#pragma once

#include <string>
#include <string_view>

namespace common::http {

// What the client reads of a WWW-Authenticate value.
struct challenge_t {
    std::string realm;
    std::string nonce;
};

// Realm and nonce of a challenge, read literally: after the first occurrence
// of the word (case-sensitive, anywhere in the value), the text between the
// next two double quotes. A missing word or quote gives "". No other
// parameter is read and the scheme is not checked, so a Basic challenge
// still yields its realm.
challenge_t parse_challenge(std::string_view www_authenticate);

// True when the user name may go into a header field: no control byte
// (0x00-0x1F, 0x7F), so it can neither end the field nor the request.
bool is_header_safe(std::string_view text);

// The content of a quoted string: a backslash before each '"' and '\'.
std::string quote_escape(std::string_view text);

// The Digest response without qop (RFC 2617's compatibility form):
// MD5(MD5(user:realm:password):nonce:MD5(method:target)) in lower-case hex.
// The raw user name goes into the hash; `method` and `target` are exactly as
// sent on the request line.
std::string digest_response(std::string_view username, std::string_view password,
                            std::string_view realm, std::string_view nonce, std::string_view method,
                            std::string_view target);

// The whole Authorization value: Digest username="…", realm="…", nonce="…",
// uri="…", response="…" with nothing else. The user name is quote-escaped;
// realm, nonce and target go in as they are.
std::string digest_authorization(std::string_view username, std::string_view password,
                                 std::string_view realm, std::string_view nonce,
                                 std::string_view method, std::string_view target);

} // namespace common::http
