// The iPollo plugin against the fake iPollo at 127.0.0.1: its command port
// and web interface (4028), and its LuCI login, which the plugin always
// reaches on port 80. The test program runs in a network namespace of its own.
#include "plugin/plugins/ipollo/ipollo_bxv.hpp"

#include "fakes/fake_ipollo_miner.hpp"
#include "om_error.hpp"
#include "plugin/manager_impl.hpp"
#include "support/completion.hpp"
#include "support/io_threads.hpp"
#include "support/log_capture.hpp"
#include "support/status_json.hpp"
#include "unit/plugin/ipollo/ipollo_fixture.hpp"

#include <boost/asio/error.hpp>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using fakes::ipollo_command_t;
using fakes::ipollo_cookie_mode;

// Each test in this file runs the fake miner on loopback, so no outside host is involved.
const std::string address = "127.0.0.1";
// One data poll in the order the fake receives it; status is sent twice per poll.
const std::vector<std::string> poll_commands{"info",       "summary", "pools", "temperatures",
                                             "fan_speeds", "status",  "status"};

// Wraps om codes so they compare directly with the error codes that polls report.
boost::system::error_code om_error(om::errc code) {
    return om::make_error_code(code);
}

// Success is success, whatever its category.
bool same(const boost::system::error_code& a, const boost::system::error_code& b) {
    // Two success codes from different categories are unequal under ==, so success on both sides
    // is accepted before the strict comparison.
    return (!a && !b) || a == b;
}

// The failed poll's line may follow its completion: an abort is logged from
// the plugin's strand, once it is clear that the plugin was not stopped.
bool logs(const test_support::log_capture& log, const std::string& text) {
    // Checks the log every 10ms for up to 5s and returns false once the time runs out.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!log.contains(text)) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Rows use -1 for a command the fake always refuses and a positive count for that many refusals.
ipollo_command_t refused(const std::string& name, int times) {
    ipollo_command_t command;
    command.name = name;
    command.refusals = times;
    return command;
}

ipollo_command_t replying(const std::string& name, std::string reply) {
    ipollo_command_t command;
    command.name = name;
    command.reply = std::move(reply);
    return command;
}

// What the fake saw, one word a request: the command's name, "login", or
// "<call>:<session id>" for a ubus call ("uci:" with an empty id).
std::string describe(const fakes::ipollo_exchange_t& exchange) {
    // Raw commands are mapped back to names through the command_names table; an unmatched text
    // shows as "unknown" plus the raw text, so a mismatch is visible in the failure.
    if (!exchange.http) {
        for (const auto& [text, name] : test_support::ipollo::command_names) {
            if (exchange.raw == text) {
                return name;
            }
        }
        return "unknown " + exchange.raw;
    }
    // HTTP requests are either the LuCI login or a ubus post, whose JSON body is an array;
    // params[0] is the session id and params[1] is the call.
    if (exchange.target == "/cgi-bin/luci") {
        return "login";
    }
    rapidjson::Document body;
    body.Parse(exchange.body.c_str());
    const auto& params = body[0]["params"];
    // Any call other than "uci" is reported as "reboot"; a call with params ["", "uci", ...]
    // prints as "uci:".
    return std::string(params[1].GetString() == std::string("uci") ? "uci" : "reboot") + ":" +
           params[0].GetString();
}

std::vector<std::string> seen(const fakes::fake_ipollo_miner& miner) {
    std::vector<std::string> words;
    for (const auto& exchange : miner.exchanges()) {
        words.push_back(describe(exchange));
    }
    return words;
}

// The fake notes an answer once written, which may be after the plugin has
// read it.
bool answered(const fakes::fake_ipollo_miner& miner, std::size_t index, int status) {
    // The fake records an exchange's status only after writing it, so this waits up to 5s for the
    // entry at index to exist with that status.
    return miner.wait_until(
        [index, status](const auto& exchanges) {
            return exchanges.size() > index && exchanges[index].status == status;
        },
        5s);
}

// a is taken by value, so the caller's vector stays unchanged and the joined copy is returned.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct poll_result {
    data::mining::status_t status;
    boost::system::error_code ec;
};

class ipollo_plugin : public ::testing::Test {
protected:
    // The io threads are stopped first, so no handler runs on a destroyed fixture.
    ~ipollo_plugin() override { loop_.stop(); }

    // The defaults are the fake's command port, its credentials, a 2s deadline and the loopback
    // address; tests override one at a time.
    std::shared_ptr<plugin::ipollo_bxv>
    make_plugin(std::uint16_t port = 4028, const std::string& username = "admin",
                const std::string& password = "pw",
                std::chrono::steady_clock::duration deadline = 2s,
                const std::string& ip = address) {
        auto p = std::make_shared<plugin::ipollo_bxv>(io_, 1h, deadline);
        p->configure({ip, port}, {username, password});
        return p;
    }

    // One poll as the loop runs it, without the loop's timer: the steps, then
    // the status record of a successful poll.
    static poll_result poll(const std::shared_ptr<plugin::ipollo_bxv>& p) {
        // The promise blocks the test thread until one of the io threads completes retrieve_data.
        std::promise<boost::system::error_code> done;
        p->retrieve_data([&done](const boost::system::error_code& ec) { done.set_value(ec); });
        poll_result result;
        result.ec = done.get_future().get();
        if (!result.ec) {
            // The handler is only installed after success, and result is read right after
            // publish_status returns, so the status must be delivered within that call.
            p->status_handler = [&result](data::mining::status_t&& status) {
                result.status = std::move(status);
            };
            p->publish_status();
        }
        return result;
    }

    // A plugin that has logged in once and so holds the fake's first id.
    std::shared_ptr<plugin::ipollo_bxv> logged_in(fakes::fake_ipollo_miner& miner) {
        // EXPECT rather than ASSERT, since a fatal assertion cannot return from a function with a
        // value.
        auto p = make_plugin();
        EXPECT_FALSE(poll(p).ec);
        EXPECT_EQ(miner.issued_sessions().size(), 1u);
        return p;
    }

    std::string first_id(const fakes::fake_ipollo_miner& miner) const {
        const auto ids = miner.issued_sessions();
        // "none" stands in when no id was issued, so later comparisons fail readably instead of
        // reading front() of an empty list.
        return ids.empty() ? std::string("none") : ids.front();
    }

    test_support::io_threads loop_{3};
    boost::asio::io_context& io_ = loop_.io();
};

// A fresh plugin first sends the call without an id, is refused, logs in, resends the call with
// the issued id, then runs the poll commands.
std::vector<std::string> first_poll(const std::string& id) {
    return concat({"uci:", "login", "uci:" + id}, poll_commands);
}

TEST_F(ipollo_plugin, the_first_poll_logs_in_on_port_80_and_publishes_the_miner) {
    fakes::fake_ipollo_miner miner;
    const test_support::log_capture log;
    auto p = make_plugin();
    const auto [status, ec] = poll(p);
    ASSERT_FALSE(ec) << ec.message();

    const auto id = first_id(miner);
    // The fake's ids are 32 characters long, unlike the shorter canned id in the status tests.
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(seen(miner), first_poll(id));
    for (const auto& exchange : miner.exchanges()) {
        // Only the login goes to port 80; every other request goes to the configured port 4028.
        EXPECT_EQ(exchange.local_port, exchange.target == "/cgi-bin/luci" ? 80 : 4028)
            << describe(exchange);
    }
    // One connection a request.
    EXPECT_EQ(miner.connections().size(), miner.exchanges().size());

    EXPECT_EQ(status, test_support::fixture_status("ipollo"));
    EXPECT_TRUE(log.contains("[info] Retrieving data from ipollo_bxv 127.0.0.1:4028"));
    EXPECT_FALSE(log.contains("[error]")) << log.text();
}

TEST_F(ipollo_plugin, later_polls_reuse_the_session_through_the_polling_loop) {
    fakes::fake_ipollo_miner miner;
    // A 10ms interval makes the loop poll again almost at once, so three reports arrive quickly.
    auto p = std::make_shared<plugin::ipollo_bxv>(io_, 10ms, 2s);
    p->configure({address, 4028}, {"admin", "pw"});
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<poll_result> results;
    // Handlers run on the io threads, so results is guarded by the mutex and the condition wakes
    // the waiting test thread.
    const auto report = [&](poll_result result) {
        std::lock_guard lock{mutex};
        results.push_back(std::move(result));
        changed.notify_all();
    };
    p->status_handler = [&](data::mining::status_t&& s) { report({std::move(s), {}}); };
    p->error_handler = [&](const boost::system::error_code& ec) { report({{}, ec}); };
    p->start();
    {
        std::unique_lock lock{mutex};
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return results.size() >= 3; }));
    }
    // stop and drain come before results is read, so no handler can append to it during the
    // checks.
    p->stop();
    loop_.drain();
    for (const auto& result : results) {
        EXPECT_FALSE(result.ec) << result.ec.message();
    }
    const auto id = first_id(miner);
    auto expected = first_poll(id);
    // Later polls start with the configuration call carrying the kept id, so no login occurs
    // between them.
    expected = concat(concat(expected, {"uci:" + id}), poll_commands);
    expected = concat(concat(expected, {"uci:" + id}), poll_commands);
    const auto words = seen(miner);
    // A fourth poll may have started before stop, so only the prefix covering the first three
    // polls is compared.
    ASSERT_GE(words.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(words.begin(), words.begin() + expected.size()), expected);
    EXPECT_EQ(miner.issued_sessions().size(), 1u);
}

TEST_F(ipollo_plugin, an_expired_session_gets_one_new_login) {
    fakes::fake_ipollo_miner miner;
    auto p = logged_in(miner);
    // After expiry the kept id is refused once, a single login issues a second id, and the poll
    // goes on with that id.
    miner.expire_sessions();
    const auto [status, ec] = poll(p);
    ASSERT_FALSE(ec) << ec.message();
    const auto ids = miner.issued_sessions();
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(seen(miner),
              concat(concat(first_poll(ids[0]), {"uci:" + ids[0], "login", "uci:" + ids[1]}),
                     poll_commands));
    EXPECT_EQ(status, test_support::fixture_status("ipollo"));
}

// A step sends its request at most twice and logs in at most twice; the
// refusals of one step do not carry over to the next poll.
TEST_F(ipollo_plugin, refusals_lead_to_logins_within_their_bound) {
    struct row {
        const char* name;
        std::function<void(fakes::fake_ipollo_miner&)> setup;
        // The requests after the first id was issued: "<id>" and "<id2>"
        // stand for the first and the second id.
        std::vector<std::string> after_first_login;
        boost::system::error_code ec;
    };
    const std::vector<std::string> rest_after_pools{"temperatures", "fan_speeds", "status",
                                                    "status"};
    // When ubus refuses every time, the step has sent its call twice and logged in twice, so the
    // poll ends without a third call.
    const std::vector<row> rows{
        {"ubus always refused",
         [](auto& m) { m.set(refused("uci", -1)); },
         {"uci:<id>", "login"},
         om_error(om::errc::plugin_request_response)},
        {"ubus always answered 403",
         [](auto& m) {
             // A 403 answer from ubus leads to the same two sends and two logins as a plain
             // refusal.
             m.set(refused("uci", -1));
             m.set_ubus_refusal(fakes::ipollo_ubus_refusal::status_403);
         },
         {"uci:<id>", "login"},
         om_error(om::errc::plugin_request_response)},
        {"pools refused once",
         [](auto& m) { m.set(refused("pools", 1)); },
         concat({"uci:<id>", "info", "summary", "pools", "login", "pools"}, rest_after_pools),
         {}},
        {"pools always refused",
         [](auto& m) { m.set(refused("pools", -1)); },
         {"uci:<id>", "info", "summary", "pools", "login", "pools", "login"},
         om_error(om::errc::plugin_request_response)},
    };
    for (const auto& row : rows) {
        fakes::fake_ipollo_miner miner;
        row.setup(miner);
        const test_support::log_capture log;
        auto p = make_plugin();
        const auto ec = poll(p).ec;
        EXPECT_TRUE(same(ec, row.ec)) << row.name << ": " << ec.message();
        const auto ids = miner.issued_sessions();
        ASSERT_GE(ids.size(), 1u) << row.name;
        std::vector<std::string> expected{"uci:", "login"};
        for (auto word : row.after_first_login) {
            // "<id>" is four characters, replaced here by the first issued id.
            if (const auto at = word.find("<id>"); at != std::string::npos) {
                word.replace(at, 4, ids[0]);
            }
            expected.push_back(word);
        }
        EXPECT_EQ(seen(miner), expected) << row.name;
        // The error line is written asynchronously after the completion, so it is awaited rather
        // than checked at once.
        if (ec) {
            EXPECT_TRUE(logs(log, "[error] Data retrieval from ipollo_bxv 127.0.0.1:4028 '" +
                                      ec.message() + "'"))
                << row.name << log.text();
        }
    }
}

TEST_F(ipollo_plugin, unusable_replies_fail_the_poll_without_a_login) {
    struct row {
        const char* name;
        ipollo_command_t command;
        std::string last;
        boost::system::error_code ec;
        const char* logged;
    };
    // The fake never answers fan_speeds, so the 1s deadline passed below aborts the poll with
    // operation_aborted.
    ipollo_command_t silent_fans;
    silent_fans.name = "fan_speeds";
    silent_fans.silent = true;
    const std::vector<row> rows{
        {"summary STATUS E",
         replying("summary", R"({"STATUS":[{"STATUS":"E"}],"SUMMARY":[{"MHS 1m":"1G"}]})"),
         "summary", om_error(om::errc::plugin_request_response), nullptr},
        {"temperatures not json", replying("temperatures", "not json"), "temperatures",
         om_error(om::errc::plugin_request_response), "[error] Failed to parse json message"},
        {"fan command silent", silent_fans, "fan_speeds", boost::asio::error::operation_aborted,
         nullptr},
    };
    for (const auto& row : rows) {
        fakes::fake_ipollo_miner miner;
        miner.set(row.command);
        const test_support::log_capture log;
        auto p = make_plugin(4028, "admin", "pw", 1s);
        const auto ec = poll(p).ec;
        EXPECT_EQ(ec, row.ec) << row.name << ": " << ec.message();
        const auto words = seen(miner);
        ASSERT_FALSE(words.empty());
        // The failing command is the last request sent, and the single issued session shows that
        // the failure triggered no login.
        EXPECT_EQ(words.back(), row.last) << row.name;
        EXPECT_EQ(miner.issued_sessions().size(), 1u) << row.name;
        if (row.logged != nullptr) {
            EXPECT_TRUE(log.contains(row.logged)) << row.name << log.text();
        }
        EXPECT_TRUE(logs(log, "[error] Data retrieval from ipollo_bxv 127.0.0.1:4028 '" +
                                  ec.message() + "'"))
            << row.name << log.text();
    }
}

TEST_F(ipollo_plugin, port_80_serves_everything_when_configured) {
    fakes::ipollo_options_t options;
    // With the fake serving commands on port 80 and the plugin configured for 80, every request,
    // the login included, lands on that port.
    options.port = 80;
    fakes::fake_ipollo_miner miner(options);
    auto p = make_plugin(80);
    const auto [status, ec] = poll(p);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(seen(miner), first_poll(first_id(miner)));
    for (const auto& exchange : miner.exchanges()) {
        EXPECT_EQ(exchange.local_port, 80) << describe(exchange);
    }
    EXPECT_EQ(status.pool, test_support::fixture_status("ipollo").pool);
}

TEST_F(ipollo_plugin, stop_during_a_delayed_login_sends_nothing_more_and_reports_nothing) {
    fakes::fake_ipollo_miner miner;
    // The 300ms delay on HTTP replies keeps the login pending long enough for stop to arrive while
    // it is in flight.
    miner.set_http_delay(300ms);
    auto p = std::make_shared<plugin::ipollo_bxv>(io_, 10ms, 2s);
    p->configure({address, 4028}, {"admin", "pw"});
    std::atomic<int> reports{0};
    p->status_handler = [&reports](data::mining::status_t&&) { ++reports; };
    p->error_handler = [&reports](const boost::system::error_code&) { ++reports; };
    const test_support::log_capture log;
    p->start();
    ASSERT_TRUE(miner.wait_until(
        [](const auto& exchanges) {
            return exchanges.size() >= 2 && exchanges[1].target == "/cgi-bin/luci";
        },
        5s));
    p->stop();
    // The weak pointer shows whether the plugin is freed once its pending requests finish after
    // the last owner is reset.
    const std::weak_ptr<plugin::ipollo_bxv> weak = p;
    p.reset();
    // Every pending request completes, then nothing is left to run.
    loop_.drain();
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(reports.load(), 0);
    EXPECT_EQ(seen(miner), (std::vector<std::string>{"uci:", "login"}));
    // The fake still completes the login with a 302, but the stopped plugin sends nothing after it
    // and reports neither status nor error.
    EXPECT_TRUE(answered(miner, 1, 302));
    EXPECT_FALSE(log.contains("[error]")) << log.text();
}

// A login that gives no usable id fails the step with code 5 and keeps the
// id the plugin had.
TEST_F(ipollo_plugin, a_login_without_a_usable_cookie_keeps_the_old_session) {
    // The upper-case and missing-semicolon modes produce cookies that find_session_id rejects, as
    // in the matcher rows.
    for (const auto mode : {ipollo_cookie_mode::upper_case, ipollo_cookie_mode::no_semicolon,
                            ipollo_cookie_mode::lower_case_field, ipollo_cookie_mode::none}) {
        fakes::fake_ipollo_miner miner;
        auto p = logged_in(miner);
        const auto id = first_id(miner);
        miner.expire_sessions();
        miner.set_cookie_mode(mode);
        // The expired id is refused, the login gives no id, and the step fails as unauthorized.
        EXPECT_EQ(poll(p).ec, om_error(om::errc::plugin_unauthorized)) << to_string(mode);
        miner.set_cookie_mode(ipollo_cookie_mode::session);
        EXPECT_FALSE(poll(p).ec) << to_string(mode);
        const auto words = seen(miner);
        // The third poll begins right after the three requests of the second, so the window covers
        // the second poll's refused call and login and the next poll's first call, which still
        // carries the old id.
        const auto second = first_poll(id).size();
        ASSERT_GE(words.size(), second + 3) << to_string(mode);
        EXPECT_EQ(std::vector<std::string>(words.begin() + second, words.begin() + second + 3),
                  (std::vector<std::string>{"uci:" + id, "login", "uci:" + id}))
            << to_string(mode);
    }
}

TEST_F(ipollo_plugin, failed_logins_end_the_step_with_their_error) {
    {
        fakes::fake_ipollo_miner miner;
        // A wrong password gets a 403 from the fake, and the step ends with http_unauthorized
        // without retrying.
        auto p = make_plugin(4028, "admin", "wrong");
        EXPECT_EQ(poll(p).ec, om_error(om::errc::http_unauthorized));
        EXPECT_EQ(seen(miner), (std::vector<std::string>{"uci:", "login"}));
        EXPECT_TRUE(answered(miner, 1, 403));
    }
    {
        fakes::ipollo_options_t options;
        // Without a login port nothing listens on 80, so the login fails to connect and the fake
        // records only the first refused call.
        options.login_port.reset();
        fakes::fake_ipollo_miner miner(options);
        auto p = make_plugin();
        EXPECT_EQ(poll(p).ec, boost::asio::error::connection_refused);
        EXPECT_EQ(seen(miner), (std::vector<std::string>{"uci:"}));
    }
    {
        // An address that is none fails the first request: no login.
        fakes::fake_ipollo_miner miner;
        // 300 is not a valid octet, so the first request fails with invalid_argument before any
        // connection is made.
        auto p = make_plugin(4028, "admin", "pw", 2s, "300.1.1.1");
        const test_support::log_capture log;
        EXPECT_EQ(poll(p).ec, boost::asio::error::invalid_argument);
        EXPECT_TRUE(miner.exchanges().empty());
        EXPECT_TRUE(
            logs(log, "[error] Data retrieval from ipollo_bxv 300.1.1.1:4028 'Invalid argument'"));
    }
}

TEST_F(ipollo_plugin, login_values_are_form_encoded) {
    fakes::fake_ipollo_miner miner;
    // The form encoding turns the space into %20, & into %26, = into %3D, + into %2B and % into
    // %25.
    miner.set_credentials("ro ot", "p&w=1+%x");
    auto p = make_plugin(4028, "ro ot", "p&w=1+%x");
    ASSERT_FALSE(poll(p).ec);
    const auto login = miner.exchanges()[1];
    EXPECT_EQ(login.body, "luci_username=ro%20ot&luci_password=p%26w%3D1%2B%25x");
    // The encoded body counts 14 + 7 + 1 + 14 + 16 = 52 bytes, which must match the header.
    EXPECT_NE(login.raw.find("\r\nContent-Length: 52\r\n"), std::string::npos) << login.raw;
    EXPECT_TRUE(answered(miner, 1, 302));
}

TEST_F(ipollo_plugin, algorithm_and_slot_counts_shape_the_boards) {
    {
        fakes::fake_ipollo_miner miner;
        // A configuration reply naming ethash makes both boards report the algorithm value 20.
        miner.set(replying(
            "uci",
            R"([{"jsonrpc":"2.0","id":null,"result":[0,{"values":{"default":{"algo":"ethash"}}}]}])"));
        const auto [status, ec] = poll(make_plugin());
        ASSERT_FALSE(ec);
        ASSERT_EQ(status.boards.size(), 2u);
        EXPECT_EQ(status.boards[0].algorithm, 20);
        EXPECT_EQ(status.boards[1].algorithm, 20);
    }
    {
        fakes::fake_ipollo_miner miner;
        // With this summary reply in place of the canned one, the test expects no boards and no
        // fans, yet a mining state.
        miner.set(
            replying("summary", R"({"STATUS":[{"STATUS":"S"}],"SUMMARY":[{"MHS 1m":"95.5G"}]})"));
        const auto [status, ec] = poll(make_plugin());
        ASSERT_FALSE(ec);
        EXPECT_TRUE(status.boards.empty());
        EXPECT_TRUE(status.fans.empty());
        EXPECT_EQ(status.state, data::mining::state_t::mining);
    }
}

TEST_F(ipollo_plugin, locate_checks_the_reply_and_logs_in_once_on_a_refusal) {
    fakes::fake_ipollo_miner miner;
    auto p = make_plugin();
    // led_on succeeds outright; an "E" reply to led_off fails without a login; one refusal costs a
    // login and a resend; constant refusal fails after a single login.
    EXPECT_TRUE(
        same(test_support::wait_for_completion([&](auto done) { p->locate(true, done); }), {}));
    miner.set(replying("setled", R"({"STATUS":[{"STATUS":"E","Msg":"no"}]})"));
    EXPECT_EQ(test_support::wait_for_completion([&](auto done) { p->locate(false, done); }),
              om_error(om::errc::plugin_request_response));
    miner.set(refused("setled", 1));
    EXPECT_TRUE(
        same(test_support::wait_for_completion([&](auto done) { p->locate(true, done); }), {}));
    miner.set(refused("setled", -1));
    EXPECT_EQ(test_support::wait_for_completion([&](auto done) { p->locate(true, done); }),
              om_error(om::errc::plugin_request_response));
    EXPECT_EQ(seen(miner), (std::vector<std::string>{"led_on", "led_off", "led_on", "login",
                                                     "led_on", "led_on", "login", "led_on"}));
}

TEST_F(ipollo_plugin, reboot_sends_the_current_session_and_checks_the_reply) {
    struct row {
        const char* name;
        std::function<void(fakes::fake_ipollo_miner&)> setup;
        std::vector<std::string> seen; // "<id>", "<id2>": the first and second id
        boost::system::error_code ec;
        bool ubus_answer = true;
    };
    // Each row starts from a plugin that already holds the first id, so a reboot first sends that
    // id.
    const std::vector<row> rows{
        {"accepted", [](auto&) {}, {"reboot:<id>"}, {}},
        {"session expired",
         [](auto& m) { m.expire_sessions(); },
         {"reboot:<id>", "login", "reboot:<id2>"},
         {}},
        {"always refused",
         [](auto& m) { m.set(refused("reboot", -1)); },
         {"reboot:<id>", "login", "reboot:<id2>"},
         om_error(om::errc::plugin_request_response)},
        {"always 403",
         [](auto& m) {
             m.set(refused("reboot", -1));
             m.set_ubus_refusal(fakes::ipollo_ubus_refusal::status_403);
         },
         {"reboot:<id>", "login", "reboot:<id2>"},
         om_error(om::errc::plugin_request_response),
         false},
        {"result 6",
         [](auto& m) {
             // A ubus result whose first element is 6 fails the reboot without a login.
             m.set(replying("reboot", R"([{"jsonrpc":"2.0","id":null,"result":[6]}])"));
         },
         {"reboot:<id>"},
         om_error(om::errc::plugin_request_response)},
        {"refused, then a login without an id",
         [](auto& m) {
             // After the refusal the login yields no usable id, so the reboot is not resent and
             // the error is plugin_unauthorized.
             m.set(refused("reboot", 1));
             m.set_cookie_mode(ipollo_cookie_mode::upper_case);
         },
         {"reboot:<id>", "login"},
         om_error(om::errc::plugin_unauthorized)},
    };
    for (const auto& row : rows) {
        fakes::fake_ipollo_miner miner;
        auto p = logged_in(miner);
        // Only the exchanges after the initial login poll are compared, so the words describe the
        // reboot alone.
        const auto before = miner.exchanges().size();
        row.setup(miner);
        const test_support::log_capture log;
        const auto ec = test_support::wait_for_completion([&](auto done) { p->reboot(done); });
        EXPECT_TRUE(same(ec, row.ec)) << row.name << ": " << ec.message();
        const auto ids = miner.issued_sessions();
        std::vector<std::string> expected;
        for (auto word : row.seen) {
            // A placeholder whose id was never issued becomes "none", so the comparison fails with
            // a readable value.
            for (const auto& [mark, index] : {std::pair{"<id2>", 1u}, std::pair{"<id>", 0u}}) {
                if (const auto at = word.find(mark); at != std::string::npos) {
                    word.replace(at, std::string(mark).size(),
                                 index < ids.size() ? ids[index] : "none");
                }
            }
            expected.push_back(word);
        }
        const auto words = seen(miner);
        EXPECT_EQ(std::vector<std::string>(words.begin() + before, words.end()), expected)
            << row.name;
        // The miner's answer goes to the debug log, whatever it says; a 403
        // brings none.
        EXPECT_EQ(log.contains("[debug] [{"), row.ubus_answer) << row.name << log.text();
    }
}

TEST_F(ipollo_plugin, detect_runs_the_info_step_alone) {
    {
        fakes::fake_ipollo_miner miner;
        auto p = make_plugin();
        EXPECT_TRUE(
            same(test_support::wait_for_completion([&](auto done) { p->detect(done); }), {}));
        // detect sends info alone: no configuration call and no login.
        EXPECT_EQ(seen(miner), (std::vector<std::string>{"info"}));
        // The infos it decoded are kept.
        data::mining::status_t status;
        p->status_handler = [&status](data::mining::status_t&& s) { status = std::move(s); };
        p->publish_status();
        EXPECT_EQ(status.firmware, "BXV/2.0.1");
    }
    {
        fakes::fake_ipollo_miner miner;
        // One refusal of info leads to a login and a single resend.
        miner.set(refused("info", 1));
        auto p = make_plugin();
        EXPECT_TRUE(
            same(test_support::wait_for_completion([&](auto done) { p->detect(done); }), {}));
        EXPECT_EQ(seen(miner), (std::vector<std::string>{"info", "login", "info"}));
    }
    {
        fakes::fake_ipollo_miner miner;
        // An info reply with status "E" fails detection without a login.
        miner.set(replying("info", R"({"STATUS":[{"STATUS":"E"}],"ASC":[]})"));
        auto p = make_plugin();
        EXPECT_EQ(test_support::wait_for_completion([&](auto done) { p->detect(done); }),
                  om_error(om::errc::plugin_request_response));
        EXPECT_EQ(seen(miner), (std::vector<std::string>{"info"}));
    }
}

TEST(ipollo_descriptor, is_registered_as_ipollo_bxv) {
    boost::asio::io_context io;
    // The plugin manager is looked up by type name, so registration alone makes the plugin
    // reachable.
    plugin::manager_impl plugins;
    const auto names = plugins.names();
    EXPECT_NE(std::find(names.begin(), names.end(), "ipollo_bxv"), names.end());
    const auto p = plugins.plugin(io, "ipollo_bxv");
    ASSERT_TRUE(p);
    const auto& descriptor = p->metadata();
    EXPECT_EQ(descriptor.type, "ipollo_bxv");
    EXPECT_EQ(descriptor.algorithms, (std::vector<std::string>{"ethash", "etchash"}));
    EXPECT_TRUE(descriptor.models.empty());
    EXPECT_EQ(descriptor.default_port, 80);
    EXPECT_TRUE(p->can_reboot());
    EXPECT_TRUE(p->can_locate());
    EXPECT_FALSE(p->can_set_username());
    EXPECT_FALSE(p->can_set_worker());
    boost::system::error_code ec;
    // ec is checked right after the call, so the not_implemented code is expected to arrive
    // through the callback before set_worker returns.
    p->set_worker("x", [&ec](boost::system::error_code e) { ec = e; });
    EXPECT_EQ(ec, om::make_error_code(om::errc::not_implemented));
}

} // namespace
