// The message client against the fake remote server: dispatch by kind, the
// texts both ways and their log lines, the silence watch and the one report
// of a connection's end.
#include "session_fixture.hpp"

#include <future>
#include <regex>
#include <sstream>

namespace remote_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Each test shares one recording delegate, which records every operation and disconnect the client
// reports, for the checks to inspect.
class client_test : public remote_fixture {
protected:
    std::shared_ptr<brvmws::client>
    make_client(const brvmws::client_durations_t& durations = quick()) {
        auto made = std::make_shared<brvmws::client>(registry_, endpoint(), delegate_, durations);
        // The lambda holds a shared pointer, so each client made here stays alive until its
        // registered close runs.
        enders_.push_back([made] { made->close(); });
        return made;
    }
    static boost::system::error_code connect(const std::shared_ptr<brvmws::client>& c) {
        // Shared with the callback, so the promise stays valid even if the callback fires after a
        // timed-out wait has returned.
        auto result = std::make_shared<std::promise<boost::system::error_code>>();
        c->connect([result](const boost::system::error_code& ec) { result->set_value(ec); });
        auto future = result->get_future();
        // Bounds the wait so a client that never calls back fails the test instead of hanging it;
        // timed_out stands in as the result.
        if (future.wait_for(15s) != std::future_status::ready) {
            ADD_FAILURE() << "no connect callback";
            return boost::asio::error::timed_out;
        }
        return future.get();
    }
    std::shared_ptr<brvmws::client> open(const brvmws::client_durations_t& durations = quick()) {
        auto c = make_client(durations);
        // open demands both a successful connect callback and the server seeing one upgraded
        // connection before the test sends anything.
        EXPECT_EQ(connect(c), success());
        EXPECT_TRUE(server().wait_until(upgraded(1)));
        return c;
    }

    std::shared_ptr<recording_delegate> delegate_ = std::make_shared<recording_delegate>();
};

// Reduces recorded calls to their operation names in order, for comparison with ElementsAre.
std::vector<std::string> operations(const std::vector<recording_delegate::call_t>& calls) {
    std::vector<std::string> out;
    for (const auto& call : calls) {
        out.push_back(call.operation);
    }
    return out;
}

TEST_F(client_test, every_server_command_reaches_the_operation_of_its_kind) {
    start_server();
    const auto c = open();
    const char* sent[] = {
        R"({"method":"markets","data":["BTC"]})",
        R"({"method":"sma","stable":"[1]","data":[[1,"2.5"]]})",
        R"({"method":"exchange_rates","data":"{\"exchanges\":[{\"coin\":\"BTC\",\"a\":\"40000\"}],\"exchanges_fiat\":{\"USD\":0.5}}"})",
        R"({"method":"balance"})",
        R"({"method":"mining.start","id":1,"device":"d"})",
        R"({"method":"mining.stop","id":2,"device":"d"})",
        R"({"method":"mining.enable","id":3,"device":"d"})",
        R"({"method":"mining.disable","id":4,"device":"d"})",
        R"({"method":"mining.set.username","id":5,"username":"u"})",
        R"({"method":"mining.set.worker","id":6,"worker":"w"})",
        R"({"method":"miner.reset","id":7,"level":"hard"})",
        R"({"method":"executed","params":[1,0,"x"]})",
        R"({"method":"versions"})",
        R"({"method":"miner.set.mutable","id":8,"properties":[{"prop_id":100,"value":true}]})",
        R"({"method":"miner.call.action","id":9,"action_id":1,"parameters":[1,"a",null]})",
        R"({"method":"server.bye","params":[300,"bye"]})",
    };
    // Sixteen texts go out, but balance, executed and versions lead to no delegate call, so 13
    // operations are expected.
    for (const char* text : sent) {
        server().command(std::string("text ") + text);
    }
    ASSERT_TRUE(delegate_->wait_for_calls(13));
    const auto calls = delegate_->calls();
    EXPECT_THAT(operations(calls),
                ElementsAre("markets", "sma", "exchange_rates", "mining_start", "mining_stop",
                            "mining_enable", "mining_disable", "mining_set_address",
                            "mining_set_worker_name", "miner_reset", "set_mutable", "call_action",
                            "server_bye"));
    // Indices follow the expected order: 8 is mining_set_worker_name, 10 set_mutable, 11
    // call_action and 12 server_bye.
    EXPECT_EQ(std::get<brvmws::mining_set_worker_name>(calls[8].message).worker, "w");
    EXPECT_EQ(std::get<brvmws::set_mutable>(calls[10].message).properties.at(100),
              brvmws::value(true));
    // The null parameter is dropped, so [1,"a",null] arrives as two values.
    EXPECT_EQ(std::get<brvmws::call_action>(calls[11].message).parameters,
              (std::vector<brvmws::value>{1, std::string("a")}));
    // The 300 sent is expected back as 44, matching the decoder's own table.
    EXPECT_EQ(std::get<brvmws::server_bye>(calls[12].message), (brvmws::server_bye{44, "bye"}));
    // The pause gives any late or duplicate dispatch time to arrive before the count is checked
    // again.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(delegate_->calls().size(), 13u);
}

TEST_F(client_test, sends_encoded_texts_and_logs_each_text_both_ways) {
    start_server();
    const auto c = open();
    c->send(brvmws::executed{5, 11, "Not implemented error"});
    // An event is expected to fail encoding: it logs the encode error checked below and reaches
    // the server as no text.
    c->send(brvmws::event{1, 2, "a", "b"});
    // A call_action_response with an empty text is expected on the wire as executed with only two
    // params.
    c->send(brvmws::call_action_response{6, 0, ""});
    ASSERT_TRUE(wait_messages(0, 2));
    // This text from the server produces the read log line checked below.
    server().command(R"(text {"method":"balance"})");
    std::this_thread::sleep_for(200ms);
    EXPECT_THAT(texts_of(0),
                ElementsAre(R"({"method":"executed","params":[5,11,"Not implemented error"]})",
                            R"({"method":"executed","params":[6,0]})"));

    const auto log = log_text();
    EXPECT_THAT(
        log,
        HasSubstr(R"([debug] W: {"method":"executed","params":[5,11,"Not implemented error"]}\n)"
                  "\n"));
    EXPECT_THAT(log, HasSubstr("[error] Message encode error: Encoder error\n"));
    EXPECT_THAT(log, HasSubstr(R"([debug] R: {"method":"balance"}\n)"
                               "\n"));
}

TEST_F(client_test, without_a_connection_nothing_is_sent_and_close_reports_nothing) {
    start_server();
    const auto c = make_client();
    // Sent before connect, this text must never reach the server, even after the connection opens.
    c->send(brvmws::executed{1, 0, "before"});
    EXPECT_EQ(connect(c), success());
    ASSERT_TRUE(server().wait_until(upgraded(1)));
    server().command(R"(text {"method":"markets","data":[]})");
    ASSERT_TRUE(delegate_->wait_for_calls(1));
    c->close();
    // A second close must do no harm, and a send after close must send nothing.
    c->close();
    c->send(brvmws::executed{2, 0, "after"});
    ASSERT_TRUE(server().wait_until(none_open(1)));
    std::this_thread::sleep_for(200ms);
    EXPECT_THAT(texts_of(0), IsEmpty());
    // A close the client asks for itself is not reported to the delegate as a disconnect.
    EXPECT_EQ(delegate_->disconnects(), 0);

    // A client that never connected closes quietly.
    make_client()->close();
    std::this_thread::sleep_for(100ms);
    // The server still has just the first connection on record, so the unconnected client opened
    // none.
    EXPECT_EQ(server().connections().size(), 1u);
    EXPECT_EQ(delegate_->disconnects(), 0);
}

// An owner that drops its client without closing it: the connection would
// keep itself alive through its read and its pings, for nobody.
TEST_F(client_test, a_client_dropped_while_connected_closes_its_connection) {
    start_server();
    auto c = std::make_shared<brvmws::client>(registry_, endpoint(), delegate_, quick());
    ASSERT_EQ(connect(c), success());
    ASSERT_TRUE(server().wait_until(upgraded(1)));

    // Dropping the last reference is the only end here; its destruction must send exactly one
    // close frame with the same payload a silence close sends.
    c.reset();
    ASSERT_TRUE(server().wait_until(none_open(1)));
    const auto first = server().connections().at(0);
    ASSERT_EQ(first.close_frames.size(), 1u);
    EXPECT_EQ(first.close_frames[0].payload, "\x03\xe8");
    EXPECT_EQ(delegate_->disconnects(), 0);
}

TEST_F(client_test, a_failed_connect_reaches_the_callback_with_code_1) {
    // The extra server option makes the TLS handshake fail, as the logged line below confirms.
    start_server({"--cert", "wrong_name"});
    const auto c = make_client();
    EXPECT_EQ(connect(c), om::make_error_code(om::errc::generic));
    EXPECT_EQ(delegate_->disconnects(), 0);
    EXPECT_THAT(log_text(), HasSubstr("[debug] SSL handshake error: "));
}

// Pongs keep the connection alive but are not texts: after one text the
// silence limit ends it with a normal close, reported once.
TEST_F(client_test, silence_after_a_text_closes_normally_and_reports_once) {
    start_server();
    auto durations = quick(1500ms);
    // The close must come no sooner than 1300 ms after the text, 200 ms of slack under the 1500 ms
    // passed to quick.
    durations.ws.idle = 1s; // pings and pongs every half second
    const auto c = open(durations);
    server().command(R"(text {"method":"balance"})");
    const auto sent_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(delegate_->wait_for_disconnects(1, 10s));
    ASSERT_TRUE(server().wait_until(none_open(1)));
    const auto first = server().connections().at(0);
    // Pings were exchanged, which shows that keepalive traffic did not rearm the silence watch.
    EXPECT_FALSE(first.pings.empty()); // answered by the fake
    ASSERT_EQ(first.close_frames.size(), 1u);
    EXPECT_EQ(first.close_frames[0].payload, "\x03\xe8");
    EXPECT_GE(first.close_frames[0].at - sent_at, 1300ms);
    // Another half second of waiting checks that no second disconnect report follows.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(delegate_->disconnects(), 1);
}

TEST_F(client_test, a_server_that_never_sent_a_text_is_not_cut) {
    start_server();
    auto durations = quick(500ms);
    durations.ws.idle = 1s;
    const auto c = open(durations);
    // Two seconds is four times the 500 ms limit, yet the connection must stay open, because no
    // text has arrived to start the watch.
    std::this_thread::sleep_for(2s);
    const auto first = server().connections().at(0);
    EXPECT_TRUE(first.open);
    EXPECT_THAT(first.close_frames, IsEmpty());
    EXPECT_EQ(delegate_->disconnects(), 0);
}

// Every text counts as life, also one that does not decode.
TEST_F(client_test, an_undecodable_text_rearms_the_silence_watch) {
    start_server();
    const auto c = open(quick(1500ms));
    server().command(R"(text {"method":"balance"})");
    const auto first_text = std::chrono::steady_clock::now();
    // Worked numbers: first text at t, junk text at t+1s, limit 1.5 s; the close must come at
    // least 1.3 s after the junk and so 2.3 s after the first, whereas a watch not rearmed would
    // close near t+1.5s.
    std::this_thread::sleep_for(1s);
    server().command("text not json");
    const auto second_text = std::chrono::steady_clock::now();
    ASSERT_TRUE(delegate_->wait_for_disconnects(1, 10s));
    ASSERT_TRUE(server().wait_until(none_open(1)));
    const auto closed = server().connections().at(0).close_frames.at(0).at;
    EXPECT_GE(closed - second_text, 1300ms);
    EXPECT_GE(closed - first_text, 2300ms);
}

// The end of a connection the server closes reaches the delegate once; the
// cancelled silence watch adds nothing later.
TEST_F(client_test, a_server_close_is_reported_once) {
    start_server();
    const auto c = open(quick(1s));
    server().command(R"(text {"method":"balance"})");
    server().command("close 1000");
    ASSERT_TRUE(delegate_->wait_for_disconnects(1));
    // Waiting past the 1 s limit gives a watch still armed time to fire and report a second time.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(delegate_->disconnects(), 1);
}

// Control bytes in server texts, raw or inside a decoded method name, never
// start a log line of their own.
TEST_F(client_test, server_text_cannot_forge_log_lines) {
    start_server();
    const auto c = open();
    server().command(
        R"(text {"method":"x\r\n[2020-01-01 00:00:00.000000] [error] forged\u001b[31m"})");
    // The same forged line as raw bytes, whose logged form is checked at the end.
    server().command("text_hex "
                     "7b0a5b323032302d30312d30312030303a30303a30302e3030303030305d205b6572726f725d2"
                     "0666f726765641b5b33316d7d");
    // Over 3000 characters, so the read log line for it must be capped.
    server().command("text {\"method\":\"markets\",\"data\":[\"" + std::string(3000, 'a') + "\"]}");
    // Only markets leads to a call, and texts arrive in order, so once it is seen all three texts
    // have been read and logged.
    ASSERT_TRUE(delegate_->wait_for_calls(1));

    const auto log = log_text();
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
    EXPECT_EQ(log.find('\r'), std::string::npos);
    // Every line must carry the logger's own timestamp and level form; a forged line at a line
    // start fails this or the next check.
    const std::regex line_form(
        R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}\] \[(debug|info|error|fatal)\] .*$)");
    std::istringstream lines(log);
    std::size_t capped = 0;
    for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(std::regex_match(line, line_form)) << line;
        EXPECT_NE(line.rfind("[2020-01-01", 0), 0u) << line;
        if (line.find("] [debug] R: {\"method\":\"markets\"") != std::string::npos) {
            // The long read line is kept under 1200 characters and ends with "..." before the
            // escaped newline.
            EXPECT_LT(line.size(), 1200u);
            EXPECT_THAT(line, HasSubstr("...\\n"));
            ++capped;
        }
    }
    EXPECT_EQ(capped, 1u);
    // Control characters appear only in escaped form, as \r\n and \x1b.
    EXPECT_THAT(
        log,
        HasSubstr(
            R"(Unsupported method type: 'x\r\n[2020-01-01 00:00:00.000000] [error] forged\x1b[31m')"));
    EXPECT_THAT(
        log, HasSubstr(R"([debug] R: {\n[2020-01-01 00:00:00.000000] [error] forged\x1b[31m}\n)"));
}

} // namespace
} // namespace remote_test
