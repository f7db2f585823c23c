/*
 * Builds the HTTP Digest Authorization value that answers a 401 challenge. parse_challenge takes
 * the realm and nonce out of the WWW-Authenticate text, digest_response hashes them with the
 * credentials and the request line, and digest_authorization wraps the result in the header text.
 * is_header_safe and quote_escape vet and escape the user name, the only value that is escaped.
 */
#include "plugin/plugins/common/http_digest.hpp"

#include "utils/md5_crypt.hpp"

namespace common::http {

namespace {

// Only the first occurrence of the word counts, even inside another parameter's text. For
// realm="a", nonce="b" and the word nonce, the quote search starts after it and yields b. A
// missing word or quote gives an empty string.
std::string quoted_after(std::string_view text, std::string_view word) {
    const auto at = text.find(word);
    if (at == std::string_view::npos) {
        return {};
    }
    const auto open = text.find('"', at + word.size());
    if (open == std::string_view::npos) {
        return {};
    }
    const auto close = text.find('"', open + 1);
    if (close == std::string_view::npos) {
        return {};
    }
    return std::string{text.substr(open + 1, close - open - 1)};
}

std::string joined(std::string_view a, std::string_view b, std::string_view c) {
    std::string text;
    text.reserve(a.size() + b.size() + c.size() + 2);
    text.append(a).append(":").append(b).append(":").append(c);
    return text;
}

} // namespace

challenge_t parse_challenge(std::string_view www_authenticate) {
    return {quoted_after(www_authenticate, "realm"), quoted_after(www_authenticate, "nonce")};
}

bool is_header_safe(std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            return false;
        }
    }
    return true;
}

std::string quote_escape(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            escaped += '\\';
        }
        escaped += c;
    }
    return escaped;
}

std::string digest_response(std::string_view username, std::string_view password,
                            std::string_view realm, std::string_view nonce, std::string_view method,
                            std::string_view target) {
    // Each digest goes into the next one as its hex text: the user:realm:password hash and the
    // method:target hash frame the nonce.
    const auto ha1 = utils::md5_hex(joined(username, realm, password));
    std::string a2;
    a2.append(method).append(":").append(target);
    const auto ha2 = utils::md5_hex(a2);
    return utils::md5_hex(joined(ha1, nonce, ha2));
}

std::string digest_authorization(std::string_view username, std::string_view password,
                                 std::string_view realm, std::string_view nonce,
                                 std::string_view method, std::string_view target) {
    std::string value;
    // The escaped name goes into the header, while digest_response gets the raw one.
    value.append("Digest username=\"")
        .append(quote_escape(username))
        .append("\", realm=\"")
        .append(realm)
        .append("\", nonce=\"")
        .append(nonce)
        .append("\", uri=\"")
        .append(target)
        .append("\", response=\"")
        .append(digest_response(username, password, realm, nonce, method, target))
        .append("\"");
    return value;
}

} // namespace common::http
