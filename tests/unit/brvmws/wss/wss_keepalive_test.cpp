// Keep-alive once open: pings after half the idle time, a teardown when
// nothing at all arrives, and no leftover deadline of the connect steps.
#include "wss_fixture.hpp"

namespace wss_test {
namespace {

using ::testing::HasSubstr;

class wss_keepalive_test : public wss_fixture {};

// Idle time 2 s: a ping about 1 s after the last read, the teardown about 1 s
// later. Tolerances are wide; the order and the kind of end are what count.
TEST_F(wss_keepalive_test, a_silent_server_that_ignores_pings_is_torn_down) {
    start_server();
    server().command("set auto_pong off");
    const auto client = open_client(quick(5s, 2s, 2s));
    const auto opened = only_connection().opened;
    ASSERT_TRUE(delegate_->wait_for_disconnect(15s));
    ASSERT_TRUE(server().wait_until(all_closed(1)));

    const auto c = only_connection();
    ASSERT_FALSE(c.pings.empty());
    EXPECT_GT(c.pings.front().at - opened, 500ms);
    EXPECT_LT(c.pings.front().at - opened, 3s);
    ASSERT_TRUE(c.closed.has_value());
    EXPECT_GT(*c.closed - c.pings.front().at, 500ms);
    EXPECT_LT(*c.closed - opened, 8s);
    EXPECT_FALSE(c.close_received);
    EXPECT_THAT(log_text(), HasSubstr("[debug] Read error: "));
    EXPECT_EQ(delegate_->disconnects(), 1);
}

// Pongs count as life: a server that only answers pings keeps the connection
// for many idle times. The connect steps' 300 ms deadline must not linger
// either.
TEST_F(wss_keepalive_test, pongs_keep_a_quiet_connection_open) {
    start_server();
    const auto client = open_client(quick(5s, 2s, 1s));
    std::this_thread::sleep_for(3500ms);
    client->write("still here");
    ASSERT_TRUE(server().wait_until(messages_at_least(1)));
    server().command("text and you");
    ASSERT_TRUE(delegate_->wait_for_texts(1));

    const auto c = only_connection();
    EXPECT_TRUE(c.open);
    EXPECT_GE(c.pings.size(), 3u);
    EXPECT_EQ(delegate_->disconnects(), 0);
    client->close();
    EXPECT_TRUE(server().wait_until(all_closed(1)));
}

} // namespace
} // namespace wss_test
