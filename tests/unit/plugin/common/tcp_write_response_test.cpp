/*
 * Tests for common::tcp::request_response_client against a fakes::fake_tcp_miner on loopback, plus
 * tests of the fake itself. The fixture runs an event loop on two threads. start builds a client,
 * records when the exchange began, and gives write a handler that captures the client, keeping it
 * alive until the callback runs. That handler counts its calls and stores a result_t under the
 * outcome's mutex, then wakes wait, which blocks for up to 20 s. TearDown drains the loop and
 * checks that every registered outcome was called exactly once. The parameterized cases vary how
 * the miner ends its side.
 */
#include "plugin/plugins/common/tcp_write_response.hpp"

#include "fakes/fake_tcp_miner.hpp"
#include "support/io_threads.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using common::tcp::request_response_client;
using fakes::reply_mode;
using clock_type = std::chrono::steady_clock;
namespace asio = boost::asio;

// What one exchange delivered to its callback.
struct result_t {
    // The reply text the callback received, empty when the exchange failed.
    std::string text;
    boost::system::error_code error;
    // Time from just before write to the callback, so connecting is included.
    clock_type::duration elapsed{};
    // The call count at the moment this result was stored, so a second callback would leave 2
    // here.
    int calls = 0;
    // A weak reference, so a test can see when the handler's copy of the client has been released.
    std::weak_ptr<request_response_client> client;
};

// The callback's side of one exchange, shared with the handler.
struct outcome_t {
    std::mutex mutex;
    std::condition_variable called;
    std::optional<result_t> result;
    // Atomic because it is incremented before the mutex is taken, from whichever loop thread runs
    // the handler.
    std::atomic<int> calls{0};
};

// A client against a fake miner on loopback, on an event loop of two threads.
class tcp_client_test : public ::testing::Test {
protected:
    void TearDown() override {
        // The loop runs dry only when every client is done with it: a late
        // second callback would have been counted by then.
        loop_.drain();
        // Only outcomes registered in outcomes_ are checked, which start does itself and
        // second_write_on_one_client_is_refused does by hand.
        for (const auto& outcome : outcomes_) {
            EXPECT_EQ(outcome->calls.load(), 1);
        }
    }

    // reserved_descriptors is handed to the client unchanged, and 0 keeps no descriptors back.
    std::shared_ptr<outcome_t> start(const std::string& ip, std::uint16_t port,
                                     const std::string& request, clock_type::duration deadline,
                                     std::uint64_t reserved_descriptors = 0) {
        auto outcome = std::make_shared<outcome_t>();
        outcomes_.push_back(outcome);
        auto client = std::make_shared<request_response_client>(io_, ip, port, deadline,
                                                                reserved_descriptors);
        const std::weak_ptr<request_response_client> weak = client;
        const auto begin = clock_type::now();
        // Like the plugins: the handler holds the client.
        client->write(request, [client, outcome, weak, begin](std::string&& text,
                                                              const boost::system::error_code& ec) {
            // The count is taken before locking, so two racing callbacks would still each store a
            // distinct number.
            const auto calls = ++outcome->calls;
            std::lock_guard lock{outcome->mutex};
            outcome->result = result_t{std::move(text), ec, clock_type::now() - begin, calls, weak};
            outcome->called.notify_all();
        });
        return outcome;
    }

    static result_t wait(outcome_t& outcome) {
        std::unique_lock lock{outcome.mutex};
        // The predicate guards against spurious wakeups and against a callback that ran before the
        // wait began.
        if (!outcome.called.wait_for(lock, 20s, [&] { return outcome.result.has_value(); })) {
            ADD_FAILURE() << "no callback";
            // After a timeout, the empty result makes the test's own expectations fail as well.
            return {};
        }
        // A copy is returned, so the caller can keep it after the lock is released.
        return *outcome.result;
    }

    // The default 2 s deadline is far longer than any reply from the fake on loopback.
    result_t exchange(const std::string& request, clock_type::duration deadline = 2s) {
        return wait(*start(miner_.address(), miner_.port(), request, deadline));
    }

    // io_ refers into loop_, so loop_ must stay declared first: members are initialized in
    // declaration order.
    test_support::io_threads loop_{2};
    asio::io_context& io_ = loop_.io();
    std::vector<std::shared_ptr<outcome_t>> outcomes_;
    fakes::fake_tcp_miner miner_;
};

// early means the miner ended the exchange, so it must finish in under half the deadline.
// at_deadline means only the deadline ends it, so it must take at least the deadline and less than
// 3 s more.
enum class timing_t { early, at_deadline };

struct mode_case_t {
    const char* name;
    reply_mode mode;
    // reply is what the fake sends, and expected_text is what the callback must receive.
    std::string reply;
    std::string expected_text;
    boost::system::error_code expected_error;
    timing_t timing;
    // The fake waits this long before replying, and the result must take at least as long.
    std::chrono::milliseconds delay{0};
};

// gtest prints a parameter through this overload, so a failing case shows its name instead of a
// byte dump.
void PrintTo(const mode_case_t& c, std::ostream* out) {
    *out << c.name;
}

using namespace std::string_literals;

const std::string reply = R"({"STATUS":[{"STATUS":"S"}],"id":1})";
// Exactly max_reply_size bytes, which must be delivered whole. One more byte must fail with
// message_size and no text, and so must an endless stream.
const std::string cap_sized(request_response_client::max_reply_size, 'a');

// How the miner ends its side decides what the client reports.
const mode_case_t mode_cases[] = {
    {"reply_then_close", reply_mode::reply_then_close, reply, reply, {}, timing_t::early},
    {"reply_with_nul", reply_mode::reply_with_nul, reply, reply + '\0', {}, timing_t::early},
    {"kept_open",
     reply_mode::reply_keep_open,
     reply + '\0',
     reply + '\0',
     {},
     timing_t::at_deadline},
    {"close_without_reply", reply_mode::close_without_reply, reply, "", asio::error::eof,
     timing_t::early},
    {"silent", reply_mode::silent, reply, "", asio::error::operation_aborted,
     timing_t::at_deadline},
    {"partial_then_reset",
     reply_mode::partial_then_reset,
     R"({"STATUS":[{"STA)",
     R"({"STATUS":[{"STA)",
     {},
     timing_t::early},
    {"delayed_reply", reply_mode::reply_then_close, reply, reply, {}, timing_t::early, 100ms},
    {"exactly_the_cap", reply_mode::reply_then_close, cap_sized, cap_sized, {}, timing_t::early},
    {"one_byte_over_the_cap", reply_mode::reply_then_close, cap_sized + 'a', "",
     asio::error::message_size, timing_t::early},
    {"endless_stream", reply_mode::endless_stream, reply, "", asio::error::message_size,
     timing_t::early},
};

class tcp_client_mode_test : public tcp_client_test,
                             public ::testing::WithParamInterface<mode_case_t> {};

// The table expects a NUL in the reply to stay in the text. A kept-open connection ends at the
// deadline with its text and no error, and silence ends there with operation_aborted and no text.
// A reset after partial data delivers that partial text without error.
TEST_P(tcp_client_mode_test, reports_what_the_miner_sent) {
    const auto& c = GetParam();
    // Cases that must end before the deadline get a long one, so a loaded
    // machine cannot blur "ended by the miner" into "ended by the deadline".
    const auto deadline = c.timing == timing_t::early ? clock_type::duration{5s} : 500ms;
    // Each case gets its own request text, because the fake picks its reply by the request it
    // receives.
    const auto request = R"({"command":")"s + c.name + R"("})";
    miner_.set(request, c.reply, c.mode, c.delay);

    const auto result = exchange(request, deadline);

    EXPECT_EQ(result.error, c.expected_error) << result.error.message();
    EXPECT_EQ(result.text.size(), c.expected_text.size());
    // The sizes are compared separately above, so a mismatch here fails without printing texts up
    // to the cap's length.
    EXPECT_TRUE(result.text == c.expected_text);
    if (c.timing == timing_t::early) {
        EXPECT_LT(result.elapsed, deadline / 2);
    } else {
        EXPECT_GE(result.elapsed, deadline);
        EXPECT_LT(result.elapsed, deadline + 3s);
    }
    EXPECT_GE(result.elapsed, c.delay);

    // The request went out byte for byte, nothing added, and the client
    // closed its side in every case.
    ASSERT_TRUE(miner_.wait_for_closed(1, 5s));
    const auto records = miner_.connections();
    ASSERT_EQ(records.size(), 1u);
    // received holds the raw bytes read from the client, and request holds the text the fake cut
    // at the matching brace. Both equal the request, so the client sent nothing extra, such as a
    // terminator.
    EXPECT_EQ(records[0].received, request);
    EXPECT_EQ(records[0].request, request);
}

INSTANTIATE_TEST_SUITE_P(modes, tcp_client_mode_test, ::testing::ValuesIn(mode_cases),
                         [](const auto& info) { return std::string{info.param.name}; });

TEST_F(tcp_client_test, refused_connection_reports_the_refusal_without_logging) {
    const auto port = fakes::fake_tcp_miner::refused_port();

    ::testing::internal::CaptureStderr();
    // The 30 s deadline is far past the 5 s wait below, so release at the deadline would be
    // caught.
    const auto result = wait(*start("127.0.0.1", port, R"({"command":"version"})", 30s));
    const auto log = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(result.error, asio::error::connection_refused) << result.error.message();
    EXPECT_EQ(result.error.message(), "Connection refused");
    EXPECT_EQ(result.text, "");
    EXPECT_EQ(log.find("ip: "), std::string::npos) << log;
    // The client lets go as soon as it has reported, not at its deadline.
    const auto released_by = clock_type::now() + 5s;
    // The handler held the only other reference, so the weak pointer expires once the callback has
    // run and been dropped.
    while (!result.client.expired() && clock_type::now() < released_by) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(result.client.expired());
}

TEST_F(tcp_client_test, a_socket_on_a_reserved_descriptor_fails_as_too_many_open_files) {
    const std::string request = R"({"command":"version"})";
    miner_.set(request, reply, reply_mode::reply_then_close);

    // Every number below the limit kept back: the socket is closed again
    // before it connects.
    const auto refused = wait(*start(miner_.address(), miner_.port(), request, 2s,
                                     std::numeric_limits<std::uint64_t>::max()));
    EXPECT_EQ(refused.error, asio::error::no_descriptors);
    EXPECT_EQ(refused.error.message(), "Too many open files");
    EXPECT_EQ(refused.text, "");

    // The service's reserve, far below this process's limit.
    EXPECT_EQ(wait(*start(miner_.address(), miner_.port(), request, 2s, 64)).text, reply);
    // Only this second attempt reached the fake, so the refused one never connected.
    EXPECT_EQ(miner_.connections().size(), 1u);
}

TEST_F(tcp_client_test, failed_send_logs_address_port_and_error) {
    // No brace ever closes this request: the fake drops the connection after
    // its request limit and the unread rest resets the client's send.
    const std::string request(16 * 1024 * 1024, 'x');

    ::testing::internal::CaptureStderr();
    const auto result = exchange(request, 20s);
    const auto log = ::testing::internal::GetCapturedStderr();

    // Which error appears depends on when the peer's close reaches the sender, so either one is
    // accepted.
    EXPECT_TRUE(result.error == asio::error::broken_pipe ||
                result.error == asio::error::connection_reset)
        << result.error.message();
    EXPECT_EQ(result.text, "");
    // The expected log line names the address, the port and the error message in quotes, and
    // follows the log's "] [error] " marker.
    const auto line = "ip: 127.0.0.1, port: " + std::to_string(miner_.port()) + " '" +
                      result.error.message() + "'\n";
    EXPECT_NE(log.find("] [error] " + line), std::string::npos) << log;
}

TEST_F(tcp_client_test, clients_of_one_miner_run_independently) {
    constexpr int count = 16;
    std::vector<std::shared_ptr<outcome_t>> outcomes;
    // All 16 clients are started before any result is awaited, so their exchanges overlap on the
    // two loop threads. The 50 ms delay keeps them open at the same time.
    for (int i = 0; i < count; ++i) {
        const auto request = R"({"command":"summary","id":)" + std::to_string(i) + "}";
        miner_.set(request, "reply " + std::to_string(i), reply_mode::reply_then_close, 50ms);
        outcomes.push_back(start(miner_.address(), miner_.port(), request, 5s));
    }
    for (int i = 0; i < count; ++i) {
        // Each outcome must hold its own reply, so no client received another's text.
        const auto result = wait(*outcomes[i]);
        EXPECT_FALSE(result.error) << result.error.message();
        EXPECT_EQ(result.text, "reply " + std::to_string(i));
    }
}

TEST_F(tcp_client_test, second_write_on_one_client_is_refused) {
    const std::string request = R"({"command":"version"})";
    miner_.set(request, reply, reply_mode::reply_then_close, 50ms);
    auto first = std::make_shared<outcome_t>();
    auto second = std::make_shared<outcome_t>();
    // Registered by hand so that TearDown checks each callback ran once.
    outcomes_ = {first, second};
    auto client =
        std::make_shared<request_response_client>(io_, miner_.address(), miner_.port(), 2s);
    const auto record = [](const std::shared_ptr<outcome_t>& outcome) {
        return [outcome](std::string&& text, const boost::system::error_code& ec) {
            const auto calls = ++outcome->calls;
            std::lock_guard lock{outcome->mutex};
            // Elapsed time and the client reference are left empty because this test does not
            // check them.
            outcome->result = result_t{std::move(text), ec, {}, calls, {}};
            outcome->called.notify_all();
        };
    };
    client->write(request, record(first));
    // The first exchange is still running, so this write must be refused through its own callback.
    client->write(request, record(second));

    EXPECT_EQ(wait(*second).error, asio::error::already_started);
    EXPECT_EQ(wait(*first).text, reply);
    // The refused write opened no second connection.
    EXPECT_EQ(miner_.connections().size(), 1u);
}

TEST(tcp_client_address_test, bad_address_is_reported_after_write_returns) {
    // The list contains an out-of-range octet, leading zeros, an empty text, three parts, a host
    // name, an IPv6 address and a leading space. Each must be refused as invalid_argument.
    for (const std::string ip :
         {"300.1.1.1", "192.168.001.010", "", "1.2.3", "miner.local", "::1", " 1.2.3.4"}) {
        SCOPED_TRACE(ip);
        // A fresh context that runs only after write returns, so any callback from write has to be
        // queued.
        asio::io_context io;
        int calls = 0;
        std::string text = "untouched";
        boost::system::error_code error;
        {
            // Port 4028 with the default deadline, and the handler's captured copy keeps the
            // client alive after this block ends.
            auto client = std::make_shared<request_response_client>(io, ip, 4028);
            client->write(R"({"command":"version"})",
                          [client, &calls, &text, &error](std::string&& t,
                                                          const boost::system::error_code& ec) {
                              ++calls;
                              text = std::move(t);
                              error = ec;
                          });
        }
        // write returned without calling the handler, even though the address could be rejected at
        // once.
        EXPECT_EQ(calls, 0);
        io.run();
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(text, "");
        EXPECT_EQ(error, asio::error::invalid_argument);
        EXPECT_EQ(error.message(), "Invalid argument");
    }
}

// The fake ends a request where its JSON object ends: no terminator, no
// half-close, braces inside strings don't count.
TEST(fake_tcp_miner_test, request_ends_at_the_matching_brace) {
    struct case_t {
        std::string data;
        std::optional<std::size_t> end;
    };
    // end is one past the brace that closes the first object. The trailing x is excluded. A brace
    // or an escaped quote inside a string does not count, while an escaped backslash lets the next
    // quote close the string. Before the first opening brace, quotes and closing braces are
    // skipped, so x"}{} ends at 5.
    const case_t cases[] = {
        {R"({"command":"version"})", 21},
        {R"({"a":"}"})", 9},
        {R"({"a":"\"}"})", 11},
        {R"({"a":"\\"})", 10},
        {R"({"a":{"b":{}}}x)", 14},
        {R"(x"}{})", 5},
        {R"({"a":"{"})", 9},
        {R"({"command":"version")", std::nullopt},
        {R"({"a":"}")", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fakes::request_end(c.data), c.end) << c.data;
    }

    // The matcher keeps its state between feeds. The first feed ends on a backslash inside a
    // string, so the second feed's leading quote is escaped. The next quote closes the string and
    // the brace at index 3 closes the object, giving 4.
    fakes::brace_matcher split;
    EXPECT_EQ(split.feed(R"({"a":"\)"), std::nullopt);
    EXPECT_EQ(split.feed(R"("}"}tail)"), 4u);
}

TEST(fake_tcp_miner_test, answers_a_request_split_across_sends_without_eof) {
    fakes::fake_tcp_miner miner;
    const std::string request = R"({"command":"a}"})";
    miner.set(request, "done");

    asio::io_context io;
    asio::ip::tcp::socket socket{io};
    socket.connect({asio::ip::make_address(miner.address()), miner.port()});
    // These 14 bytes end on a brace inside the string "a}", so the fake must not treat the request
    // as complete.
    asio::write(socket, asio::buffer(request.substr(0, 14)));
    ASSERT_TRUE(miner.wait_until(
        [](const auto& records) { return !records.empty() && records[0].received.size() == 14; },
        5s));
    // The bytes have arrived but no request has been cut yet, so no reply was sent.
    EXPECT_EQ(miner.connections()[0].request, "");

    asio::write(socket, asio::buffer(request.substr(14)));
    std::string answer;
    boost::system::error_code ec;
    // Reads until the fake closes its side, so the answer is everything it sent.
    asio::read(socket, asio::dynamic_buffer(answer), ec);
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_EQ(answer, "done");
    ASSERT_TRUE(miner.wait_for_closed(1, 5s));
    EXPECT_EQ(miner.connections()[0].request, request);
}

TEST_F(tcp_client_test, fake_applies_table_changes_after_a_command) {
    const std::string query = R"({"command":"ascset","parameter":"0,led,1-255"})";
    const std::string on = R"({"command":"ascset","parameter":"0,led,1-1"})";
    miner_.set(query, "LED[0]");
    // The nested entry is applied only after the on command has been answered, changing the
    // query's reply from then on.
    miner_.set({on,
                "OK",
                reply_mode::reply_then_close,
                0ms,
                {{query, "LED[1]", reply_mode::reply_then_close, 0ms, {}}}});

    EXPECT_EQ(exchange(query).text, "LED[0]");
    EXPECT_EQ(exchange(on).text, "OK");
    EXPECT_EQ(exchange(query).text, "LED[1]");
    // A request missing from the table gets no reply, and the fake closes, so the client reports
    // eof.
    EXPECT_EQ(exchange(R"({"command":"unknown"})").error, asio::error::eof);
}

} // namespace
