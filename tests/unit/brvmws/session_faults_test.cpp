// Lifetimes of connection attempts: late reports of earlier clients, stop
// while an attempt is pending, failed attempts and silent servers.
#include "session_fixture.hpp"

namespace remote_test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

class session_faults_test : public remote_fixture {};

// The first client's report arrives again after the second one logged in:
// the session stays connected on the second and its states keep flowing.
TEST_F(session_faults_test, a_late_report_from_an_earlier_client_changes_nothing) {
    start_server();
    const auto session = make_session();
    session->update_status(canaan_status());
    ASSERT_TRUE(wait_messages(0, 1));
    server().command("drop");
    ASSERT_TRUE(reporters().at(0)->wait_for_disconnects(1));

    session->update_status(canaan_status());
    ASSERT_TRUE(wait_messages(1, 1));
    EXPECT_EQ(texts_of(1).at(0), canaan_login(101, 2));

    // What the first client could still say, said now.
    const auto earlier = reporters().at(0)->target();
    earlier->on_disconnect();
    earlier->on_miner_reset_receive({77, "hard"});
    std::this_thread::sleep_for(200ms);

    session->update_status(canaan_status());
    ASSERT_TRUE(wait_messages(1, 2));
    session->update_status(canaan_status());
    ASSERT_TRUE(wait_messages(1, 3));
    const auto all = server().connections();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_TRUE(all[1].open);
    EXPECT_EQ(texts(all[1]).at(1), canaan_state());
    EXPECT_EQ(texts(all[1]).at(2), canaan_state());
}

// Closed while the upgrade hangs: the connection is closed and no login is
// ever sent on it, now or later.
TEST_F(session_faults_test, close_during_a_stalled_upgrade_ends_it_without_a_login) {
    start_server({"--upgrade", "stall"});
    const auto session = make_session();
    session->update_status(canaan_status());
    ASSERT_TRUE(server().wait_until([](const brvm_connections_t& all) {
        return !all.empty() && all[0].request_head.has_value();
    }));

    session->close();
    ASSERT_TRUE(server().wait_until(none_open(1)));
    std::this_thread::sleep_for(300ms);
    const auto all = server().connections();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_FALSE(all[0].upgraded);
    EXPECT_THAT(all[0].messages, IsEmpty());
    EXPECT_EQ(handlers_.connected(), 0);

    // The cancelled attempt registered nothing: the next login starts at 100.
    server().command("set upgrade normal");
    session->update_status(canaan_status());
    ASSERT_TRUE(wait_messages(1, 1));
    EXPECT_EQ(texts_of(1).at(0), canaan_login(100, 1));
    EXPECT_THAT(log_text(), Not(HasSubstr("Failed to connect!")));
}

// Closed before the store answered: the answer makes no client.
TEST_F(session_faults_test, close_before_the_settings_answer_makes_no_connection) {
    start_server();
    store_->set_mode(settings_store::mode::late);
    const auto session = make_session();
    session->update_status(canaan_status());
    ASSERT_TRUE(store_->wait_for_requests(1));
    session->close();
    store_->answer_held();
    std::this_thread::sleep_for(500ms);
    EXPECT_THAT(server().connections(), IsEmpty());
    EXPECT_THAT(reporters(), IsEmpty());

    store_->set_mode(settings_store::mode::endpoint);
    session->update_status(canaan_status());
    ASSERT_TRUE(wait_messages(0, 1));
    EXPECT_EQ(texts_of(0).at(0), canaan_login());
}

// A failed attempt is logged and the next status tries again.
TEST_F(session_faults_test, a_failed_attempt_is_logged_and_the_next_status_tries_again) {
    start_server({"--upgrade", "403"});
    const auto session = make_session();
    session->update_status(canaan_status());
    ASSERT_TRUE(server().wait_until(none_open(1)));

    // The attempt ends on the session's strand a moment after the server has
    // closed; a status before that finds it still connecting and is dropped,
    // as a poll's status would be. The next status connects.
    server().command("set upgrade normal");
    bool connected = false;
    for (int status = 0; status < 50 && !connected; ++status) {
        session->update_status(canaan_status());
        connected = wait_messages(1, 1, 200ms);
    }
    ASSERT_TRUE(connected);
    EXPECT_EQ(texts_of(1).at(0), canaan_login());
    EXPECT_EQ(handlers_.connected(), 1);

    const auto log = log_text();
    EXPECT_THAT(log, HasSubstr("[debug] Websocket handshake error: "));
    EXPECT_THAT(log, HasSubstr("[error] Failed to connect! Generic error\n"));
}

// A server that fell silent after one text: the client closes with 1000
// after the limit, the session is told once and reconnects at the next
// status.
TEST_F(session_faults_test, a_silent_server_is_closed_and_the_next_status_reconnects) {
    start_server();
    const auto session = make_session({}, quick(1500ms));
    session->update_status(canaan_status());
    ASSERT_TRUE(wait_messages(0, 1));
    server().command(R"(text {"method":"balance"})");
    ASSERT_TRUE(server().wait_until(none_open(1), 10s));
    const auto first = server().connections().at(0);
    ASSERT_EQ(first.close_frames.size(), 1u);
    EXPECT_EQ(first.close_frames[0].payload, "\x03\xe8");
    // The client reports the end a moment after the server sees the close.
    ASSERT_TRUE(reporters().at(0)->wait_for_disconnects(1));

    session->update_status(canaan_status());
    ASSERT_TRUE(wait_messages(1, 1));
    EXPECT_EQ(texts_of(1).at(0), canaan_login(101, 2));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(reporters().at(0)->disconnects(), 1);
}

// The device went and took its session with it: the connection, which keeps
// itself alive through its read and its pings, must not outlive them.
TEST_F(session_faults_test, a_session_released_while_connected_closes_its_connection) {
    start_server();
    brvmws::session_options_t options;
    options.durations = quick();
    auto session = std::make_shared<brvmws::session_impl>(registry_, options);
    handlers_.install(*session, {});
    session->update_status(canaan_status());
    ASSERT_TRUE(wait_messages(0, 1));
    // A text arms the client's silence watch, which holds the client too.
    server().command(R"(text {"method":"markets","data":[]})");
    session->update_status(canaan_status());
    ASSERT_TRUE(wait_messages(0, 2));

    session.reset();
    ASSERT_TRUE(server().wait_until(none_open(1)));
    const auto first = server().connections().at(0);
    ASSERT_EQ(first.close_frames.size(), 1u);
    EXPECT_EQ(first.close_frames[0].payload, "\x03\xe8");
}

} // namespace
} // namespace remote_test
