// The Whatsminer plugin against the fake Whatsminer on 127.0.0.4: the
// envelope, the token exchange, the poll and the commands on the wire.
#include "plugin/plugins/microbt/microbt_whatsminer.hpp"

#include "fakes/fake_whatsminer.hpp"
#include "om_error.hpp"
#include "support/io_threads.hpp"
#include "support/log_capture.hpp"
#include "support/status_json.hpp"
#include "unit/miner/registry_fixture.hpp"

#include <boost/asio/error.hpp>

#include <gtest/gtest.h>

#include <array>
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
using fakes::whatsminer_mode;
using fakes::whatsminer_reply_t;

// The fakes listen on this loopback address, and the log lines checked below name it.
const std::string address = "127.0.0.4";
// The sign derived from the fake's first token, the same one the cipher's golden vectors give for
// password "admin".
const std::string first_sign = "4AQUpyBWR1icZOJ9gdwgn1";

// The command texts with a sign.
std::string get_version(const std::string& sign) {
    return R"({"cmd":"get_version","token":")" + sign + "\"}";
}
std::string summary(const std::string& sign) {
    return R"({"cmd":"summary","token":")" + sign + "\"}";
}
std::string edevs(const std::string& sign) {
    return R"({"cmd":"edevs","token":")" + sign + "\"}";
}
std::string pools(const std::string& sign) {
    return R"({"cmd":"pools","token":")" + sign + "\"}";
}
// Asks get_miner_info for the ledstat only; the poll uses it to fill locate.
std::string led_state(const std::string& sign) {
    return R"({"cmd":"get_miner_info","info":"ledstat","token":")" + sign + "\"}";
}
const std::string token_request = R"({"cmd":"get_token"})";
// The locate-on command: red LED, period 500, duration 200, start 0.
std::string blink(const std::string& sign) {
    return R"({"cmd":"set_led","color":"red","period":500,"duration":200,"start":0,"token":")" +
           sign + "\"}";
}
std::string reboot(const std::string& sign) {
    return R"({"cmd":"reboot","token":")" + sign + "\"}";
}

struct poll_result {
    data::mining::status_t status;
    boost::system::error_code ec;
};

// The fake's deciphered command of each connection, from index from on. A connection whose command
// the fake could not read contributes an empty text.
std::vector<std::string> commands_of(const fakes::fake_whatsminer::records_t& records,
                                     std::size_t from = 0) {
    std::vector<std::string> commands;
    for (std::size_t i = from; i < records.size(); ++i) {
        commands.push_back(records[i].command);
    }
    return commands;
}

// A reply that carries the token refusal message.
bool refused(const fakes::whatsminer_record_t& record) {
    return record.reply.find(R"("Msg":"check token err")") != std::string::npos;
}

class whatsminer_plugin : public ::testing::Test {
protected:
    // The fake and the loop are stopped before the members are destroyed, so no handler runs
    // against a fake that is going away.
    ~whatsminer_plugin() override {
        miner_.stop();
        loop_.stop();
    }

    // Each plugin logs in with an empty username and the password "admin".
    std::shared_ptr<plugin::whatsminer>
    make_plugin(std::uint16_t port, std::chrono::steady_clock::duration interval = 1h,
                std::chrono::steady_clock::duration deadline = 500ms) {
        auto p = std::make_shared<plugin::whatsminer>(io_, interval, deadline);
        p->configure({address, port}, {"", "admin"});
        return p;
    }
    std::shared_ptr<plugin::whatsminer> make_plugin() { return make_plugin(miner_.port()); }

    // One poll as the loop runs it, without the loop's timer: the steps, then
    // the status record. The poll's completion runs on the plugin's strand,
    // where the last step completed, so the record is built there too.
    static poll_result poll(const std::shared_ptr<plugin::whatsminer>& p) {
        // The promise is shared by the status handler and the completion, and only one of them
        // sets it: the error path, or publish_status through status_handler.
        auto result = std::make_shared<std::promise<poll_result>>();
        p->status_handler = [result](data::mining::status_t&& s) {
            result->set_value({std::move(s), {}});
        };
        p->retrieve_data([p, result](const boost::system::error_code& ec) {
            if (ec) {
                result->set_value({{}, ec});
            } else {
                p->publish_status();
            }
        });
        return result->get_future().get();
    }

    // Waits for the completion of locate, reboot or detect.
    template <typename call_t> static boost::system::error_code wait_for(call_t call) {
        auto done = std::make_shared<std::promise<boost::system::error_code>>();
        call([done](boost::system::error_code ec) { done->set_value(ec); });
        return done->get_future().get();
    }

    // Four loop threads let completions run in parallel, which the concurrency test relies on.
    test_support::io_threads loop_{4};
    boost::asio::io_context& io_ = loop_.io();
    fakes::fake_whatsminer miner_;
};

// The first poll takes seven connections: the refused command, the token request, and the five
// poll commands. The second poll needs only the five commands, for 12 in all.
TEST_F(whatsminer_plugin, the_first_poll_fetches_the_token_and_the_second_needs_none) {
    const test_support::log_capture log;
    auto p = make_plugin();
    const auto first = poll(p);
    const auto second = poll(p);

    const auto records = miner_.connections();
    ASSERT_EQ(records.size(), 12u);
    // A fresh plugin's first command: an empty token under the all-zero key.
    EXPECT_EQ(
        records[0].received,
        R"({"enc":1,"data":"SKpth/raHaYWiqwVX4H+D67eH9m2fPNZeOUozE7UcUHclcB4okCJia1IohSShCCH"})");
    EXPECT_TRUE(refused(records[0])) << records[0].reply;
    EXPECT_EQ(records[1].received, token_request);
    EXPECT_EQ(
        records[2].received,
        R"({"enc":1,"data":"L8/pCu/cqxY87EiqFNSN+OlzhGfoEvEXV7h15ATEhh5SOXiF/E3d3xPdfYAu36XILptCyicPJwSryvCfO3Us7Q=="})");
    // From the first retry on, all ten commands of both polls carry the first sign.
    EXPECT_EQ(
        commands_of(records, 2),
        (std::vector<std::string>{get_version(first_sign), summary(first_sign), edevs(first_sign),
                                  pools(first_sign), led_state(first_sign), get_version(first_sign),
                                  summary(first_sign), edevs(first_sign), pools(first_sign),
                                  led_state(first_sign)}));

    const auto expected = test_support::fixture_status("microbt");
    ASSERT_FALSE(first.ec) << first.ec.message();
    ASSERT_FALSE(second.ec) << second.ec.message();
    EXPECT_EQ(first.status, expected);
    EXPECT_EQ(second.status, expected);
    EXPECT_TRUE(log.contains("[info] Retrieving data from microbt_whatsminer 127.0.0.4:" +
                             std::to_string(miner_.port())));
    EXPECT_FALSE(log.contains("[error]")) << log.text();
}

// Each row takes a fresh fake and plugin through one good poll, which makes records 0 to 6, then
// changes the fake and polls again.
TEST_F(whatsminer_plugin, a_refused_sign_is_replaced_by_a_fresh_token_once) {
    struct row {
        const char* name;
        std::function<void(fakes::fake_whatsminer&)> change;
        std::size_t tokens; // fetched by the poll after the change
        bool fails;         // with code 4
    };
    const std::vector<row> table = {
        {"every token expired", [](auto& m) { m.expire_tokens(); }, 1, false},
        {"a new salt", [](auto& m) { m.rotate_salt(); }, 1, false},
        // A miner that never envelopes its replies costs three connections a
        // command and still works.
        {"replies in the clear", [](auto& m) { m.set_mode(whatsminer_mode::plain); }, 5, false},
        {"every envelope refused", [](auto& m) { m.set_mode(whatsminer_mode::refuse); }, 1, true},
    };
    // The order in which a poll sends its commands.
    const std::vector<std::string (*)(const std::string&)> poll_commands = {
        get_version, summary, edevs, pools, led_state};
    for (const auto& r : table) {
        SCOPED_TRACE(r.name);
        fakes::fake_whatsminer miner;
        auto p = make_plugin(miner.port());
        ASSERT_FALSE(poll(p).ec);
        r.change(miner);
        const auto [status, ec] = poll(p);
        if (r.fails) {
            EXPECT_EQ(ec, om::make_error_code(om::errc::plugin_request_response));
        } else {
            EXPECT_FALSE(ec) << ec.message();
            EXPECT_EQ(status, test_support::fixture_status("microbt"));
        }

        const auto records = miner.connections();
        const auto signs = miner.issued_signs();
        // The issued signs start with the first poll's sign, followed by one per token fetched
        // after the change.
        ASSERT_EQ(signs.size(), 1 + r.tokens);
        EXPECT_NE(signs[1], first_sign);
        // The refused command (unreadable under a new key), the token
        // request, the command again with the sign just derived; the commands
        // after it carry that sign at once.
        EXPECT_EQ(records[7].command,
                  std::string(r.name) == "a new salt" ? "" : get_version(first_sign));
        EXPECT_EQ(records[8].received, token_request);
        EXPECT_EQ(records[9].command, get_version(signs[1]));
        // In clear mode every command is refused, fetches a token and is sent again: three
        // connections per command, each with the next sign.
        if (r.tokens == 5) {
            ASSERT_EQ(records.size(), 7u + 15u);
            for (std::size_t k = 0; k < poll_commands.size(); ++k) {
                EXPECT_EQ(records[7 + 3 * k].command, poll_commands[k](signs[k]));
                EXPECT_EQ(records[8 + 3 * k].received, token_request);
                EXPECT_EQ(records[9 + 3 * k].command, poll_commands[k](signs[k + 1]));
            }
        } else if (r.fails) {
            ASSERT_EQ(records.size(), 7u + 3u);
            EXPECT_TRUE(refused(records[7]) && refused(records[9]));
        } else {
            ASSERT_EQ(records.size(), 7u + 7u);
            EXPECT_TRUE(refused(records[7]));
            EXPECT_EQ(commands_of(records, 10),
                      (std::vector<std::string>{summary(signs[1]), edevs(signs[1]), pools(signs[1]),
                                                led_state(signs[1])}));
        }
    }
}

TEST_F(whatsminer_plugin, an_unusable_token_reply_fails_the_command_and_derives_nothing) {
    // A message-shaped get_token reply whose Msg holds the given members.
    const auto token_reply = [](const std::string& status, const std::string& msg) {
        return R"({"STATUS":")" + status + R"(","When":1,"Code":134,"Msg":{)" + msg +
               R"(},"Description":""})";
    };
    const std::string salt = R"("salt":"BQ5hoXV9")";
    const std::string newsalt = R"("newsalt":"fKRk3xQw")";
    const std::vector<std::pair<const char*, std::string>> table = {
        {"no newsalt", token_reply("S", R"("time":"1690000000",)" + salt)},
        {"time a number", token_reply("S", R"("time":1690000000,)" + salt + "," + newsalt)},
        {"time of 65 digits",
         token_reply("S", R"("time":")" + std::string(65, '1') + "\"," + salt + "," + newsalt)},
        {"salt of 9 characters",
         token_reply("S", R"("time":"1690000000","salt":"BQ5hoXV9x",)" + newsalt)},
        {"newsalt of 9 characters",
         token_reply("S", R"("time":"1690000000",)" + salt + R"(,"newsalt":"fKRk3xQwx")")},
        {"status E", token_reply("E", R"("time":"1690000000",)" + salt + "," + newsalt)},
    };
    // Expiring the tokens makes the second poll's first command refused, so that poll must use the
    // replaced, unusable get_token reply.
    for (const auto& [name, reply] : table) {
        SCOPED_TRACE(name);
        fakes::fake_whatsminer miner;
        auto p = make_plugin(miner.port());
        ASSERT_FALSE(poll(p).ec);
        miner.expire_tokens();
        miner.set_reply("get_token", whatsminer_reply_t{reply, true});

        const test_support::log_capture log;
        // The failure must reach both the poll's error code and the error log line with the plugin
        // name and address.
        EXPECT_EQ(poll(p).ec, om::make_error_code(om::errc::plugin_request_response));
        EXPECT_TRUE(log.contains("[error] Data retrieval from microbt_whatsminer 127.0.0.4:" +
                                 std::to_string(miner.port()) + " 'Plugin request response error'"))
            << log.text();
        // Nothing derived: the next command still carries the old sign.
        EXPECT_EQ(poll(p).ec, om::make_error_code(om::errc::plugin_request_response));
        const auto records = miner.connections();
        // Each failing poll makes two connections, the refused command and the token request, and
        // retries nothing. records[9] is the second poll's command, still under the first sign.
        ASSERT_EQ(records.size(), 7u + 2u + 2u);
        EXPECT_EQ(records[8].received, token_request);
        EXPECT_EQ(records[9].command, get_version(first_sign));

        // A fresh plugin's detect goes through the same token exchange and fails the same way.
        auto fresh = make_plugin(miner.port());
        EXPECT_EQ(wait_for([&](auto done) { fresh->detect(done); }),
                  om::make_error_code(om::errc::plugin_request_response));
    }
}

TEST_F(whatsminer_plugin, detect_is_one_get_version_through_the_envelope) {
    EXPECT_FALSE(wait_for([&](auto done) { make_plugin()->detect(done); }));
    // The first command, enveloped with an empty token under the all-zero key, records no command.
    // The token request and the get_version under the first sign follow it.
    EXPECT_EQ(commands_of(miner_.connections()),
              (std::vector<std::string>{"", token_request, get_version(first_sign)}));
    // A connection error reaches the completion as it is, not as a plugin error.
    const auto closed = make_plugin(fakes::fake_tcp_miner::refused_port(address));
    EXPECT_EQ(wait_for([&](auto done) { closed->detect(done); }),
              boost::asio::error::connection_refused);
}

TEST_F(whatsminer_plugin, locate_and_reboot_send_their_commands_and_a_refusal_fails_them) {
    const test_support::log_capture log;
    auto p = make_plugin();
    ASSERT_FALSE(poll(p).ec);

    // The good poll made records 0 to 6, so locate is record 7, and the next poll reads the LED
    // state back as locate.
    EXPECT_FALSE(wait_for([&](auto done) { p->locate(true, done); }));
    EXPECT_EQ(miner_.connections()[7].command, blink(first_sign));
    EXPECT_TRUE(poll(p).status.locate);

    // Off returns the LED to its normal behaviour.
    EXPECT_FALSE(wait_for([&](auto done) { p->locate(false, done); }));
    // Locate off is record 13, after one command and a five-command poll; the expected text is its
    // envelope under the first key.
    EXPECT_EQ(
        miner_.connections()[13].received,
        R"({"enc":1,"data":"DFR4+qIkIuv2gyaXIWvTL2Tw2dKfz3qcBM5l5ZHU7xVMqjyBN8nhxYNTk7VHKhrKSceui3qZRwkQk8ytGRGcLgB6Zauc2Kb1KH/JtuCvOBg="})");
    EXPECT_FALSE(poll(p).status.locate);

    EXPECT_FALSE(wait_for([&](auto done) { p->reboot(done); }));
    // Record 19 follows the same count: 13, then one command and five poll commands.
    EXPECT_EQ(miner_.connections()[19].command, reboot(first_sign));

    // The miner refuses even the fresh sign: the command was not carried out.
    miner_.set_mode(whatsminer_mode::refuse);
    // Refused, token request, refused retry: records 20 to 22, 23 in all, with the retry under the
    // newest sign.
    EXPECT_EQ(wait_for([&](auto done) { p->locate(true, done); }),
              om::make_error_code(om::errc::plugin_request_response));
    const auto records = miner_.connections();
    ASSERT_EQ(records.size(), 23u);
    EXPECT_EQ(records[21].received, token_request);
    EXPECT_EQ(records[22].command, blink(miner_.issued_signs().back()));

    const auto closed = make_plugin(fakes::fake_tcp_miner::refused_port(address));
    EXPECT_EQ(wait_for([&](auto done) { closed->reboot(done); }),
              boost::asio::error::connection_refused);

    // The replies reach the debug log; commands, envelopes and signs never.
    EXPECT_TRUE(
        log.contains(R"([debug] {"STATUS":"S","When":1,"Code":131,"Msg":"","Description":""})"))
        << log.text();
    EXPECT_FALSE(log.contains(first_sign));
    EXPECT_FALSE(log.contains("set_led"));
}

TEST_F(whatsminer_plugin, a_failed_poll_reports_its_error_and_polling_goes_on) {
    struct row {
        const char* name;
        std::function<void(fakes::fake_whatsminer&)> setup;
        std::string error;
        bool parse_failure;
    };
    const auto version_reply = [](whatsminer_reply_t reply) {
        return [reply](fakes::fake_whatsminer& m) { m.set_reply("get_version", reply); };
    };
    using fakes::reply_mode;
    // A null setup stands for the closed port. A silent reply ends as "Operation canceled", and a
    // reply closed without an answer as "End of file". Bad JSON, clear or enveloped, is a plugin
    // error that also logs a parse failure.
    const std::vector<row> table = {
        {"closed port", nullptr, "Connection refused", false},
        {"silent", version_reply({"", false, reply_mode::silent}), "Operation canceled", false},
        {"closed without a reply", version_reply({"", false, reply_mode::close_without_reply}),
         "End of file", false},
        {"enciphered text that is no JSON", version_reply({R"({"STATUS":)"}),
         "Plugin request response error", true},
        {"an enc text of 20 characters", version_reply({R"({"enc":"AAAAAAAAAAAAAAAAAAAA"})", true}),
         "Plugin request response error", true},
    };
    for (const auto& r : table) {
        SCOPED_TRACE(r.name);
        fakes::fake_whatsminer miner;
        std::uint16_t port = miner.port();
        if (r.setup) {
            r.setup(miner);
        } else {
            port = fakes::fake_tcp_miner::refused_port(address);
        }
        const test_support::log_capture log;
        // Polls every 10 ms with a 300 ms deadline, so two failures arrive quickly even for the
        // silent row.
        auto p = make_plugin(port, 10ms, 300ms);
        // The loop may poll once more before the stop reaches it: the
        // handlers keep what they touch alive and record the first two only.
        struct seen_t {
            std::vector<boost::system::error_code> errors;
            std::promise<void> two;
        };
        auto seen = std::make_shared<seen_t>();
        // Every poll here must fail, so any status fails the test.
        p->status_handler = [](data::mining::status_t&&) { ADD_FAILURE() << "a status"; };
        // A weak pointer keeps the handler from holding the plugin alive. After the second error
        // the plugin is stopped and the promise set, and later errors return at once so the
        // promise is set only once.
        p->error_handler = [seen, weak = std::weak_ptr(p)](const boost::system::error_code& ec) {
            if (seen->errors.size() == 2) {
                return;
            }
            seen->errors.push_back(ec);
            if (seen->errors.size() == 2) {
                if (const auto plugin = weak.lock()) {
                    plugin->stop();
                }
                seen->two.set_value();
            }
        };
        p->start();
        seen->two.get_future().get();
        EXPECT_EQ(seen->errors[0].message(), r.error);
        EXPECT_EQ(seen->errors[1].message(), r.error);

        const std::string line =
            "[error] Data retrieval from microbt_whatsminer 127.0.0.4:" + std::to_string(port) +
            " '" + r.error + "'";
        const std::string text = log.text();
        EXPECT_NE(text.find(line), std::string::npos) << text;
        // For the parse rows the parse failure must be logged before the retrieval error line.
        const auto parse = text.find("[error] Failed to parse json message");
        if (r.parse_failure) {
            EXPECT_LT(parse, text.find(line)) << text;
        } else {
            EXPECT_EQ(parse, std::string::npos) << text;
        }
    }
}

// Polls of two miners, locate calls from other threads, a `configure` and
// token expiries all at once: every operation completes exactly once. Meant
// for the ThreadSanitizer build as much as for this one.
TEST_F(whatsminer_plugin, concurrent_polls_commands_and_a_configure_each_complete_once) {
    fakes::fake_whatsminer second;
    struct polled_t {
        std::shared_ptr<plugin::whatsminer> plugin;
        std::atomic<int> reports{0};
    };
    std::array<polled_t, 2> polled;
    // 5 ms polls with a 2 s deadline keep polls, locate calls and token exchanges overlapping.
    polled[0].plugin = make_plugin(miner_.port(), 5ms, 2s);
    polled[1].plugin = make_plugin(second.port(), 5ms, 2s);
    for (auto& entry : polled) {
        // Statuses and errors both count as reports, since only the fact that polling goes on is
        // checked here.
        entry.plugin->status_handler = [&entry](data::mining::status_t&&) { ++entry.reports; };
        entry.plugin->error_handler = [&entry](const boost::system::error_code&) {
            ++entry.reports;
        };
        entry.plugin->start();
    }

    constexpr int calls_per_thread = 20;
    std::mutex mutex;
    std::vector<std::shared_ptr<std::atomic<int>>> completions;
    std::atomic<int> completed{0};
    std::promise<void> all_done;
    // Each call gets its own counter, pushed under the mutex because both threads add counters.
    // completed goes up only on a counter's first completion, and all_done is set when all 40
    // calls have completed once. A second completion shows up later as a count of 2.
    const auto call_locate = [&](const std::shared_ptr<plugin::whatsminer>& p, bool on) {
        auto count = std::make_shared<std::atomic<int>>(0);
        {
            const std::lock_guard lock(mutex);
            completions.push_back(count);
        }
        p->locate(on, [count, &completed, &all_done](boost::system::error_code) {
            if (++*count == 1 && ++completed == 2 * calls_per_thread) {
                all_done.set_value();
            }
        });
    };
    std::vector<std::thread> callers;
    for (int t = 0; t < 2; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < calls_per_thread; ++i) {
                call_locate(polled[t].plugin, i % 2 == 0);
                // Every fifth call expires that fake's tokens, forcing token exchanges during the
                // traffic.
                if (i % 5 == 0) {
                    (t == 0 ? miner_ : second).expire_tokens();
                }
                // Halfway through, plugin 0 is configured again with the same address and
                // credentials while its calls are in flight.
                if (t == 0 && i == calls_per_thread / 2) {
                    polled[0].plugin->configure({address, miner_.port()}, {"", "admin"});
                }
                std::this_thread::sleep_for(2ms);
            }
        });
    }
    for (auto& caller : callers) {
        caller.join();
    }
    ASSERT_EQ(all_done.get_future().wait_for(60s), std::future_status::ready);
    // Polling goes on through all of it: each plugin reports again.
    for (auto& entry : polled) {
        // Counts the reports before the wait, then waits up to 60 s for at least one more.
        const int seen = entry.reports.load();
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (entry.reports.load() < seen + 1 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_GT(entry.reports.load(), seen);
        entry.plugin->stop();
    }
    // Whatever is still in flight finishes before the counters go.
    loop_.drain();
    const std::lock_guard lock(mutex);
    EXPECT_EQ(completions.size(), 2u * calls_per_thread);
    for (const auto& count : completions) {
        EXPECT_EQ(count->load(), 1);
    }
}

// The registry fixture starts the miners from a JSON configuration and exposes one session per
// miner.
class whatsminer_device : public test_support::registry_fixture {
protected:
    fakes::fake_whatsminer miner_;
};

TEST_F(whatsminer_device, the_session_handlers_reach_the_plugin) {
    start_with(R"({"miners":[{"plugin":"microbt_whatsminer","ip":"127.0.0.4","port":)" +
               std::to_string(miner_.port()) + R"(,"username":"","password":"admin"}]})");
    auto session = sessions()[0];
    ASSERT_TRUE(session->wait_for_statuses(1, 10s));
    // "addrW" is the user part of the live priority-0 pool in the canned pools reply.
    EXPECT_EQ(session->statuses()[0].user, "addrW");
    // The session offers locate and restart handlers, but no username or worker handlers.
    ASSERT_TRUE(session->locate && session->restart);
    EXPECT_FALSE(session->username || session->worker);

    // Calls a session handler with its arguments and a completion, and waits for that completion's
    // error code.
    const auto call = [](const auto& handler, auto... arguments) {
        std::promise<boost::system::error_code> done;
        handler(arguments..., [&](const boost::system::error_code& ec) { done.set_value(ec); });
        return done.get_future().get();
    };
    EXPECT_FALSE(call(session->locate, true));
    EXPECT_FALSE(call(session->locate, false));
    EXPECT_FALSE(call(session->restart));
    // The first poll took records 0 to 6. After it come blink, the LED back to "auto", and reboot,
    // all under the first sign.
    const auto commands = commands_of(miner_.connections(), 7);
    EXPECT_EQ(commands, (std::vector<std::string>{blink(first_sign),
                                                  R"({"cmd":"set_led","param":"auto","token":")" +
                                                      first_sign + "\"}",
                                                  reboot(first_sign)}));

    miner_.set_mode(whatsminer_mode::refuse);
    EXPECT_EQ(call(session->locate, true), om::make_error_code(om::errc::plugin_request_response));
}

} // namespace
