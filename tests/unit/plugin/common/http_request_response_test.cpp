/*
 * Drives request_response_client against a fake HTTP server on loopback and checks the bytes each
 * request puts on the wire, plus the cookie, body and error code handed to the callback for each
 * way the server can answer. Further tests cover deadlines, refused connections, reserved
 * descriptors, unsafe or overlong user names, a second request on one client and malformed
 * addresses. The fixture builds a fresh client per request in start, whose handler records one
 * result_t into a shared outcome_t; wait blocks on that outcome. requests_of_one_connection reads
 * back what the server received, and TearDown drains the loop and checks that every callback ran
 * exactly once.
 */
#include "plugin/plugins/common/http_request_response.hpp"

#include "fakes/fake_http_server.hpp"
#include "fakes/fake_tcp_miner.hpp"
#include "om_error.hpp"
#include "plugin/plugins/common/http_digest.hpp"
#include "support/io_threads.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/error.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using common::http::request_response_client;
using fakes::http_mode;
using clock_type = std::chrono::steady_clock;
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

// The fixture's constructor serves a JSON body with a sysauth cookie at blink_status and a plain
// "ok" at blink.
const std::string blink_status = "/cgi-bin/get_blink_status.cgi";
const std::string blink = "/cgi-bin/blink.cgi";

// What one request delivered to its callback.
struct result_t {
    // Empty whenever the request failed or the reply's cookie was not taken, as the status table
    // expects.
    std::string cookie;
    std::string body;
    boost::system::error_code error;
    // Measured from just before the request starts, so deadline tests can bound it from below and
    // above.
    clock_type::duration elapsed{};
    // Not owning, so it never keeps the client alive; a test polls it to see when the handler, and
    // the client it holds, have been released.
    std::weak_ptr<request_response_client> client;
};

// The callback's side of one request, shared with the handler.
struct outcome_t {
    std::mutex mutex;
    // Signalled after result is set; wait uses result's presence as its predicate, so a notify
    // that comes before the wait is not lost.
    std::condition_variable called;
    std::optional<result_t> result;
    // Incremented on every invocation; TearDown requires it to end at exactly one.
    std::atomic<int> calls{0};
};

using call_t =
    std::function<void(request_response_client&, const request_response_client::handler_t&)>;

// Constructor arguments for one client; the defaults match the fake's default credentials, with a
// two-second deadline.
struct client_args_t {
    std::string ip = "127.0.0.1";
    std::optional<std::uint16_t> port; // the fake's when absent
    std::string username = "root";
    std::string password = "root";
    clock_type::duration deadline = 2s;
    // Zero keeps no descriptors back; with the maximum, every socket is closed before it connects
    // and fails with no_descriptors.
    std::uint64_t reserved_descriptors = 0;
};

client_args_t with_deadline(clock_type::duration deadline) {
    client_args_t args;
    args.deadline = deadline;
    return args;
}

client_args_t with_user(const std::string& username, const std::string& password = "root") {
    client_args_t args;
    args.username = username;
    args.password = password;
    return args;
}

// A client against the fake web interface on loopback, on an event loop of
// two threads, so the client's strand is what keeps its steps in order.
class http_client_test : public ::testing::Test {
protected:
    // Every test starts with these two pages; the other tests change how the server answers, not
    // what it serves.
    http_client_test() {
        server_.set_page(blink_status, fakes::http_page_t{R"({"blink":true})", "application/json",
                                                          "sysauth=second"});
        server_.set_page(blink, "ok");
    }

    void TearDown() override {
        // The loop runs dry only when every client is done with it: a late
        // second callback would have been counted by then.
        loop_.drain();
        // A lost callback shows here as zero, a doubled one as two.
        for (const auto& outcome : outcomes_) {
            EXPECT_EQ(outcome->calls.load(), 1);
        }
    }

    // Creates a client for one request and passes it, with a handler, to call. The handler
    // captures the shared_ptr, so the client lives until the handler is destroyed after its
    // callback; only the weak_ptr goes into the result. begin is taken before call, so elapsed
    // includes connecting.
    std::shared_ptr<outcome_t> start(const client_args_t& args, const call_t& call) {
        auto outcome = std::make_shared<outcome_t>();
        outcomes_.push_back(outcome);
        auto client = std::make_shared<request_response_client>(
            io_, args.ip, args.port.value_or(server_.port()), args.username, args.password,
            args.deadline, args.reserved_descriptors);
        const std::weak_ptr<request_response_client> weak = client;
        const auto begin = clock_type::now();
        // Like the plugins: the handler holds the client.
        call(*client, [client, outcome, weak, begin](std::string&& cookie, std::string&& body,
                                                     const boost::system::error_code& ec) {
            ++outcome->calls;
            std::lock_guard lock{outcome->mutex};
            outcome->result =
                result_t{std::move(cookie), std::move(body), ec, clock_type::now() - begin, weak};
            outcome->called.notify_all();
        });
        return outcome;
    }

    // Waits up to 20 seconds; on timeout it records a failure and returns an empty result, so the
    // test fails its own checks instead of hanging. On success it returns a copy made under the
    // lock.
    static result_t wait(outcome_t& outcome) {
        std::unique_lock lock{outcome.mutex};
        if (!outcome.called.wait_for(lock, 20s, [&] { return outcome.result.has_value(); })) {
            ADD_FAILURE() << "no callback";
            return {};
        }
        return *outcome.result;
    }

    result_t get(const std::string& target, const client_args_t& args = {}) {
        return wait(*start(
            args, [target](auto& client, const auto& handler) { client.get(target, handler); }));
    }

    result_t post(const std::string& target, const std::string& body,
                  const std::string& content_type, const client_args_t& args = {}) {
        return wait(*start(args, [=](auto& client, const auto& handler) {
            client.post(target, body, content_type, handler);
        }));
    }

    // The requests of the one connection the client made.
    std::vector<fakes::http_request_record_t> requests_of_one_connection() {
        // Waits until the server has seen one connection close, so that its record holds every
        // request before it is read.
        EXPECT_TRUE(server_.wait_for_closed(1, 5s));
        const auto records = server_.connections();
        // Exactly one connection: the Digest retry must go out on the socket that got the 401, not
        // on a new one.
        EXPECT_EQ(records.size(), 1u);
        return records.empty() ? std::vector<fakes::http_request_record_t>{}
                               : records.front().requests;
    }

    test_support::io_threads loop_{2};
    // Bound from loop_, which is declared above it and so is constructed first.
    asio::io_context& io_ = loop_.io();
    std::vector<std::shared_ptr<outcome_t>> outcomes_;
    fakes::fake_http_server server_;
};

// The head's lines, each with its CRLF, and the body after the blank line.
struct split_t {
    // A multiset, so the comparison ignores header order but still counts a line that appears
    // twice.
    std::multiset<std::string> lines;
    std::string body;
};

// Expects raw to contain the blank line that ends the head; each line keeps its CRLF. For
// "A\r\nB\r\n\r\nx", end is 4, the loop takes "A\r\n" and "B\r\n", and the body is "x".
split_t split(const std::string& raw) {
    split_t out;
    const auto end = raw.find("\r\n\r\n");
    std::size_t pos = 0;
    while (pos < end) {
        const auto next = raw.find("\r\n", pos);
        out.lines.insert(raw.substr(pos, next + 2 - pos));
        pos = next + 2;
    }
    out.body = raw.substr(end + 4);
    return out;
}

// Built with the same helper and the fake's default realm and nonce, so the tests compare
// placement and bytes while the hash itself is checked separately.
std::string authorization_line(const std::string& method, const std::string& target) {
    return "Authorization: " +
           common::http::digest_authorization("root", "root", "fake-realm", "n0nce1", method,
                                              target) +
           "\r\n";
}

// ---------------------------------------------------------------------------
// Bytes on the wire.

TEST_F(http_client_test, get_sends_exact_bytes_and_answers_the_challenge_on_one_connection) {
    const auto result = get(blink_status);

    EXPECT_FALSE(result.error) << result.error.message();
    EXPECT_EQ(result.body, R"({"blink":true})");
    EXPECT_EQ(result.cookie, "sysauth=second");

    const auto requests = requests_of_one_connection();
    ASSERT_EQ(requests.size(), 2u);
    // The first request has no Authorization, and even a GET without a body carries Content-Type
    // text/plain.
    const std::string first = "GET /cgi-bin/get_blink_status.cgi HTTP/1.1\r\n"
                              "Host: 127.0.0.1\r\n"
                              "User-Agent: Boost.Beast/351\r\n"
                              "Content-Type: text/plain\r\n"
                              "\r\n";
    EXPECT_EQ(requests[0].raw, first);
    // The retry is the first request byte for byte, with the Authorization line placed just before
    // the blank line.
    EXPECT_EQ(requests[1].raw,
              first.substr(0, first.size() - 2) + authorization_line("GET", blink_status) + "\r\n");
    // Also matched against the golden hash, so a change in the helper cannot move both sides of
    // the comparison at once.
    EXPECT_NE(requests[1].raw.find(R"(response="cfa77d26dcc7f8c34fc5963b05081927")"),
              std::string::npos);
    EXPECT_EQ(requests[0].status, 401);
    EXPECT_EQ(requests[1].status, 200);
}

TEST_F(http_client_test, post_sends_exact_bytes) {
    // no_challenge answers the first request directly, so each POST's bytes are seen exactly as
    // first sent.
    server_.set_mode(http_mode::no_challenge);
    struct case_t {
        std::string body;
        std::string content_type;
        std::string raw;
    };
    const case_t cases[] = {
        {R"({"blink":true})", "application/json",
         "POST /cgi-bin/blink.cgi HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: Boost.Beast/351\r\n"
         "Content-Type: application/json\r\nContent-Length: 14\r\n\r\n{\"blink\":true}"},
        // An empty POST still says how long it is.
        {"", "text/plain",
         "POST /cgi-bin/blink.cgi HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: Boost.Beast/351\r\n"
         "Content-Type: text/plain\r\nContent-Length: 0\r\n\r\n"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto result = post(blink, cases[i].body, cases[i].content_type);
        EXPECT_FALSE(result.error) << result.error.message();
        EXPECT_EQ(result.body, "ok");
        // Each post uses its own client and connection, so waiting for i + 1 closed connections
        // makes record i the one for case i.
        ASSERT_TRUE(server_.wait_for_closed(i + 1, 5s));
        const auto records = server_.connections();
        ASSERT_EQ(records[i].requests.size(), 1u);
        EXPECT_EQ(records[i].requests[0].raw, cases[i].raw);
    }
}

TEST_F(http_client_test, post_challenge_adds_authorization_to_the_same_request) {
    const auto result = post(blink, R"({"blink":false})", "application/json");
    EXPECT_FALSE(result.error) << result.error.message();

    const auto requests = requests_of_one_connection();
    ASSERT_EQ(requests.size(), 2u);
    // Beast moves Content-Length behind Authorization; only the sets count.
    auto expected = split(requests[0].raw);
    // 15 is the length of {"blink":false}; the header is present once in the first request and,
    // through the set comparison, once in the retry.
    EXPECT_EQ(expected.lines.count("Content-Length: 15\r\n"), 1u);
    expected.lines.insert(authorization_line("POST", blink));
    const auto second = split(requests[1].raw);
    EXPECT_EQ(second.lines, expected.lines);
    EXPECT_EQ(second.body, R"({"blink":false})");
    // The request line must still come first, which the multiset comparison alone would not show.
    EXPECT_EQ(requests[1].raw.find("POST /cgi-bin/blink.cgi HTTP/1.1\r\n"), 0u);
}

// ---------------------------------------------------------------------------
// How the miner answers decides the result.

struct status_case_t {
    // Printed by PrintTo and used as the test-name suffix, so each name must be unique and a valid
    // identifier.
    const char* name;
    http_mode mode;
    boost::system::error_code error;
    std::string cookie;
    std::string body;
    // How many requests reach the single connection: 2 when a challenge is answered, otherwise 1.
    std::size_t requests;
    // When set, replaces the challenge the fake sends.
    std::optional<fakes::http_challenge_t> challenge;
};

// Lets gtest print a case by its name rather than by its raw bytes.
void PrintTo(const status_case_t& c, std::ostream* out) {
    *out << c.name;
}

const auto success = om::make_error_code(om::errc::success);
const auto generic = om::make_error_code(om::errc::generic);
const auto unauthorized = om::make_error_code(om::errc::http_unauthorized);
const std::string page = R"({"blink":true})";

// A 401 costs a second request and is answered with Digest even when the challenge is Basic. The
// cookie is the whole first Set-Cookie value with its attributes, and a lower-case header name is
// not taken. A redirect counts as success only as the first reply; 403, 404 and 500 all become
// http_unauthorized, and oversize replies fail with Beast's header and body limit errors.
const status_case_t status_cases[] = {
    {"ok", http_mode::no_challenge, success, "sysauth=second", page, 1, {}},
    {"first_of_two_cookies",
     http_mode::two_cookies,
     success,
     "sysauth=abc123; path=/",
     page,
     1,
     {}},
    {"lower_case_cookie_is_not_taken", http_mode::lower_case_cookie, success, "", page, 1, {}},
    {"redirect_first",
     http_mode::redirect_with_cookie,
     success,
     "sysauth=abc123; path=/",
     "",
     1,
     {}},
    {"digest_then_ok", http_mode::digest, success, "sysauth=second", page, 2, {}},
    {"basic_challenge_gets_digest", http_mode::digest, success, "sysauth=second", page, 2,
     fakes::http_challenge_t{"fake-realm", "", R"(Basic realm="fake-realm")"}},
    {"digest_then_redirect", http_mode::redirect_after_challenge, generic, "", "", 2, {}},
    {"digest_rejected", http_mode::wrong_password, generic, "", "", 2, {}},
    {"challenge_without_header", http_mode::challenge_without_header, generic, "", "", 1, {}},
    {"status_403", http_mode::status_403, unauthorized, "", "", 1, {}},
    {"status_404", http_mode::status_404, unauthorized, "", "", 1, {}},
    {"status_500", http_mode::status_500, unauthorized, "", "", 1, {}},
    {"header_over_8_kib", http_mode::huge_header, bhttp::error::header_limit, "", "", 1, {}},
    {"body_over_8_mib", http_mode::huge_body_length, bhttp::error::body_limit, "", "", 1, {}},
};

class http_client_status_test : public http_client_test,
                                public ::testing::WithParamInterface<status_case_t> {};

// Every row is checked on all four counts: error, cookie, body and the number of requests.
TEST_P(http_client_status_test, reports_by_status) {
    const auto& c = GetParam();
    server_.set_mode(c.mode);
    if (c.challenge) {
        server_.set_challenge(*c.challenge);
    }

    const auto result = get(blink_status);

    EXPECT_EQ(result.error, c.error) << result.error.message();
    EXPECT_EQ(result.cookie, c.cookie);
    EXPECT_EQ(result.body, c.body);
    EXPECT_EQ(requests_of_one_connection().size(), c.requests);
}

INSTANTIATE_TEST_SUITE_P(statuses, http_client_status_test, ::testing::ValuesIn(status_cases),
                         [](const auto& info) { return std::string{info.param.name}; });

// The server unquotes the username parameter before comparing, so this passes only if the header
// escapes the quote and backslash while the hash uses the raw name.
TEST_F(http_client_test, quoted_user_name_is_accepted_by_a_server_that_unquotes_it) {
    server_.set_credentials({"ro\"ot\\", "secret"});
    const auto result = get(blink_status, with_user("ro\"ot\\", "secret"));
    EXPECT_FALSE(result.error) << result.error.message();
    EXPECT_EQ(result.body, page);
    const auto requests = requests_of_one_connection();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[1].raw.find(R"(username="ro\"ot\\")"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Deadlines, refusals and requests that must not go out.

constexpr auto short_deadline = 200ms;
// Slack for a loaded machine running sanitizers.
constexpr auto slack = 1500ms;

// The silent server accepts and never answers; the deadline must cancel the exchange with
// operation_aborted no sooner than 200 ms.
TEST_F(http_client_test, silent_server_is_cut_off_by_the_deadline) {
    server_.set_mode(http_mode::silent);
    const auto result = get(blink_status, with_deadline(short_deadline));
    EXPECT_EQ(result.error, asio::error::operation_aborted);
    EXPECT_EQ(result.error.message(), "Operation canceled");
    EXPECT_EQ(result.body, "");
    EXPECT_GE(result.elapsed, short_deadline);
    EXPECT_LT(result.elapsed, short_deadline + slack);
}

// Two steps that each fit one deadline but not both together; wide enough
// margins for a loaded machine running sanitizers.
constexpr auto step_deadline = 800ms;
// The fake waits this long before each reply: 500 ms fits one 800 ms deadline, while two replies,
// 1000 ms, would not.
constexpr auto step_delay = 500ms;

TEST_F(http_client_test, stall_after_the_challenge_gets_a_deadline_of_its_own) {
    // The 401 comes at 500 ms; the Digest answer's own deadline ends at 1300.
    server_.set_mode(http_mode::challenge_then_stall);
    server_.set_delay(step_delay);
    const auto result = get(blink_status, with_deadline(step_deadline));
    EXPECT_EQ(result.error, asio::error::operation_aborted) << result.error.message();
    EXPECT_EQ(result.body, "");
    // At least 500 + 800 = 1300 ms shows the deadline restarted for the Digest request instead of
    // running from the first one.
    EXPECT_GE(result.elapsed, step_delay + step_deadline);
    EXPECT_LT(result.elapsed, step_delay + step_deadline + slack);
    EXPECT_EQ(requests_of_one_connection().size(), 2u);
}

TEST_F(http_client_test, digest_exchange_longer_than_one_deadline_succeeds) {
    // Each step fits its deadline, both together do not: the first deadline,
    // cancelled after the 401, must not close the socket later.
    server_.set_delay(step_delay);
    const auto result = get(blink_status, with_deadline(step_deadline));
    EXPECT_FALSE(result.error) << result.error.message();
    EXPECT_EQ(result.body, page);
    // Two delayed replies take at least 1000 ms, more than a single 800 ms deadline would allow.
    EXPECT_GE(result.elapsed, 2 * step_delay);
}

TEST_F(http_client_test, server_closing_after_the_challenge_fails_the_request) {
    server_.set_mode(http_mode::challenge_then_close);
    const auto result = get(blink_status);
    // Which error arrives depends on how the closed socket is noticed, so any of the three is
    // accepted.
    EXPECT_TRUE(result.error == bhttp::error::end_of_stream ||
                result.error == asio::error::connection_reset ||
                result.error == asio::error::broken_pipe)
        << result.error.message();
    EXPECT_EQ(result.body, "");
    EXPECT_EQ(result.cookie, "");
}

TEST_F(http_client_test, refused_connection_reports_the_refusal_and_releases_the_client) {
    const auto port = fakes::fake_tcp_miner::refused_port();
    // A 30 s deadline makes it obvious if the client were held until the deadline rather than
    // released on the refusal.
    auto args = with_deadline(30s);
    args.port = port;
    const auto result = get(blink_status, args);
    EXPECT_EQ(result.error, asio::error::connection_refused) << result.error.message();
    EXPECT_EQ(result.body, "");
    // Let go at once, not at the deadline.
    const auto released_by = clock_type::now() + 5s;
    // Polls for up to 5 s until the handler, and with it the client, has been freed.
    while (!result.client.expired() && clock_type::now() < released_by) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(result.client.expired());
}

TEST_F(http_client_test, a_socket_on_a_reserved_descriptor_fails_as_too_many_open_files) {
    // Every number below the limit kept back: the socket is closed again
    // before it connects.
    client_args_t all_kept;
    // With the maximum reserve, every descriptor number falls inside it.
    all_kept.reserved_descriptors = std::numeric_limits<std::uint64_t>::max();
    const auto refused = get(blink_status, all_kept);
    EXPECT_EQ(refused.error, asio::error::no_descriptors);
    EXPECT_EQ(refused.error.message(), "Too many open files");
    EXPECT_EQ(refused.body, "");

    // The service's reserve, far below this process's limit.
    client_args_t some_kept;
    some_kept.reserved_descriptors = 64;
    EXPECT_EQ(get(blink_status, some_kept).body, R"({"blink":true})");
    EXPECT_EQ(requests_of_one_connection().size(), 2u);
}

TEST_F(http_client_test, unsafe_user_name_fails_before_anything_is_sent) {
    // Each name holds a control byte, so the client must refuse before connecting and the server
    // sees no connection at all.
    for (const auto& name : {"root\r\nX-Injected: 1"s, "root\n"s, "ro\0ot"s, "root\x7f"s}) {
        const auto result = get(blink_status, with_user(name));
        EXPECT_EQ(result.error, asio::error::invalid_argument) << result.error.message();
        EXPECT_EQ(result.error.message(), "Invalid argument");
    }
    EXPECT_TRUE(server_.connections().empty());
}

TEST_F(http_client_test, user_name_too_long_for_a_header_fails_without_throwing) {
    // Beast refuses field values over 65,533 bytes with an exception.
    const auto bare =
        common::http::digest_authorization("", "root", "", "", "GET", blink_status).size();
    // bare is the value's length with an empty name, realm and nonce; since 'a' needs no escaping,
    // this name makes the value exactly 65,533 bytes when realm and nonce are empty.
    const auto fits_alone = std::string(65533 - bare, 'a');
    // The server would accept this name, so any failure comes from the client's length check, not
    // from a rejected login.
    server_.set_credentials({fits_alone, "root"});

    // Too long even without realm and nonce: nothing is sent.
    EXPECT_EQ(get(blink_status, with_user(fits_alone + 'a')).error, asio::error::invalid_argument);
    EXPECT_TRUE(server_.connections().empty());

    // Too long only with the realm and nonce of the challenge.
    const auto result = get(blink_status, with_user(fits_alone));
    EXPECT_EQ(result.error, asio::error::invalid_argument) << result.error.message();
    // Only the first request, without Authorization, reaches the server; the overlong retry is
    // never sent.
    EXPECT_EQ(requests_of_one_connection().size(), 1u);
}

TEST_F(http_client_test, second_request_on_one_client_is_refused) {
    auto first = std::make_shared<outcome_t>();
    auto second = std::make_shared<outcome_t>();
    // Registered by hand so TearDown still checks that each callback ran once.
    outcomes_ = {first, second};
    // Same bookkeeping as start's handler, without timing or a client pointer, since the test
    // itself holds the client.
    const auto record = [](const std::shared_ptr<outcome_t>& outcome) {
        return [outcome](std::string&& cookie, std::string&& body,
                         const boost::system::error_code& ec) {
            ++outcome->calls;
            std::lock_guard lock{outcome->mutex};
            outcome->result = result_t{std::move(cookie), std::move(body), ec, {}, {}};
            outcome->called.notify_all();
        };
    };
    auto client =
        std::make_shared<request_response_client>(io_, "127.0.0.1", server_.port(), "root", "root");
    client->get(blink_status, record(first));
    client->get(blink_status, record(second));

    // The second get is answered with already_started while the first completes normally, over a
    // single connection.
    EXPECT_EQ(wait(*second).error, asio::error::already_started);
    EXPECT_EQ(wait(*first).body, page);
    EXPECT_EQ(server_.connections().size(), 1u);
}

// Uses its own io_context, not the fixture's threads, so it can show the error is delivered only
// once io.run() runs.
TEST(http_client_address_test, bad_address_is_reported_after_the_call_returns) {
    // Each is refused: an octet over 255, leading zeros, empty, three parts, a host name, IPv6 and
    // a leading space.
    for (const std::string ip :
         {"300.1.1.1", "192.168.001.010", "", "1.2.3", "miner.local", "::1", " 1.2.3.4"}) {
        SCOPED_TRACE(ip);
        asio::io_context io;
        int calls = 0;
        std::string cookie = "untouched";
        std::string body = "untouched";
        boost::system::error_code error;
        {
            auto client = std::make_shared<request_response_client>(io, ip, 80, "root", "root");
            client->get(blink_status,
                        [client, &calls, &cookie, &body, &error](
                            std::string&& c, std::string&& b, const boost::system::error_code& ec) {
                            ++calls;
                            cookie = std::move(c);
                            body = std::move(b);
                            error = ec;
                        });
        }
        // Nothing delivered yet: get does not call the handler from inside itself.
        EXPECT_EQ(calls, 0);
        io.run();
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(cookie, "");
        EXPECT_EQ(body, "");
        EXPECT_EQ(error, asio::error::invalid_argument);
    }
}

} // namespace
