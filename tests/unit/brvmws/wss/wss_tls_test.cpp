// TLS of the remote link: TLS 1.2 only, the server name sent, and the
// server's certificate checked against the trust store and the host name.
#include "wss_fixture.hpp"

namespace wss_test {
namespace {

using ::testing::HasSubstr;

class wss_tls_test : public wss_fixture {};

// The fake accepts 1.2 and 1.3, so only the client's own ceiling gives 1.2.
// The certificate is checked against the host, not the address connected to.
TEST_F(wss_tls_test, speaks_tls_1_2_with_the_host_as_server_name) {
    start_server({"--tls", "any"});
    const auto client = make_client(quick(), "localhost", "127.0.0.1");
    ASSERT_EQ(connect(client), success());
    ASSERT_TRUE(server().wait_until(upgraded_count(1)));

    const auto c = only_connection();
    EXPECT_EQ(c.tls_version, "TLSv1.2");
    EXPECT_EQ(c.sni, "localhost");
    EXPECT_FALSE(c.compression.has_value());
    client->close();
}

// Every connection shares one client context: the first reads the trust store
// and later ones use what it read, so a store changed afterwards (here: gone)
// reaches no connection until the process starts again.
TEST_F(wss_tls_test, reads_the_trust_store_once_for_all_connections) {
    start_server();
    const auto first = make_client();
    ASSERT_EQ(connect(first), success());
    first->close();

    const std::string trusted = std::getenv("SSL_CERT_FILE");
    ASSERT_EQ(::setenv("SSL_CERT_FILE", "/nonexistent/oremind-ca.pem", 1), 0);
    const auto second = make_client();
    const auto result = connect(second);
    ::setenv("SSL_CERT_FILE", trusted.c_str(), 1);
    EXPECT_EQ(result, success());
    second->close();
}

struct untrusted_case_t {
    const char* name;
    std::vector<std::string> options;
};

void PrintTo(const untrusted_case_t& value, std::ostream* out) {
    *out << value.name;
}

class wss_untrusted_test : public wss_fixture,
                           public ::testing::WithParamInterface<untrusted_case_t> {};

TEST_P(wss_untrusted_test, fails_the_handshake_before_any_upgrade) {
    start_server(GetParam().options);
    const auto client = make_client();
    EXPECT_EQ(connect(client), generic_error());
    ASSERT_TRUE(server().wait_until(all_closed(1)));

    const auto c = only_connection();
    EXPECT_TRUE(c.tls_error.has_value());
    EXPECT_FALSE(c.request_head.has_value());
    EXPECT_FALSE(c.upgraded);
    EXPECT_THAT(log_text(), HasSubstr("[debug] SSL handshake error: "));
    EXPECT_EQ(delegate_->disconnects(), 0);
}

INSTANTIATE_TEST_SUITE_P(servers, wss_untrusted_test,
                         ::testing::Values(untrusted_case_t{"second_ca", {"--cert", "second_ca"}},
                                           untrusted_case_t{"wrong_name", {"--cert", "wrong_name"}},
                                           untrusted_case_t{"tls_1_3_only", {"--tls", "1.3"}}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace wss_test
