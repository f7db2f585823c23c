// The server's commands on one connection: which get which reply, which get
// none, and what reaches the device's handlers.
#include "session_fixture.hpp"

namespace remote_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Adds to remote_fixture a logged-in session and a count of messages on connection 0, so each
// request can wait for exactly one more message.
class session_commands_test : public remote_fixture {
protected:
    // A logged-in session with Locate (100) and Rig restart (1).
    std::shared_ptr<brvmws::session_impl> logged_in(device_handlers::which_t which = {}) {
        // The first status update makes the session connect and send its login, which is why sent_
        // starts at 1.
        start_server();
        auto session = make_session(which);
        session->update_status(canaan_status());
        EXPECT_TRUE(wait_messages(0, 1));
        return session;
    }
    std::size_t sent_ = 1; // messages on the connection so far

    // Waits for connection 0 to reach one more message, so it only suits commands that are
    // answered; unanswered texts go through server().command instead.
    std::string ask(const std::string& text) { return exchange(text, 0, ++sent_); }
};

// One request and the exact reply text it must get.
struct command_t {
    const char* request;
    const char* reply;
};

TEST_F(session_commands_test, every_command_is_answered_with_its_code) {
    const auto session = logged_in();
    // Unknown property gives 9, a value of the wrong type gives 1 with Generic error, an unknown
    // action gives 8, and unsupported commands give 11. A set.mutable without properties succeeds,
    // and a negative id is echoed unchanged.
    const command_t table[] = {
        {R"({"method":"miner.set.mutable","id":6,"properties":[{"prop_id":7,"value":true}]})",
         R"({"method":"executed","params":[6,9,"Property not found error"]})"},
        {R"({"method":"miner.set.mutable","id":7,"properties":[{"prop_id":100,"value":1}]})",
         R"({"method":"executed","params":[7,1,"Generic error"]})"},
        {R"({"method":"miner.set.mutable","id":16,"properties":[{"prop_id":100,"value":"on"}]})",
         R"({"method":"executed","params":[16,1,"Generic error"]})"},
        {R"({"method":"miner.set.mutable","id":15,"properties":[{"prop_id":100,"value":false},{"prop_id":7,"value":true}]})",
         R"({"method":"executed","params":[15,9,"Property not found error"]})"},
        {R"({"method":"miner.set.mutable","id":14})",
         R"({"method":"executed","params":[14,0,"Success"]})"},
        {R"({"method":"miner.call.action","id":8,"action_id":1,"parameters":[]})",
         R"({"method":"executed","params":[8,0,"Success"]})"},
        {R"({"method":"miner.call.action","id":9,"action_id":99,"parameters":[]})",
         R"({"method":"executed","params":[9,8,"Action not found error"]})"},
        {R"({"method":"miner.reset","id":30,"level":"hard"})",
         R"({"method":"executed","params":[30,11,"Not implemented error"]})"},
        {R"({"method":"mining.set.username","id":31,"username":"x"})",
         R"({"method":"executed","params":[31,11,"Not implemented error"]})"},
        {R"({"method":"mining.set.worker","id":32,"worker":"x"})",
         R"({"method":"executed","params":[32,11,"Not implemented error"]})"},
        {R"({"method":"mining.start","id":33,"device":"x"})",
         R"({"method":"executed","params":[33,11,"Not implemented error"]})"},
        {R"({"method":"mining.stop","id":34,"device":"x"})",
         R"({"method":"executed","params":[34,11,"Not implemented error"]})"},
        {R"({"method":"mining.enable","id":-35,"device":"x"})",
         R"({"method":"executed","params":[-35,11,"Not implemented error"]})"},
        {R"({"method":"mining.disable","id":36,"device":"x"})",
         R"({"method":"executed","params":[36,11,"Not implemented error"]})"},
    };
    // Every row must be answered, since ask waits for one more message per request.
    for (const auto& row : table) {
        EXPECT_EQ(ask(row.request), row.reply) << row.request;
    }
    // Only the restart reached the device; the failed property 7 came first
    // in id order, so Locate was never switched.
    EXPECT_EQ(handlers_.restarts(), 1);
    EXPECT_THAT(handlers_.locates(), IsEmpty());

    const auto log = log_text();
    EXPECT_THAT(log, HasSubstr("[error] Property id: 7 not found!\n"));
    // The wrong value type for Locate surfaces in the log as bad any_cast.
    EXPECT_THAT(log, HasSubstr("[error] bad any_cast\n"));
    EXPECT_THAT(log, HasSubstr("[error] Action id: 99 not found!\n"));
}

// Texts that need no answer get none, decoded or not, and the connection
// stays; a command sent after them is the next thing answered.
TEST_F(session_commands_test, texts_without_an_answer_get_none_and_the_connection_stays) {
    const auto session = logged_in();
    // Server data messages, a server-side executed, text that is not JSON, an unknown method and a
    // non-integer id.
    const char* quiet[] = {
        R"({"method":"markets","data":["BTC","LTC"]})",
        R"({"method":"sma","stable":"[1,2]","data":[[1,"1.5"],[2,"2.5"]]})",
        R"({"method":"exchange_rates","data":"{\"exchanges\":[{\"coin\":\"BTC\",\"x\":\"40000\"}],\"exchanges_fiat\":{\"USD\":0.5}}"})",
        R"({"method":"balance"})",
        R"({"method":"versions"})",
        R"({"method":"executed","params":[1,0,"x"]})",
        "not json",
        R"({"method":"foo"})",
        R"({"method":"mining.start","id":3.0,"device":"x"})",
    };
    for (const char* text : quiet) {
        // Sent with command rather than ask, because none of these texts is answered.
        server().command(std::string("text ") + text);
    }
    EXPECT_EQ(ask(R"({"method":"miner.reset","id":40,"level":"soft"})"),
              R"({"method":"executed","params":[40,11,"Not implemented error"]})");
    const auto c = server().connections().at(0);
    EXPECT_TRUE(c.open);
    // Only the login and the reset reply, so none of the quiet texts produced an outgoing message.
    EXPECT_EQ(c.messages.size(), 2u);

    const auto log = log_text();
    EXPECT_THAT(log, HasSubstr("[error] Message parse error\n"));
    EXPECT_THAT(log, HasSubstr("[debug] Decoding error: Unsupported method type: 'foo'\n"));
    EXPECT_THAT(log, HasSubstr("[debug] Decoding error: Invalid type for id: id\n"));
    // Three texts did not decode; the valid ones made no error line.
    std::size_t decode_errors = 0;
    // Searches again from one past each match, so every occurrence is counted once.
    for (auto at = log.find("[error] Message decode error: Decoder error"); at != std::string::npos;
         at = log.find("[error] Message decode error: Decoder error", at + 1)) {
        ++decode_errors;
    }
    EXPECT_EQ(decode_errors, 3u);
}

TEST_F(session_commands_test, locate_switches_the_led_and_the_next_state_reports_it_once) {
    const auto session = logged_in();
    EXPECT_EQ(
        ask(R"({"method":"miner.set.mutable","id":5,"properties":[{"prop_id":100,"value":true}]})"),
        R"({"method":"executed","params":[5,0,"Success"]})");
    EXPECT_THAT(handlers_.locates(), ElementsAre(true));

    // The plugin's next poll sees the LED on.
    auto status = canaan_status();
    status.locate = true;
    session->update_status(status);
    // Each update sends one state. Waiting after each keeps the two states in order at indexes 2
    // and 3, after the login and the set reply.
    ASSERT_TRUE(wait_messages(0, ++sent_));
    session->update_status(status);
    ASSERT_TRUE(wait_messages(0, ++sent_));
    const auto sent = texts_of(0);
    // Only the first state after the change carries omv [true]; the second, with the LED still on,
    // has no omv.
    EXPECT_EQ(sent.at(2), canaan_state("[true]"));
    EXPECT_EQ(sent.at(3), canaan_state());
}

// The device's answer is the reply, with its own code and text.
TEST_F(session_commands_test, a_failing_handler_gives_its_code_and_stops_later_properties) {
    // This handler set registers the user name at 100 and Locate at 101, with no worker handler.
    const auto session = logged_in({true, true, true, false});
    handlers_.set_username_result(om::make_error_code(om::errc::plugin_unauthorized));
    handlers_.set_restart_result(om::make_error_code(om::errc::plugin_request_response));

    // User name is 100, Locate 101: the user name fails first.
    EXPECT_EQ(
        ask(R"({"method":"miner.set.mutable","id":50,"properties":[{"prop_id":101,"value":true},{"prop_id":100,"value":"addr2"}]})"),
        R"({"method":"executed","params":[50,5,"Plugin unauthorized error"]})");
    EXPECT_THAT(handlers_.usernames(), ElementsAre("addr2"));
    EXPECT_THAT(handlers_.locates(), IsEmpty());

    // The extra parameters do not stop the call; the restart handler still runs and its error 4
    // becomes the reply.
    EXPECT_EQ(ask(R"({"method":"miner.call.action","id":51,"action_id":1,"parameters":[1,true]})"),
              R"({"method":"executed","params":[51,4,"Plugin request response error"]})");

    // The renaming command goes to the same handler and answers as executed.
    EXPECT_EQ(ask(R"({"method":"mining.set.username","id":52,"username":"addr3"})"),
              R"({"method":"executed","params":[52,5,"Plugin unauthorized error"]})");
    handlers_.set_username_result(success());
    EXPECT_EQ(ask(R"({"method":"mining.set.username","id":53,"username":"addr4"})"),
              R"({"method":"executed","params":[53,0,"Success"]})");
    // The failed calls still recorded their arguments, so all three names reached the handler.
    EXPECT_THAT(handlers_.usernames(), ElementsAre("addr2", "addr3", "addr4"));
    // No worker handler: not implemented.
    EXPECT_EQ(ask(R"({"method":"mining.set.worker","id":54,"worker":"w"})"),
              R"({"method":"executed","params":[54,11,"Not implemented error"]})");
}

TEST_F(session_commands_test, bye_reaches_the_device_and_the_rig_goes_on) {
    const auto session = logged_in();
    // The bye gets no reply; only the handler receives its text.
    server().command(R"(text {"method":"server.bye","params":[0,"Rig replaced"]})");
    ASSERT_TRUE(handlers_.wait_for_byes(1));
    EXPECT_THAT(handlers_.byes(), ElementsAre("Rig replaced"));

    session->update_status(canaan_status());
    ASSERT_TRUE(wait_messages(0, ++sent_));
    // Index 1 is the new state, so the bye produced no outgoing message.
    EXPECT_EQ(texts_of(0).at(1), canaan_state());
    const auto all = server().connections();
    // Still one open connection: the bye did not make the session reconnect.
    EXPECT_EQ(all.size(), 1u);
    EXPECT_TRUE(all.at(0).open);
}

} // namespace
} // namespace remote_test
