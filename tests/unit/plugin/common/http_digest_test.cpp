/*
 * Pins down the HTTP Digest helpers: digest_response against precomputed hashes, the exact text
 * digest_authorization builds, how parse_challenge picks realm and nonce out of a challenge
 * header, which names is_header_safe lets through, and whether the fake HTTP server's checker
 * agrees with the client. No case uses qop, so each response is built from user, password, realm,
 * nonce, method and target alone.
 */
#include "plugin/plugins/common/http_digest.hpp"

#include "fakes/fake_http_server.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;
using common::http::digest_authorization;
using common::http::parse_challenge;

// One golden vector: the six inputs of a response and the lower-case hex digest they must give.
struct digest_case_t {
    std::string username;
    std::string password;
    std::string realm;
    std::string nonce;
    std::string method;
    std::string target;
    std::string response;
};

// Checked with python's hashlib and `openssl md5`.
const digest_case_t digest_cases[] = {
    {"root", "root", "fake-realm", "n0nce1", "GET", "/cgi-bin/get_blink_status.cgi",
     "cfa77d26dcc7f8c34fc5963b05081927"},
    {"root", "root", "fake-realm", "n0nce1", "POST", "/cgi-bin/blink.cgi",
     "8fac93080525937c0130e4e619c7dc97"},
    {"root", "root", "fake-realm", "n0nce1", "GET", "/cgi-bin/reboot.cgi",
     "a97150e125c52a646daa38492947e8da"},
    // RFC 2617's example, computed without qop.
    {"Mufasa", "CircleOfLife", "testrealm@host.com", "dcd98b7102dd2f0e8b11d0f600bfb0c093", "GET",
     "/dir/index.html", "1949323746fe6a43ef61f9606e7febea"},
    // HA1 takes the raw name; only the quoted form is escaped.
    {"ro\"ot\\", "root", "fake-realm", "n0nce1", "GET", "/cgi-bin/get_blink_status.cgi",
     "5e98399196cbb6270e4119e6e1638337"},
};

TEST(digest_test, response_golden_vectors) {
    for (const auto& c : digest_cases) {
        EXPECT_EQ(common::http::digest_response(c.username, c.password, c.realm, c.nonce, c.method,
                                                c.target),
                  c.response)
            << c.username << ' ' << c.method << ' ' << c.target;
    }
}

TEST(digest_test, authorization_value_is_exactly_five_parameters) {
    EXPECT_EQ(
        digest_authorization("root", "root", "fake-realm", "n0nce1", "GET",
                             "/cgi-bin/get_blink_status.cgi"),
        R"(Digest username="root", realm="fake-realm", nonce="n0nce1", )"
        R"(uri="/cgi-bin/get_blink_status.cgi", response="cfa77d26dcc7f8c34fc5963b05081927")");
    // The quote and backslash in the name are escaped with a backslash inside username="...", yet
    // the response is still the one computed from the raw name, as the golden table shows.
    EXPECT_EQ(
        digest_authorization("ro\"ot\\", "root", "fake-realm", "n0nce1", "GET",
                             "/cgi-bin/get_blink_status.cgi"),
        R"(Digest username="ro\"ot\\", realm="fake-realm", nonce="n0nce1", )"
        R"(uri="/cgi-bin/get_blink_status.cgi", response="5e98399196cbb6270e4119e6e1638337")");
}

// parse_challenge finds the word realm or nonce anywhere in the header and takes the text between
// the next two double quotes; the rows show where that rule leads. An opaque value containing
// realm yields ", realm=", an unquoted realm borrows the nonce's quotes, and a single quote, an
// empty header or a missing nonce give empty strings.
TEST(digest_test, realm_and_nonce_follow_the_literal_rule) {
    struct case_t {
        std::string value;
        std::string realm;
        std::string nonce;
    };
    const case_t cases[] = {
        {R"(Digest realm="fake-realm", nonce="n0nce1", qop="auth")", "fake-realm", "n0nce1"},
        {R"(Digest nonce="abc", realm="r")", "r", "abc"},
        {R"(Basic realm="x")", "x", ""},
        // The word anywhere, the next two quotes, case-sensitive.
        {R"(Digest Realm="a", realm="b", nonce="n")", "b", "n"},
        {R"(Digest opaque="realm-ish", realm="r", nonce="n")", ", realm=", "n"},
        {R"(Digest realm=r, nonce="n")", "n", "n"},
        {R"(Digest realm="open)", "", ""},
        {R"(Digest realm="", nonce="")", "", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        const auto challenge = parse_challenge(c.value);
        EXPECT_EQ(challenge.realm, c.realm) << c.value;
        EXPECT_EQ(challenge.nonce, c.nonce) << c.value;
    }
}

// Quotes, backslashes, spaces, UTF-8 and the empty name pass; CR, LF, NUL, tab, other bytes below
// 0x20 and 0x7f are each refused.
TEST(digest_test, header_safe_names_have_no_control_byte) {
    for (const auto& name : {"root"s, ""s, "ro\"ot\\"s, "user name"s, "\xc3\xa9t\xc3\xa9"s}) {
        EXPECT_TRUE(common::http::is_header_safe(name)) << name;
    }
    for (const auto& name :
         {"root\r\nX-Injected: 1"s, "a\nb"s, "a\0b"s, "\x1f"s, "a\x7f"s, "tab\t"s}) {
        EXPECT_FALSE(common::http::is_header_safe(name));
    }
}

// The fake undoes the quoting the way a server would and accepts what the
// client builds, odd names included.
TEST(digest_test, fake_server_accepts_the_clients_authorization) {
    // For each name the value must pass the fake's check for the same method, target and
    // credentials, and fail once the method or the password differs, so the check cannot be one
    // that accepts anything.
    for (const auto& name : {"root"s, "ro\"ot\\"s, "a\\\"b"s}) {
        const fakes::http_credentials_t credentials{name, "pw"};
        const fakes::http_challenge_t challenge;
        const auto value = digest_authorization(name, "pw", challenge.realm, challenge.nonce,
                                                "POST", "/cgi-bin/blink.cgi");
        EXPECT_TRUE(fakes::digest_authorization_valid(value, "POST", "/cgi-bin/blink.cgi",
                                                      credentials, challenge))
            << value;
        EXPECT_FALSE(fakes::digest_authorization_valid(value, "GET", "/cgi-bin/blink.cgi",
                                                       credentials, challenge));
        EXPECT_FALSE(fakes::digest_authorization_valid(value, "POST", "/cgi-bin/blink.cgi",
                                                       {name, "other"}, challenge));
    }
}

} // namespace
