// The connect steps: the upgrade request, refusals, step deadlines and a
// connect that arrives while another is running or done.
#include "wss_fixture.hpp"

#include "utils/open_file_budget.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace wss_test {
namespace {

using ::testing::HasSubstr;

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    return text;
}

class wss_connect_test : public wss_fixture {};

// Beast's plain client request and nothing else: no port in Host (the port is
// not 443), no extension offer, no User-Agent.
TEST_F(wss_connect_test, sends_the_plain_upgrade_request) {
    start_server();
    const auto client = open_client();
    const auto c = only_connection();
    client->close();

    EXPECT_EQ(c.request_line, "GET /v4/brvm HTTP/1.1");
    EXPECT_TRUE(c.request_problems.empty()) << ::testing::PrintToString(c.request_problems);
    std::vector<std::string> names;
    for (const auto& [name, value] : c.headers) {
        names.push_back(lower(name));
        if (lower(name) == "host") {
            EXPECT_EQ(value, "localhost");
        } else if (lower(name) == "upgrade") {
            EXPECT_EQ(lower(value), "websocket");
        } else if (lower(name) == "connection") {
            EXPECT_EQ(lower(value), "upgrade");
        } else if (lower(name) == "sec-websocket-key") {
            EXPECT_EQ(value.size(), 24u);
        } else if (lower(name) == "sec-websocket-version") {
            EXPECT_EQ(value, "13");
        }
    }
    EXPECT_THAT(names,
                ::testing::UnorderedElementsAre("host", "upgrade", "connection",
                                                "sec-websocket-key", "sec-websocket-version"));
}

TEST_F(wss_connect_test, refused_upgrade_fails_the_connect) {
    start_server({"--upgrade", "403"});
    const auto client = make_client();
    EXPECT_EQ(connect(client), generic_error());
    ASSERT_TRUE(server().wait_until(all_closed(1)));
    EXPECT_EQ(only_connection().response_status, 403);
    EXPECT_THAT(log_text(), HasSubstr("[debug] Websocket handshake error: "));
    EXPECT_EQ(delegate_->disconnects(), 0);
}

struct stalled_step_t {
    const char* name;
    std::vector<std::string> options;
    const char* logged;
};

void PrintTo(const stalled_step_t& value, std::ostream* out) {
    *out << value.name;
}

class wss_stalled_step_test : public wss_fixture,
                              public ::testing::WithParamInterface<stalled_step_t> {};

// A server that stops answering fails the step in flight after the step's
// deadline, and the client closes its socket. The deadline leaves the steps
// before the stalled one time to finish on a busy machine (a sanitized TLS
// handshake can take a second there), so the stall is what fails.
TEST_P(wss_stalled_step_test, fails_after_the_step_deadline) {
    start_server(GetParam().options);
    const auto client = make_client(quick(3s));
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(connect(client), generic_error());
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 12s);
    EXPECT_TRUE(server().wait_until(all_closed(1)));
    const auto log = log_text();
    EXPECT_THAT(log, HasSubstr(GetParam().logged));
    EXPECT_THAT(log, HasSubstr("timeout"));
    EXPECT_EQ(delegate_->disconnects(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    steps, wss_stalled_step_test,
    ::testing::Values(
        stalled_step_t{"tls", {"--tls", "stall"}, "[debug] SSL handshake error: "},
        stalled_step_t{"upgrade", {"--upgrade", "stall"}, "[debug] Websocket handshake error: "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(wss_connect_test, unreachable_or_unknown_servers_fail_their_step) {
    const auto refused = make_client(quick(), "localhost", "127.0.0.1", 1);
    EXPECT_EQ(connect(refused), generic_error());
    const auto unknown = make_client(quick(), "localhost", "no-such-host.invalid", 443);
    EXPECT_EQ(connect(unknown), generic_error());
    const auto log = log_text();
    EXPECT_THAT(log, HasSubstr("[debug] Connect error: "));
    EXPECT_THAT(log, HasSubstr("[debug] Resolve error: "));
}

// The last descriptors below the limit are kept for the web page: a link
// whose socket lands there lets it go at once.
TEST_F(wss_connect_test, a_socket_on_one_of_the_kept_descriptors_fails_the_connect) {
    start_server();
    const auto client = make_client();
    rlimit previous{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &previous), 0);
    // Every number above standard error is kept: wherever the socket goes,
    // it is one of them. (The lowest free number is no exact place: other
    // threads, the sanitizers' probes among them, open and close descriptors
    // of their own meanwhile.) Far fewer are open, so the kernel still has
    // numbers to give, and the refusal is the client's own.
    const int lowest_free = ::dup(STDERR_FILENO);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    rlimit lowered = previous;
    lowered.rlim_cur = static_cast<rlim_t>(STDERR_FILENO + 1) + utils::reserved_descriptors;
    ASSERT_LT(static_cast<rlim_t>(lowest_free) + 16, lowered.rlim_cur);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const auto result = connect(client);
    ::setrlimit(RLIMIT_NOFILE, &previous);
    EXPECT_EQ(result, generic_error());

    // With the limit back, a new client connects as ever.
    const auto again = make_client();
    EXPECT_EQ(connect(again), success());
    again->close();
    EXPECT_TRUE(server().wait_until(all_closed(2)));

    EXPECT_THAT(log_text(), HasSubstr("[debug] Connect error: system:24:Too many open files"));
}

TEST_F(wss_connect_test, a_second_connect_does_not_disturb_the_first) {
    start_server();
    const auto client = make_client();
    const auto first = start_connect(client);
    const auto during = start_connect(client);
    EXPECT_EQ(during->wait(), generic_error());
    EXPECT_EQ(first->wait(), success());
    const auto after = start_connect(client);
    EXPECT_EQ(after->wait(), success());
    client->close();
    EXPECT_TRUE(server().wait_until(all_closed(1)));
    EXPECT_EQ(server().connections().size(), 1u);

    const auto log = log_text();
    EXPECT_EQ(first->calls(), 1u);
    EXPECT_EQ(during->calls(), 1u);
    EXPECT_THAT(log, HasSubstr("[debug] Connection in progress"));
    EXPECT_THAT(log, HasSubstr("[debug] Connection active"));
}

} // namespace
} // namespace wss_test
