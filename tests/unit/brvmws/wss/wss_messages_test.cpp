// Texts both ways on an open connection, and what ends it from the data path.
#include "wss_fixture.hpp"

namespace wss_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class wss_messages_test : public wss_fixture {};

// Writes queued while one is in flight go out whole and in order; a text over
// 4 KiB is split into frames that the server joins. Every frame is masked
// with clear RSV bits (the fake records any that is not).
TEST_F(wss_messages_test, texts_go_out_in_order_as_masked_text_messages) {
    start_server();
    const auto client = open_client();
    const std::string big(10000, 'x');
    client->write("first");
    client->write(big);
    client->write("{\"method\":\"miner.state\",\"t\":\"\xC2\xB0\x43\"}");
    ASSERT_TRUE(server().wait_until(messages_at_least(3)));

    const auto c = only_connection();
    ASSERT_EQ(c.messages.size(), 3u);
    EXPECT_EQ(c.messages[0].payload, "first");
    EXPECT_EQ(c.messages[1].payload, big);
    EXPECT_GT(c.messages[1].frames, 1);
    EXPECT_EQ(c.messages[2].payload, "{\"method\":\"miner.state\",\"t\":\"\xC2\xB0\x43\"}");
    for (const auto& message : c.messages) {
        EXPECT_EQ(message.opcode, "text");
    }
    EXPECT_TRUE(c.frame_problems.empty()) << ::testing::PrintToString(c.frame_problems);
    client->close();
}

// Whatever the frame type, each message reaches the delegate whole.
TEST_F(wss_messages_test, server_messages_reach_the_delegate_whole_and_in_order) {
    start_server();
    const auto client = open_client();
    const std::string big(70000, 'y');
    server().command("text {\"method\":\"balance\"}");
    server().command("text " + big);
    server().command("binary_hex 00ff41");
    ASSERT_TRUE(delegate_->wait_for_texts(3));
    EXPECT_THAT(delegate_->texts(),
                ElementsAre("{\"method\":\"balance\"}", big, std::string("\x00\xff\x41", 3)));
    EXPECT_EQ(delegate_->disconnects(), 0);
    client->close();
}

TEST_F(wss_messages_test, a_write_without_an_open_connection_is_dropped) {
    start_server();
    const auto client = make_client();
    client->write("early");
    ASSERT_EQ(connect(client), success());
    ASSERT_TRUE(server().wait_until(upgraded_count(1)));
    client->write("sent");
    ASSERT_TRUE(server().wait_until(messages_at_least(1)));
    server().command("drop");
    ASSERT_TRUE(delegate_->wait_for_disconnect());
    client->write("late");
    // Jobs run in order on the strand: once this answers, the write has run.
    // A torn-down client does not connect again.
    EXPECT_EQ(connect(client), generic_error());

    ASSERT_TRUE(server().wait_until(all_closed(1)));
    const auto c = only_connection();
    ASSERT_EQ(c.messages.size(), 1u);
    EXPECT_EQ(c.messages[0].payload, "sent");
    const auto log = log_text();
    const auto first = log.find("[debug] Not connected error");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(log.find("[debug] Not connected error", first + 1), std::string::npos);
}

// An empty message either way carries zero bytes, which ends the connection.
TEST_F(wss_messages_test, an_empty_server_text_ends_the_connection) {
    start_server();
    const auto client = open_client();
    server().command("text");
    ASSERT_TRUE(delegate_->wait_for_disconnect());
    EXPECT_TRUE(server().wait_until(all_closed(1)));
    EXPECT_TRUE(delegate_->texts().empty());
    EXPECT_THAT(log_text(), HasSubstr("[debug] Read error: system:0:Success"));
    EXPECT_EQ(delegate_->disconnects(), 1);
}

TEST_F(wss_messages_test, an_empty_write_ends_the_connection) {
    start_server();
    const auto client = open_client();
    client->write("");
    ASSERT_TRUE(delegate_->wait_for_disconnect());
    EXPECT_TRUE(server().wait_until(all_closed(1)));
    EXPECT_THAT(log_text(), HasSubstr("[debug] Write error: system:0:Success"));
    EXPECT_EQ(delegate_->disconnects(), 1);
}

// Server pings are answered from the pending read, before any text and while
// the delegate is gone; texts for a missing delegate are dropped.
TEST_F(wss_messages_test, reading_and_pongs_go_on_without_a_delegate) {
    start_server();
    const auto client = open_client();
    server().command("ping_hex 6b61");
    ASSERT_TRUE(server().wait_until(
        [](const brvm_connections_t& all) { return all.back().pongs.size() == 1; }));
    delegate_.reset();
    server().command("text dropped");
    server().command("ping_hex 0102");
    ASSERT_TRUE(server().wait_until(
        [](const brvm_connections_t& all) { return all.back().pongs.size() == 2; }));

    const auto c = only_connection();
    EXPECT_EQ(c.pongs[0].payload, "ka");
    EXPECT_EQ(c.pongs[1].payload, "\x01\x02");
    EXPECT_TRUE(c.open);
    client->close();
    EXPECT_TRUE(server().wait_until(all_closed(1)));
}

} // namespace
} // namespace wss_test
