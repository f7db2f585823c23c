#include "om_error.hpp"
#include "plugin/manager_impl.hpp"
#include "plugin/plugins/canaan/canaan_avalon.hpp"
#include "support/io_threads.hpp"
#include "support/log_capture.hpp"
#include "support/poll_once.hpp"
#include "support/reply_table.hpp"
#include "unit/plugin/canaan/canaan_fixture.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Each test gets a fresh fake miner serving the canned replies and three io threads; the
// destructor stops the miner, then the threads.
class canaan_plugin : public ::testing::Test {
protected:
    canaan_plugin()
        : miner_("127.0.0.3") {
        test_support::serve_canaan(miner_);
    }
    ~canaan_plugin() override {
        miner_.stop();
        loop_.stop();
    }

    std::shared_ptr<plugin::canaan_avalon> make_plugin(std::uint16_t port) {
        auto p = std::make_shared<plugin::canaan_avalon>(io_, 1h, 500ms);
        p->configure({"127.0.0.3", port}, {"", ""});
        return p;
    }

    // Runs one poll and returns its status, or the error; with a transport,
    // its requests go there instead of the network.
    std::pair<data::mining::status_t, boost::system::error_code>
    poll_once(std::uint16_t port, plugin::base::transport_function transport = {}) {
        auto p = make_plugin(port);
        if (transport) {
            p->set_transport(std::move(transport));
        }
        return test_support::poll_once(p);
    }

    // Declaration order matters: io_ is bound to loop_.io(), so loop_ must be constructed first.
    test_support::io_threads loop_{3};
    boost::asio::io_context& io_ = loop_.io();
    fakes::fake_tcp_miner miner_;
};

TEST_F(canaan_plugin, one_poll_sends_four_commands_and_publishes_the_machine_as_one_board) {
    const auto [status, ec] = poll_once(miner_.port());
    ASSERT_FALSE(ec) << ec.message();

    const auto records = miner_.connections();
    // One connection per command, in the fixed order version, stats, pools, LED.
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].received, test_support::canaan_version);
    EXPECT_EQ(records[1].received, test_support::canaan_stats);
    EXPECT_EQ(records[2].received, test_support::canaan_pools);
    EXPECT_EQ(records[3].received, test_support::canaan_led_query);

    EXPECT_EQ(status, test_support::fixture_status("canaan"));
}

// The decoders and the status record without a network: the plugin's
// requests are answered from the canned replies.
TEST_F(canaan_plugin, canned_replies_give_the_canned_status) {
    using table_t = test_support::reply_table;
    // The table answers each request by transport, port and request text, and records the requests
    // in the order they were asked.
    table_t table(io_);
    table.set(table_t::tcp(4028, test_support::canaan_version),
              test_support::fixture("canaan/version.json"));
    table.set(table_t::tcp(4028, test_support::canaan_stats),
              test_support::fixture("canaan/stats.json"));
    table.set(table_t::tcp(4028, test_support::canaan_pools),
              test_support::fixture("canaan/pools.json"));
    table.set(table_t::tcp(4028, test_support::canaan_led_query),
              test_support::fixture("canaan/led.json"));

    const auto [status, ec] = poll_once(4028, table.transport());
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(status, test_support::fixture_status("canaan"));
    EXPECT_EQ(table.requests(),
              (std::vector<plugin::request_t>{table_t::tcp(4028, test_support::canaan_version),
                                              table_t::tcp(4028, test_support::canaan_stats),
                                              table_t::tcp(4028, test_support::canaan_pools),
                                              table_t::tcp(4028, test_support::canaan_led_query)}));

    // A variant where it matters: an LED reply without the state fails the
    // poll with code 4, and detect needs the product text.
    table.set(table_t::tcp(4028, test_support::canaan_led_query), R"({"STATUS":[]})");
    EXPECT_EQ(poll_once(4028, table.transport()).second,
              om::make_error_code(om::errc::plugin_request_response));
    auto version = test_support::fixture_document("canaan/version.json");
    // Removes PROD from the second VERSION element; with that reply, detect reports
    // plugin_request_response.
    version["VERSION"][1].RemoveMember("PROD");
    table.set(table_t::tcp(4028, test_support::canaan_version), test_support::to_text(version));
    auto p = make_plugin(4028);
    p->set_transport(table.transport());
    std::promise<boost::system::error_code> detected;
    // The callback runs on an io thread, and the promise carries its result to the test thread.
    p->detect([&](const boost::system::error_code& ec) { detected.set_value(ec); });
    EXPECT_EQ(detected.get_future().get(), om::make_error_code(om::errc::plugin_request_response));
}

TEST_F(canaan_plugin, negative_readings_publish_as_zero_and_a_missing_board_count_reads_zero) {
    miner_.set(
        test_support::canaan_stats,
        R"({"STATS":[{"ID":"A","Elapsed":1,"MM ID0":"SYSTEMSTATU[Work] TAvg[-5] Fan1[-3] GHSmm[1]"}]})");
    const auto [status, ec] = poll_once(miner_.port());
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_EQ(status.boards.size(), 1u);
    EXPECT_EQ(status.boards[0].name, "BOARD x 0");
    EXPECT_EQ(status.boards[0].temperatures, (std::vector<data::mining::value_t>{{"chip", 0}}));
    EXPECT_EQ(status.fans, (std::vector<data::mining::value_t>{{"", 0}}));
}

TEST_F(canaan_plugin, failures_end_the_poll_with_the_step_error) {
    // connections shows where the poll stopped: one for a failed version step, two for broken
    // stats, and all four when only the LED reply is unusable.
    struct row {
        const char* name;
        std::function<void(fakes::fake_tcp_miner&)> setup;
        boost::system::error_code expected;
        std::size_t connections;
    };
    const std::vector<row> table = {
        {"closes without reply",
         [](auto& m) {
             m.set(test_support::canaan_version, "", fakes::reply_mode::close_without_reply);
         },
         boost::asio::error::eof, 1},
        {"silent",
         [](auto& m) { m.set(test_support::canaan_version, "", fakes::reply_mode::silent); },
         boost::asio::error::operation_aborted, 1},
        {"broken stats", [](auto& m) { m.set(test_support::canaan_stats, R"({"STATS":[)"); },
         om::make_error_code(om::errc::plugin_request_response), 2},
        {"led without LED[d]",
         [](auto& m) {
             m.set(test_support::canaan_led_query, R"({"STATUS":[{"Msg":"ASC 0 set info"}]})");
         },
         om::make_error_code(om::errc::plugin_request_response), 4},
    };
    for (const auto& r : table) {
        // Each row uses its own miner, so its connection count starts at zero and its replies do
        // not leak into later rows.
        fakes::fake_tcp_miner miner("127.0.0.3");
        test_support::serve_canaan(miner);
        r.setup(miner);
        const auto [status, ec] = poll_once(miner.port());
        EXPECT_EQ(ec, r.expected) << r.name << ": " << ec.message();
        EXPECT_EQ(miner.connections().size(), r.connections) << r.name;
    }
    // Nothing listens on this port, so the first connect fails.
    const auto [status, ec] = poll_once(fakes::fake_tcp_miner::refused_port("127.0.0.3"));
    EXPECT_EQ(ec, boost::asio::error::connection_refused);
}

TEST_F(canaan_plugin, detect_needs_a_product_text) {
    auto p = make_plugin(miner_.port());
    std::promise<boost::system::error_code> found;
    p->detect([&](const boost::system::error_code& ec) { found.set_value(ec); });
    EXPECT_FALSE(found.get_future().get());

    miner_.set(test_support::canaan_version, R"({"VERSION":[{"PROD":5},{"API":"3.7"}]})");
    std::promise<boost::system::error_code> refused;
    p->detect([&](const boost::system::error_code& ec) { refused.set_value(ec); });
    EXPECT_EQ(refused.get_future().get(), om::make_error_code(om::errc::plugin_request_response));
}

// The remote server hears that a command was carried out only when the miner
// says so. Locate needs a STATUS reply that is no refusal ("E"); a restart
// fails only on that refusal, as the miner answers it in shapes of its own
// (tests/fixtures/canaan/restart*), one of them no JSON.
TEST_F(canaan_plugin, locate_and_reboot_send_their_commands_and_report_a_refusal) {
    const std::string led_on = R"({"command":"ascset","parameter":"0,led,1-1"})";
    const std::string led_off = R"({"command":"ascset","parameter":"0,led,1-0"})";
    const auto refusal = om::make_error_code(om::errc::plugin_request_response);
    const auto carried = om::make_error_code(om::errc::success);
    const auto status = [](const char* letter) {
        return std::string(R"({"STATUS":[{"STATUS":")") + letter + R"(","Msg":"x"}],"id":1})";
    };
    struct row {
        std::string reply;
        boost::system::error_code located;
        boost::system::error_code restarted;
    };
    // Locate and reboot differ on the last three rows: the restart fixtures and "{}" are refusals
    // for locate but count as carried out for reboot.
    const std::vector<row> rows{
        {status("S"), carried, carried},
        {status("I"), carried, carried},
        {status("E"), refusal, refusal},
        {test_support::fixture("canaan/restart.json"), refusal, carried},
        {test_support::fixture("canaan/restart_command_service.txt"), refusal, carried},
        {"{}", refusal, carried},
    };
    auto p = make_plugin(miner_.port());
    std::size_t sent = 0;
    for (const auto& [reply, located, restarted] : rows) {
        SCOPED_TRACE(reply);
        // The same reply is installed for all three commands, so each row shows how each command
        // reads it.
        miner_.set(led_on, reply);
        miner_.set(led_off, reply);
        miner_.set(test_support::canaan_restart, reply);
        for (const bool on : {true, false}) {
            std::promise<boost::system::error_code> done;
            p->locate(on, [&](boost::system::error_code ec) { done.set_value(ec); });
            EXPECT_EQ(done.get_future().get(), located);
        }
        // A restart's reply that is no JSON is expected: no error line.
        const test_support::log_capture log;
        std::promise<boost::system::error_code> rebooted;
        p->reboot([&](boost::system::error_code ec) { rebooted.set_value(ec); });
        EXPECT_EQ(rebooted.get_future().get(), restarted);
        EXPECT_FALSE(log.contains("[error]")) << log.text();
        // Three requests per row: LED on, LED off, restart.
        sent += 3;
    }
    const auto records = miner_.connections();
    // Each command used one connection; the first row's order is checked.
    ASSERT_EQ(records.size(), sent);
    EXPECT_EQ(records[0].received, led_on);
    EXPECT_EQ(records[1].received, led_off);
    EXPECT_EQ(records[2].received, test_support::canaan_restart);

    // A failed request is no restart, however little a restart's reply needs.
    miner_.set(test_support::canaan_restart, "", fakes::reply_mode::close_without_reply);
    std::promise<boost::system::error_code> closed;
    p->reboot([&](boost::system::error_code ec) { closed.set_value(ec); });
    EXPECT_EQ(closed.get_future().get(), boost::asio::error::eof);
    auto refused = make_plugin(fakes::fake_tcp_miner::refused_port("127.0.0.3"));
    std::promise<boost::system::error_code> failed;
    refused->reboot([&](boost::system::error_code ec) { failed.set_value(ec); });
    EXPECT_EQ(failed.get_future().get(), boost::asio::error::connection_refused);
}

TEST(plugin_manager, names_are_ascending_and_each_makes_a_new_plugin_of_its_type) {
    boost::asio::io_context io;
    plugin::manager_impl plugins;
    const auto names = plugins.names();
    ASSERT_FALSE(names.empty());
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    for (const auto& name : names) {
        // Two lookups of the same name must give distinct instances whose metadata type equals
        // that name.
        auto a = plugins.plugin(io, name);
        auto b = plugins.plugin(io, name);
        ASSERT_TRUE(a && b);
        EXPECT_NE(a, b);
        EXPECT_EQ(a->metadata().type, name);
    }
    const auto& canaan = plugins.plugin(io, "canaan_avalon")->metadata();
    EXPECT_EQ(canaan.algorithms, std::vector<std::string>{"sha256"});
    EXPECT_EQ(canaan.models, (std::vector<std::string>{"1246", "1346"}));
    EXPECT_EQ(canaan.default_port, 4028);
    // Lookup is case-sensitive, and an unknown name gives nullptr.
    EXPECT_EQ(plugins.plugin(io, "Canaan_avalon"), nullptr);
}

} // namespace
