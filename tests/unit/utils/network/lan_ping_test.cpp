// Pings inside the test LAN (tests/fakes/netns/lan.sh run): 10.77.0.1 is this
// namespace's own address, h2 answers, h4 ignores pings, nobody is at .5, and
// h6 answers through the raw ICMP responder in the mode a test starts it with.
#include "utils/network/icmp/icmp.hpp"

#include "lan_support.hpp"
#include "support/child_process.hpp"
#include "support/io_threads.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

class lan_ping : public ::testing::Test {
protected:
    void SetUp() override {
        if (!lan_support::inside("lan")) {
            GTEST_SKIP() << "runs only inside 'tests/fakes/netns/lan.sh run'";
        }
    }

    // One ping on an event loop of its own, run by this thread.
    static bool ping(const std::string& address,
                     clock_type::duration wait = utils::icmp::default_wait) {
        boost::asio::io_context io_context;
        int calls = 0;
        bool result = false;
        utils::icmp::async_ping(
            io_context, address,
            [&](bool answered) {
                ++calls;
                result = answered;
            },
            wait);
        io_context.run();
        EXPECT_EQ(calls, 1) << address;
        return result;
    }

    // Runs a fixed shell command of the test; true when it succeeded.
    static bool run(const std::string& command) {
        return std::system(command.c_str()) == 0; // NOLINT(cert-env33-c): fixed texts
    }

    // The raw ICMP responder in h6, listening once this returns.
    static std::unique_ptr<test_support::child_process> responder(const std::string& mode) {
        auto child = std::make_unique<test_support::child_process>(
            std::vector<std::string>{lan_support::lan_sh(), "exec", "h6", OREMIND_TEST_PYTHON,
                                     OREMIND_NETNS_DIR "/icmp_responder.py", "--mode", mode},
            std::vector<std::string>{}, true);
        EXPECT_EQ(child->read_line(10s), "ready") << mode;
        return child;
    }
};

} // namespace

TEST_F(lan_ping, hosts_that_answer_give_true) {
    for (const std::string address : {"10.77.0.2", "10.77.0.1", "127.0.0.1", "10.77.0.3"}) {
        EXPECT_TRUE(ping(address)) << address;
    }
}

TEST_F(lan_ping, silent_hosts_give_false_once_the_wait_is_over) {
    for (const std::string address : {"10.77.0.4", "10.77.0.5"}) {
        const auto start = clock_type::now();
        EXPECT_FALSE(ping(address)) << address;
        const auto took = clock_type::now() - start;
        EXPECT_GE(took, utils::icmp::default_wait) << address;
        EXPECT_LT(took, 2s) << address;
    }
    const auto start = clock_type::now();
    EXPECT_FALSE(ping("10.77.0.4", 150ms));
    EXPECT_GE(clock_type::now() - start, 150ms);
}

TEST_F(lan_ping, an_ipv6_address_gives_false_after_a_logged_connect_error) {
    const test_support::log_capture log;
    EXPECT_FALSE(ping("::1"));
    const std::regex line(
        R"(\[error\] ::1 ec '[a-z]+:97', 'Address family not supported by protocol'(\n|$))");
    EXPECT_TRUE(std::regex_search(log.text(), line)) << log.text();
}

TEST_F(lan_ping, only_a_timely_echo_reply_counts) {
    const struct {
        std::string mode;
        clock_type::duration wait;
        bool answered;
    } cases[] = {
        // The responder itself works. A program answering in a loaded
        // machine's namespace may take longer than 20 ms; the kernel's own
        // replies are timely (hosts_that_answer_give_true).
        {"reply", 1s, true},
        {"late", utils::icmp::default_wait, false}, // 50 ms after the request
        {"late", 1s, true},
        {"type3", utils::icmp::default_wait, false},
        {"short", utils::icmp::default_wait, false}, // 27 bytes
    };
    for (const auto& c : cases) {
        const auto h6 = responder(c.mode);
        EXPECT_EQ(ping("10.77.0.6", c.wait), c.answered) << c.mode;
    }
}

TEST_F(lan_ping, the_request_is_the_fixed_eight_bytes) {
    const auto h6 = responder("capture");
    EXPECT_FALSE(ping("10.77.0.6"));
    EXPECT_EQ(h6->read_line(5s), "0800f7fe00010000");
}

TEST_F(lan_ping, one_echo_request_per_call) {
    const auto before = lan_support::icmp_counter("OutEchos");
    ASSERT_GE(before, 0);
    EXPECT_FALSE(ping("10.77.0.4"));
    EXPECT_FALSE(ping("999.1.1.1"));
    EXPECT_FALSE(ping("::1"));
    EXPECT_EQ(lan_support::icmp_counter("OutEchos"), before + 1);
}

TEST_F(lan_ping, the_callback_never_runs_before_async_ping_returns) {
    boost::asio::io_context io_context;
    const std::vector<std::string> addresses{"127.0.0.1", "10.77.0.2", "10.77.0.5", "::1",
                                             "local host"};
    std::vector<int> calls(addresses.size(), 0);
    bool returned = false;
    bool inline_call = false;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        returned = false;
        utils::icmp::async_ping(io_context, addresses[i], [&, i](bool) {
            ++calls[i];
            inline_call = inline_call || !returned;
        });
        returned = true;
    }
    io_context.run();
    EXPECT_FALSE(inline_call);
    EXPECT_EQ(calls, std::vector<int>(addresses.size(), 1));
}

TEST_F(lan_ping, many_concurrent_pings_on_four_threads) {
    test_support::io_threads loop{4};
    auto& io_context = loop.io();
    const struct {
        std::string address;
        bool answered;
    } hosts[] = {{"10.77.0.2", true},  {"10.77.0.1", true},  {"127.0.0.1", true},
                 {"10.77.0.4", false}, {"10.77.0.5", false}, {"::1", false}};
    std::mutex mutex; // held around each call, as the configurator does
    std::atomic<int> done{0};
    std::vector<std::string> wrong;
    constexpr int rounds = 40;
    for (int round = 0; round < rounds; ++round) {
        for (const auto& host : hosts) {
            const std::lock_guard lock(mutex);
            utils::icmp::async_ping(
                io_context, host.address,
                [&, address = host.address, expected = host.answered](bool answered) {
                    const std::lock_guard inner(mutex);
                    if (answered != expected) {
                        wrong.push_back(address);
                    }
                    ++done;
                },
                host.answered ? clock_type::duration(2s) : clock_type::duration(20ms));
        }
    }
    const auto deadline = clock_type::now() + 30s;
    constexpr int total = rounds * static_cast<int>(std::size(hosts));
    while (done < total && clock_type::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    loop.drain();
    EXPECT_EQ(done, total);
    EXPECT_EQ(wrong, std::vector<std::string>{});
}

// A request the kernel drops on its way out is a shortage of the machine,
// not a silent host: a raw socket hears of such a drop (ENOBUFS, also what a
// full neighbour table gives) only when it asks for errors. The link here
// drops everything it is given: a queue of no packets.
TEST_F(lan_ping, a_request_dropped_on_its_way_out_is_a_shortage) {
    ASSERT_TRUE(run("ip link add drop0 type veth peer name drop0p && ip link set drop0p up && "
                    "ip addr add 10.78.0.1/30 dev drop0 && ip link set drop0 up && "
                    "ip neigh replace 10.78.0.2 lladdr 02:78:00:00:00:02 dev drop0 nud permanent "
                    "&& tc qdisc replace dev drop0 root pfifo limit 0"));
    boost::asio::io_context io_context;
    std::vector<utils::icmp::echo_result> results;
    boost::system::error_code error;
    utils::icmp::async_echo(
        io_context, "10.78.0.2",
        [&](utils::icmp::echo_result result, const boost::system::error_code& shortage) {
            results.push_back(result);
            error = shortage;
        });
    io_context.run();
    run("ip link del drop0");
    EXPECT_EQ(results,
              std::vector<utils::icmp::echo_result>{utils::icmp::echo_result::no_resources});
    // The kernel's own error, which a scan that gives up names.
    EXPECT_EQ(error, boost::system::error_code(ENOBUFS, boost::system::system_category()));
}

// A route that refuses the address ends the echo at once with its error
// logged, like any other failed ping: no wait for room would mend it. A
// blackhole route's refusal is EINVAL, which a send may also get from a
// neighbour table without room; the connect tells them apart.
TEST_F(lan_ping, a_route_that_refuses_the_address_is_no_shortage) {
    const struct {
        std::string route;
        std::string error;
    } cases[] = {
        {"blackhole", "Invalid argument"},
        {"unreachable", "No route to host"},
        {"prohibit", "Permission denied"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(run("ip route add " + c.route + " 10.77.0.5/32")) << c.route;
        const test_support::log_capture log;
        boost::asio::io_context io_context;
        std::vector<utils::icmp::echo_result> results;
        utils::icmp::async_echo(
            io_context, "10.77.0.5",
            [&](utils::icmp::echo_result result, const boost::system::error_code& shortage) {
                results.push_back(result);
                EXPECT_FALSE(shortage) << c.route;
            });
        io_context.run();
        run("ip route del 10.77.0.5/32");
        EXPECT_EQ(results, std::vector<utils::icmp::echo_result>{utils::icmp::echo_result::silent})
            << c.route;
        const std::regex line(R"(\[error\] 10\.77\.0\.5 ec '[a-z]+:\d+', ')" + c.error +
                              R"('(\n|$))");
        EXPECT_TRUE(std::regex_search(log.text(), line)) << c.route << ": " << log.text();
    }
}
