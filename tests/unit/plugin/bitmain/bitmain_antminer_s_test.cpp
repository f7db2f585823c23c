// The Antminer plugin against a fake Antminer at 127.0.0.2: its command port
// (any port) and its web interface, which the plugin always reaches on port
// 80. The test program runs in a network namespace of its own.
#include "build_config.hpp"
#include "fakes/fake_http_server.hpp"
#include "fakes/fake_tcp_miner.hpp"
#include "om_error.hpp"
#include "plugin/manager_impl.hpp"
#include "plugin/plugins/bitmain/bitmain_antminer_s.hpp"
#include "support/completion.hpp"
#include "support/io_threads.hpp"
#include "support/log_capture.hpp"
#include "support/status_json.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Both fakes listen on this address.
const std::string address = "127.0.0.2";
const std::string version_command = R"({"command":"version"})";
const std::string stats_command = R"({"command":"stats"})";
const std::string pools_command = R"({"command":"pools"})";
const std::string blink_status_page = "/cgi-bin/get_blink_status.cgi";

// A healthy Antminer mining on the maker's pool, its LED on.
struct fake_antminer {
    // The three commands are answered from fixtures. The web fake serves the LED status page as
    // JSON, while blink.cgi and reboot.cgi return plain bodies that later reach the debug log.
    fake_antminer()
        : tcp(address) {
        tcp.set(version_command, test_support::fixture("bitmain/version.json"));
        tcp.set(stats_command, test_support::fixture("bitmain/stats.json"));
        tcp.set(pools_command, test_support::fixture("bitmain/pools.json"));
        fakes::http_server_options_t options;
        options.address = address;
        options.port = 80;
        web = std::make_unique<fakes::fake_http_server>(options);
        web->set_page(blink_status_page, test_support::fixture("bitmain/get_blink_status.json"),
                      "application/json");
        web->set_page("/cgi-bin/blink.cgi", "ok");
        web->set_page("/cgi-bin/reboot.cgi", "rebooting");
    }

    fakes::fake_tcp_miner tcp;
    std::unique_ptr<fakes::fake_http_server> web; // reset: port 80 closed
};

struct poll_result {
    data::mining::status_t status;
    boost::system::error_code ec;
};

class bitmain_plugin : public ::testing::Test {
protected:
    ~bitmain_plugin() override { loop_.stop(); }

    std::shared_ptr<plugin::bitmain_antminer_s>
    make_plugin(const std::string& ip, std::uint16_t port, const std::string& username = "root",
                std::chrono::steady_clock::duration interval = 1h,
                std::chrono::steady_clock::duration deadline = 500ms) {
        // The default 500 ms deadline keeps the stalling and silent rows of the failure table
        // short; they end with operation_aborted.
        auto p = std::make_shared<plugin::bitmain_antminer_s>(io_, interval, deadline);
        p->configure({ip, port}, {username, "root"});
        return p;
    }

    // Starts the plugin and returns the report of its first poll.
    static poll_result first_poll(const std::shared_ptr<plugin::bitmain_antminer_s>& p) {
        // Both handlers share one promise and keep it alive, so whichever reports first fulfils
        // it; a second report would make set_value throw.
        auto result = std::make_shared<std::promise<poll_result>>();
        p->status_handler = [result](data::mining::status_t&& s) {
            result->set_value({std::move(s), {}});
        };
        p->error_handler = [result](const boost::system::error_code& ec) {
            result->set_value({{}, ec});
        };
        p->start();
        // This blocks the test thread until an io thread reports.
        return result->get_future().get();
    }

    poll_result poll_once(const std::string& ip, std::uint16_t port,
                          const std::string& username = "root") {
        auto p = make_plugin(ip, port, username);
        auto out = first_poll(p);
        // stop comes only after the first report, and with the 1 h interval no second poll starts
        // before it.
        p->stop();
        return out;
    }

    test_support::io_threads loop_{3};
    boost::asio::io_context& io_ = loop_.io();
};

TEST_F(bitmain_plugin, one_poll_asks_the_command_port_then_the_led_page_and_publishes_the_miner) {
    fake_antminer miner;
    const test_support::log_capture log;
    const auto [status, ec] = poll_once(address, miner.tcp.port());
    ASSERT_FALSE(ec) << ec.message();

    const auto commands = miner.tcp.connections();
    // Each command uses a connection of its own, in the order version, stats, pools.
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_EQ(commands[0].received, version_command);
    EXPECT_EQ(commands[1].received, stats_command);
    EXPECT_EQ(commands[2].received, pools_command);
    const auto web = miner.web->connections();
    ASSERT_EQ(web.size(), 1u);
    // Both LED page requests share one connection. The first goes out without credentials, and the
    // second repeats it with a Digest Authorization header built from the fake's realm and nonce.
    ASSERT_EQ(web[0].requests.size(), 2u);
    EXPECT_EQ(web[0].requests[0].raw,
              "GET /cgi-bin/get_blink_status.cgi HTTP/1.1\r\nHost: 127.0.0.2\r\n"
              "User-Agent: Boost.Beast/351\r\nContent-Type: text/plain\r\n\r\n");
    EXPECT_NE(web[0].requests[1].raw.find(
                  "\r\nAuthorization: Digest username=\"root\", realm=\"fake-realm\", "
                  "nonce=\"n0nce1\", uri=\"/cgi-bin/get_blink_status.cgi\", "
                  "response=\"cfa77d26dcc7f8c34fc5963b05081927\"\r\n"),
              std::string::npos)
        << web[0].requests[1].raw;
    EXPECT_EQ(web[0].requests[1].status, 200);

    EXPECT_EQ(status, test_support::fixture_status("bitmain"));

    // The logs name the configured command port, not the web port.
    EXPECT_TRUE(log.contains("[info] Retrieving data from bitmain_series_s 127.0.0.2:" +
                             std::to_string(miner.tcp.port())));
    // A healthy miner must give no error line at any step.
    EXPECT_FALSE(log.contains("[error]")) << log.text();
}

TEST_F(bitmain_plugin, rates_and_pools_become_the_status_figures) {
    struct row {
        const char* name;
        std::string rate_unit;
        std::string chain_rate;
        std::string pools;
        double hashrate;
        const char* pool;
        const char* user;
        const char* worker;
    };
    const auto pools_of = [](const std::string& entries) {
        return R"({"POOLS":[)" + entries + "]}";
    };
    const std::string active = R"("Has Stratum":true,"Stratum Active":true)";
    // The hashrate is the chain rate scaled by rate_unit: TH 95.5 gives 9.55e13 and MH 2 gives
    // 2e6, while an unknown unit or an overflowing product gives 0. The pool with the lowest
    // Priority number wins, and its User splits at the first dot: "A.B.C" gives user "A" and
    // worker "B.C". With no pools, state is unknown instead of mining.
    const std::vector<row> table = {
        {"unknown unit", "KH", "5",
         pools_of(R"({"URL":"p","Priority":0,"User":"A.B.C",)" + active + "}"), 0.0, "p", "A",
         "B.C"},
        {"overflowing rate", "PH", "1e300",
         pools_of(R"({"URL":"p","Priority":0,"User":"solo",)" + active + "}"), 0.0, "p", "solo",
         ""},
        {"tera", "TH", "95.5", pools_of(""), 9.55e13, "", "", ""},
        {"lowest priority number", "MH", "2",
         pools_of(R"({"URL":"p3","Priority":3,"User":"a3",)" + active +
                  R"(},{"URL":"p0","Priority":0,"User":"a0",)" + active + "}"),
         2e6, "p0", "a0", ""},
    };
    for (const auto& r : table) {
        fake_antminer miner;
        // Only the stats and pools replies change per row; the version reply and the LED page stay
        // as in the fixtures.
        miner.tcp.set(stats_command, R"({"STATS":[{"ID":"X","rate_unit":")" + r.rate_unit +
                                         R"(","chain_rate1":")" + r.chain_rate + R"("}]})");
        miner.tcp.set(pools_command, r.pools);
        const auto [status, ec] = poll_once(address, miner.tcp.port());
        ASSERT_FALSE(ec) << r.name << ": " << ec.message();
        ASSERT_EQ(status.boards.size(), 1u) << r.name;
        EXPECT_EQ(status.boards[0].hashrate, r.hashrate) << r.name;
        EXPECT_EQ(status.pool, r.pool) << r.name;
        EXPECT_EQ(status.user, r.user) << r.name;
        EXPECT_EQ(status.worker, r.worker) << r.name;
        EXPECT_EQ(status.state,
                  *r.pool == '\0' ? data::mining::state_t::unknown : data::mining::state_t::mining)
            << r.name;
    }
}

TEST_F(bitmain_plugin, any_failed_step_fails_the_poll_with_its_error) {
    struct row {
        const char* name;
        std::function<void(fake_antminer&)> setup;
        boost::system::error_code expected;
        std::size_t commands;     // connections to the command port
        std::size_t web_requests; // requests to port 80
        std::string username = "root";
    };
    const auto om_code = [](om::errc code) { return om::make_error_code(code); };
    // The counts show where the poll stopped. A command-port failure cuts off the later commands
    // and the LED page. A web failure comes after all three commands.
    const std::vector<row> table = {
        {"web port closed", [](auto& m) { m.web.reset(); }, boost::asio::error::connection_refused,
         3, 0},
        {"wrong password",
         [](auto& m) {
             // The digest exchange still takes two requests, but the rejection surfaces as a
             // generic error.
             m.web->set_credentials({"root", "other"});
         },
         om_code(om::errc::generic), 3, 2},
        {"first status 403", [](auto& m) { m.web->set_mode(fakes::http_mode::status_403); },
         om_code(om::errc::http_unauthorized), 3, 1},
        {"401 then stall", [](auto& m) { m.web->set_mode(fakes::http_mode::challenge_then_stall); },
         boost::asio::error::operation_aborted, 3, 2},
        {"blink not a boolean",
         [](auto& m) { m.web->set_page(blink_status_page, R"({"blink":"on"})"); },
         om_code(om::errc::plugin_request_response), 3, 2},
        {"stats not JSON", [](auto& m) { m.tcp.set(stats_command, "{"); },
         om_code(om::errc::plugin_request_response), 2, 0},
        {"only Mara firmware",
         [](auto& m) {
             // The version step fails, so stats and pools are never sent.
             m.tcp.set(version_command, R"({"VERSION":[{"Miner":"Mara","Type":"X"}]})");
         },
         om_code(om::errc::plugin_request_response), 1, 0},
        {"command port silent",
         [](auto& m) { m.tcp.set(version_command, "", fakes::reply_mode::silent); },
         boost::asio::error::operation_aborted, 1, 0},
        {"user name with a line end", [](auto&) {}, boost::asio::error::invalid_argument, 3, 0,
         "root\r\nX-Injected: 1"},
    };
    for (const auto& r : table) {
        fake_antminer miner;
        r.setup(miner);
        const test_support::log_capture log;
        const auto [status, ec] = poll_once(address, miner.tcp.port(), r.username);
        EXPECT_EQ(ec, r.expected) << r.name << ": " << ec.message();
        EXPECT_EQ(miner.tcp.connections().size(), r.commands) << r.name;
        // miner.web is null in the closed-port row, so the web counts are skipped there.
        if (miner.web) {
            std::size_t requests = 0;
            for (const auto& c : miner.web->connections()) {
                requests += c.requests.size();
            }
            EXPECT_EQ(requests, r.web_requests) << r.name;
            // No request also means no connection was opened; for the line-end user name, the
            // plugin refuses before connecting.
            if (r.web_requests == 0) {
                EXPECT_TRUE(miner.web->connections().empty()) << r.name;
            }
        }
        // Every failure logs one error line that names the command port and quotes the error's
        // message.
        EXPECT_TRUE(log.contains("[error] Data retrieval from bitmain_series_s 127.0.0.2:" +
                                 std::to_string(miner.tcp.port()) + " '" + r.expected.message() +
                                 "'"))
            << r.name << ": " << log.text();
    }
}

TEST_F(bitmain_plugin, an_address_that_is_no_ipv4_address_fails_the_poll_without_throwing) {
    const test_support::log_capture log;
    // 300 is out of range for an IPv4 octet; the failure arrives through error_handler, and the
    // test waits on that report.
    const auto [status, ec] = poll_once("300.1.1.1", 4028);
    EXPECT_EQ(ec, boost::asio::error::invalid_argument);
    EXPECT_TRUE(log.contains("[error] Data retrieval from bitmain_series_s 300.1.1.1:4028 "
                             "'Invalid argument'"));
}

TEST_F(bitmain_plugin, detect_needs_a_version_entry_that_is_no_mara) {
    fake_antminer miner;
    auto p = make_plugin(address, miner.tcp.port());
    // detect uses only the version command; the two detects make two command connections and none
    // to port 80.
    EXPECT_EQ(test_support::wait_for_completion([&](auto done) { p->detect(done); }),
              om::make_error_code(om::errc::success));

    miner.tcp.set(
        version_command,
        R"({"VERSION":[{"Miner":"Mara fw 1.0","Type":"X"},{"Miner":"Mara 2","Type":"Y"}]})");
    EXPECT_EQ(test_support::wait_for_completion([&](auto done) { p->detect(done); }),
              om::make_error_code(om::errc::plugin_request_response));
    EXPECT_EQ(miner.tcp.connections().size(), 2u);
    EXPECT_TRUE(miner.web->connections().empty());

    // A refused connection is handed on as the detect result.
    auto refused = make_plugin(address, fakes::fake_tcp_miner::refused_port(address));
    EXPECT_EQ(test_support::wait_for_completion([&](auto done) { refused->detect(done); }),
              boost::asio::error::connection_refused);
}

// A stop while a step is in flight ends the loop: the step's reply is not
// reported, nothing more is sent, and the plugin is freed.
TEST_F(bitmain_plugin, stop_during_a_delayed_step_drops_the_poll) {
    // A stop comes during the LED request in one pass and during the pools reply in the other,
    // each delayed by 300 ms.
    for (const bool delay_led_step : {true, false}) {
        fake_antminer miner;
        if (delay_led_step) {
            miner.web->set_delay(300ms);
        } else {
            miner.tcp.set(pools_command, R"({"POOLS":[]})", fakes::reply_mode::reply_then_close,
                          300ms);
        }
        // With a 20 ms interval, a loop that was still running would soon poll again; the 2 s
        // deadline cannot expire before the stop.
        auto p = make_plugin(address, miner.tcp.port(), "root", 20ms, 2s);
        std::atomic<int> reports{0};
        p->status_handler = [&reports](data::mining::status_t&&) { ++reports; };
        p->error_handler = [&reports](const boost::system::error_code&) { ++reports; };
        const test_support::log_capture log;
        p->start();
        if (delay_led_step) {
            // This waits until the delayed step has begun: the LED connection, or the third
            // command connection.
            ASSERT_TRUE(miner.web->wait_for_connections(1, 5s));
        } else {
            ASSERT_TRUE(miner.tcp.wait_for_connections(3, 5s));
        }
        p->stop();
        const std::weak_ptr<plugin::bitmain_antminer_s> weak = p;
        p.reset();
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (!weak.expired() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(weak.expired()) << delay_led_step;
        // Another 200 ms gives the delayed reply time to arrive; it must be neither reported nor
        // followed by more requests.
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(reports.load(), 0) << delay_led_step;
        // Three command connections in both passes means nothing was sent after stop.
        EXPECT_EQ(miner.tcp.connections().size(), 3u) << delay_led_step;
        EXPECT_EQ(miner.web->connections().size(), delay_led_step ? 1u : 0u);
        // A poll dropped by stop is not logged as a failure.
        EXPECT_FALSE(log.contains("[error]")) << log.text();
    }
}

// Requests still pending when the event loop is torn down (the service
// stopping mid-poll) must not keep the plugin, its clients or their handlers
// alive.
TEST(bitmain_plugin_lifetime, requests_pending_when_the_event_loop_ends_free_the_plugin) {
    // The pending step never answers, and the 1 h deadline keeps it from timing out, so only the
    // end of the event loop can release it.
    for (const bool web_pending : {false, true}) {
        fake_antminer miner;
        if (web_pending) {
            miner.web->set_mode(fakes::http_mode::silent);
        } else {
            miner.tcp.set(version_command, "", fakes::reply_mode::silent);
        }
        std::weak_ptr<plugin::bitmain_antminer_s> weak;
        {
            // A loop of its own lets the test end it inside this scope while the request is still
            // pending.
            test_support::io_threads loop{1};
            auto p = std::make_shared<plugin::bitmain_antminer_s>(loop.io(), 1h, 1h);
            p->configure({address, miner.tcp.port()}, {"root", "root"});
            p->status_handler = [](data::mining::status_t&&) {};
            p->error_handler = [](const boost::system::error_code&) {};
            p->start();
            if (web_pending) {
                ASSERT_TRUE(miner.web->wait_for_requests(1, 5s));
            } else {
                ASSERT_TRUE(miner.tcp.wait_for_connections(1, 5s));
            }
            // The test drops its pointer before stopping the loop; once the scope ends, nothing
            // may still hold the plugin.
            weak = p;
            p.reset();
            loop.stop();
        }
        EXPECT_TRUE(weak.expired()) << web_pending;
    }
}

TEST_F(bitmain_plugin, locate_and_reboot_go_to_the_web_interface_and_leave_the_led_state_alone) {
    fake_antminer miner;
    // The miner switches its LED as told; the plugin learns it at the next poll.
    auto* web = miner.web.get();
    // The hook copies each blink.cgi body onto the status page, so the page reads back whatever
    // locate last set.
    web->set_request_hook([web](const fakes::http_request_record_t& request) {
        if (request.target == "/cgi-bin/blink.cgi") {
            web->set_page(blink_status_page, request.body, "application/json");
        }
    });
    auto p = make_plugin(address, miner.tcp.port());
    // The fixture page has the LED on.
    EXPECT_TRUE(first_poll(p).status.locate);

    const test_support::log_capture log;
    // blink.cgi now answers with a line end and a forged log tag, to check how reply bodies are
    // logged.
    web->set_page("/cgi-bin/blink.cgi", "done\r\n[error] forged");
    EXPECT_EQ(test_support::wait_for_completion([&](auto done) { p->locate(true, done); }),
              om::make_error_code(om::errc::success));
    EXPECT_EQ(test_support::wait_for_completion([&](auto done) { p->locate(false, done); }),
              om::make_error_code(om::errc::success));
    EXPECT_EQ(test_support::wait_for_completion([&](auto done) { p->reboot(done); }),
              om::make_error_code(om::errc::success));

    const auto web_records = web->connections();
    // There are four connections: the first poll's LED read, locate on, locate off and reboot.
    // Each exchange is two requests on its own connection, unsigned and then signed.
    ASSERT_EQ(web_records.size(), 4u);
    const auto& on = web_records[1].requests;
    ASSERT_EQ(on.size(), 2u);
    // The unsigned POST carries the JSON body and its length, and the signed repeat sends the same
    // body.
    EXPECT_EQ(on[0].raw, "POST /cgi-bin/blink.cgi HTTP/1.1\r\nHost: 127.0.0.2\r\n"
                         "User-Agent: Boost.Beast/351\r\nContent-Type: application/json\r\n"
                         "Content-Length: 14\r\n\r\n{\"blink\":true}");
    EXPECT_NE(on[1].raw.find("response=\"8fac93080525937c0130e4e619c7dc97\""), std::string::npos);
    EXPECT_EQ(on[1].body, R"({"blink":true})");
    const auto& off = web_records[2].requests;
    ASSERT_EQ(off.size(), 2u);
    EXPECT_NE(off[0].raw.find("\r\nContent-Length: 15\r\n"), std::string::npos);
    EXPECT_EQ(off[0].body, R"({"blink":false})");
    EXPECT_EQ(off[1].body, R"({"blink":false})");
    EXPECT_EQ(off[1].status, 200);
    const auto& reboot = web_records[3].requests;
    ASSERT_EQ(reboot.size(), 2u);
    // reboot is sent as a GET.
    EXPECT_EQ(reboot[0].raw.rfind("GET /cgi-bin/reboot.cgi HTTP/1.1\r\n", 0), 0u);
    EXPECT_NE(reboot[1].raw.find("response=\"a97150e125c52a646daa38492947e8da\""),
              std::string::npos);
    // The command port saw only the poll.
    EXPECT_EQ(miner.tcp.connections().size(), 3u);

    // The reply bodies reach the log as outside text, escaped.
    EXPECT_TRUE(log.contains("[debug] done\\r\\n[error] forged")) << log.text();
    EXPECT_TRUE(log.contains("[debug] rebooting"));
    // The line end was escaped, so the forged tag never starts a log line of its own.
    EXPECT_FALSE(log.contains("\n[error] forged"));

    // Locate does not touch the state the last poll read...
    std::promise<bool> republished;
    p->status_handler = [&](data::mining::status_t&& s) { republished.set_value(s.locate); };
    // This republishes the last polled state, which still has the LED on even though locate(false)
    // succeeded.
    p->publish_status();
    EXPECT_TRUE(republished.get_future().get());
    // ...the next poll reads the LED back.
    std::promise<bool> polled;
    p->status_handler = [&](data::mining::status_t&& s) { polled.set_value(s.locate); };
    // start runs a new poll, which reads the page that the hook last set to false.
    p->start();
    EXPECT_FALSE(polled.get_future().get());
    p->stop();
}

TEST_F(bitmain_plugin, failed_locate_and_reboot_report_the_client_error) {
    fake_antminer miner;
    // Wrong credentials make locate fail with a generic error.
    miner.web->set_credentials({"root", "other"});
    auto p = make_plugin(address, miner.tcp.port());
    EXPECT_EQ(test_support::wait_for_completion([&](auto done) { p->locate(true, done); }),
              om::make_error_code(om::errc::generic));
    // With port 80 closed, reboot gets connection_refused.
    miner.web.reset();
    EXPECT_EQ(test_support::wait_for_completion([&](auto done) { p->reboot(done); }),
              boost::asio::error::connection_refused);
    // A line end in the user name is refused with invalid_argument.
    auto injected = make_plugin(address, miner.tcp.port(), "root\r\nX-Injected: 1");
    EXPECT_EQ(test_support::wait_for_completion([&](auto done) { injected->locate(false, done); }),
              boost::asio::error::invalid_argument);
}

TEST(bitmain_descriptor, is_registered_as_bitmain_series_s) {
    boost::asio::io_context io;
    plugin::manager_impl plugins;
    // The manager creates a plugin from its type name.
    const auto p = plugins.plugin(io, "bitmain_series_s");
    ASSERT_TRUE(p);
    const auto& descriptor = p->metadata();
    EXPECT_EQ(descriptor.type, "bitmain_series_s");
    EXPECT_EQ(descriptor.algorithms, std::vector<std::string>{"sha256"});
    EXPECT_EQ(descriptor.models, (std::vector<std::string>{"t17", "s19"}));
    EXPECT_EQ(descriptor.default_port, 4028);
    EXPECT_TRUE(p->can_reboot());
    EXPECT_TRUE(p->can_locate());
    EXPECT_FALSE(p->can_set_username());
    EXPECT_FALSE(p->can_set_worker());
    // ec is read right after the call, so set_username must complete before it returns.
    boost::system::error_code ec;
    p->set_username("x", [&ec](boost::system::error_code e) { ec = e; });
    EXPECT_EQ(ec, om::make_error_code(om::errc::not_implemented));
}

} // namespace
