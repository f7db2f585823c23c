// How a connection ends: by its owner in every state, or by the server, and
// the single disconnect report.
#include "wss_fixture.hpp"

namespace wss_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class wss_close_test : public wss_fixture {};

TEST_F(wss_close_test, close_sends_normal_closure_and_ends_the_connection_unreported) {
    start_server();
    const auto client = open_client();
    client->close();
    ASSERT_TRUE(server().wait_until(all_closed(1)));
    EXPECT_EQ(server().open_count(), 0u);

    const auto c = only_connection();
    ASSERT_EQ(c.close_frames.size(), 1u);
    EXPECT_EQ(c.close_frames[0].payload, "\x03\xe8");
    EXPECT_TRUE(c.close_received);

    // A closed client neither writes nor connects again.
    client->write("after");
    EXPECT_EQ(connect(client), generic_error());
    EXPECT_TRUE(only_connection().messages.empty());
    EXPECT_EQ(server().connections().size(), 1u);
    EXPECT_THAT(log_text(), HasSubstr("[debug] Not connected error"));
    EXPECT_EQ(delegate_->disconnects(), 0);
}

// The owner's reference is all that is left; close must still end the
// connection and free the object.
TEST_F(wss_close_test, a_closed_client_that_was_dropped_goes_away) {
    start_server();
    auto client = open_client();
    const std::weak_ptr<brvmws::ws_client> watch = client;
    client->close();
    client.reset();
    ASSERT_TRUE(server().wait_until(all_closed(1)));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!watch.expired() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(watch.expired());
}

// A server that never answers the close frame: the closing handshake's
// deadline ends the connection.
TEST_F(wss_close_test, close_without_an_answer_ends_at_the_handshake_deadline) {
    start_server();
    const auto client = open_client(quick(5s, 500ms));
    server().command("set auto_close off");
    const auto begin = std::chrono::steady_clock::now();
    client->close();
    ASSERT_TRUE(server().wait_until(all_closed(1)));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
    const auto c = only_connection();
    EXPECT_EQ(c.close_frames.size(), 1u);
    EXPECT_FALSE(c.sent_close);
    EXPECT_EQ(delegate_->disconnects(), 0);
}

struct close_during_t {
    const char* name;
    std::vector<std::string> options;
    const char* logged;
};

void PrintTo(const close_during_t& value, std::ostream* out) {
    *out << value.name;
}

class wss_close_during_test : public wss_fixture,
                              public ::testing::WithParamInterface<close_during_t> {};

// During an attempt the socket is closed instead of sending a close frame: the
// step in flight fails with its own line, the callback gets code 1, nothing
// is reported, and no connection opens afterwards.
TEST_P(wss_close_during_test, ends_the_attempt_at_the_socket) {
    start_server(GetParam().options);
    const auto client = make_client();
    const auto outcome = start_connect(client);
    // The client has sent its ClientHello, or its upgrade request: it waits in
    // that step.
    ASSERT_TRUE(server().wait_until([](const brvm_connections_t& all) {
        return !all.empty() &&
               (all.back().stalled_bytes > 0 || all.back().request_head.has_value());
    }));
    client->close();
    EXPECT_EQ(outcome->wait(), generic_error());
    ASSERT_TRUE(server().wait_until(all_closed(1)));
    const auto c = only_connection();
    EXPECT_FALSE(c.upgraded);
    EXPECT_TRUE(c.close_frames.empty());
    EXPECT_TRUE(c.frames.empty());

    const auto log = log_text();
    EXPECT_THAT(log, HasSubstr(GetParam().logged));
    EXPECT_EQ(outcome->calls(), 1u);
    EXPECT_EQ(delegate_->disconnects(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    states, wss_close_during_test,
    ::testing::Values(
        close_during_t{"tls", {"--tls", "stall"}, "[debug] SSL handshake error: "},
        close_during_t{"upgrade", {"--upgrade", "stall"}, "[debug] Websocket handshake error: "}),
    [](const auto& info) { return std::string(info.param.name); });

// A close right behind connect meets the name lookup (or the TCP connect):
// the attempt fails and the server never sees an upgrade.
TEST_F(wss_close_test, close_right_after_connect_opens_nothing) {
    start_server();
    const auto client = make_client();
    const auto outcome = start_connect(client);
    client->close();
    EXPECT_EQ(outcome->wait(), generic_error());
    std::this_thread::sleep_for(200ms);
    for (const auto& c : server().connections()) {
        EXPECT_FALSE(c.upgraded);
    }
    EXPECT_THAT(log_text(), Not(HasSubstr("Connection active")));
    EXPECT_EQ(delegate_->disconnects(), 0);
}

// The server's close is answered with a close frame, and the end reported once.
TEST_F(wss_close_test, server_close_is_echoed_and_reported_once) {
    start_server();
    const auto client = open_client();
    server().command("close 1000");
    ASSERT_TRUE(delegate_->wait_for_disconnect());
    ASSERT_TRUE(server().wait_until(all_closed(1)));
    const auto c = only_connection();
    ASSERT_EQ(c.close_frames.size(), 1u);
    EXPECT_EQ(c.close_frames[0].payload, "\x03\xe8");
    EXPECT_EQ(c.end, "server_close");
    std::this_thread::sleep_for(200ms);
    EXPECT_THAT(log_text(), HasSubstr("[debug] Read error: "));
    EXPECT_EQ(delegate_->disconnects(), 1);
}

// Reads and writes in flight both fail when the server goes away; their
// teardowns fold into one report.
TEST_F(wss_close_test, a_dropped_connection_is_reported_once) {
    start_server();
    const auto client = open_client();
    for (int i = 0; i < 200; ++i) {
        client->write(std::string(2000, 'z'));
    }
    server().command("drop");
    ASSERT_TRUE(delegate_->wait_for_disconnect());
    client->write("after");
    client->close();
    std::this_thread::sleep_for(300ms);
    EXPECT_THAT(log_text(), HasSubstr("[debug] Read error: "));
    EXPECT_EQ(delegate_->disconnects(), 1);
}

} // namespace
} // namespace wss_test
