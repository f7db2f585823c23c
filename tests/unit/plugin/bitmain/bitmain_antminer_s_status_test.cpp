// The Antminer plugin's decoders and status record without a network: its
// requests are answered from the canned replies of tests/fixtures/bitmain/.
#include "om_error.hpp"
#include "plugin/plugins/bitmain/bitmain_antminer_s.hpp"
#include "support/io_threads.hpp"
#include "support/poll_once.hpp"
#include "support/reply_table.hpp"
#include "support/status_json.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using table_t = test_support::reply_table;

// The table answers requests by these exact texts, and the request-order check compares against
// them.
const std::string version_command = R"({"command":"version"})";
const std::string stats_command = R"({"command":"stats"})";
const std::string pools_command = R"({"command":"pools"})";
const std::string blink_status_page = "/cgi-bin/get_blink_status.cgi";

class bitmain_status : public ::testing::Test {
protected:
    // Every request of one poll is answered from a fixture; tests change single entries with set
    // or fail.
    bitmain_status() {
        table_.set(table_t::tcp(4028, version_command),
                   test_support::fixture("bitmain/version.json"));
        table_.set(table_t::tcp(4028, stats_command), test_support::fixture("bitmain/stats.json"));
        table_.set(table_t::tcp(4028, pools_command), test_support::fixture("bitmain/pools.json"));
        table_.set(table_t::get(80, blink_status_page),
                   test_support::fixture("bitmain/get_blink_status.json"));
    }
    ~bitmain_status() override { loop_.stop(); }

    std::shared_ptr<plugin::bitmain_antminer_s> make_plugin() {
        // The 1 h interval means no second poll comes during a test.
        auto p = std::make_shared<plugin::bitmain_antminer_s>(io_, 1h);
        p->configure({"127.0.0.2", 4028}, {"root", "root"});
        // table_ stands in for the network and records each request in order.
        p->set_transport(table_.transport());
        return p;
    }

    std::pair<data::mining::status_t, boost::system::error_code> poll_once() {
        return test_support::poll_once(make_plugin());
    }

    test_support::io_threads loop_{2};
    boost::asio::io_context& io_ = loop_.io();
    table_t table_{io_};
};

TEST_F(bitmain_status, canned_replies_give_the_canned_status) {
    const auto [status, ec] = poll_once();
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(status, test_support::fixture_status("bitmain"));
    // One poll makes exactly four requests, the three commands first and the LED page last.
    EXPECT_EQ(table_.requests(),
              (std::vector<plugin::request_t>{
                  table_t::tcp(4028, version_command), table_t::tcp(4028, stats_command),
                  table_t::tcp(4028, pools_command), table_t::get(80, blink_status_page)}));
}

TEST_F(bitmain_status, variants_of_the_canned_replies) {
    // Only a MARA firmware in the version reply: the poll fails with code 4.
    auto version = test_support::fixture_document("bitmain/version.json");
    // The parsed fixture is edited and written back to text, so the rest of the reply stays as in
    // the fixture.
    version["VERSION"].Erase(version["VERSION"].Begin() + 1);
    table_.set(table_t::tcp(4028, version_command), test_support::to_text(version));
    EXPECT_EQ(poll_once().second, om::make_error_code(om::errc::plugin_request_response));
    // The fixture is restored so that the next case fails only through its own change.
    table_.set(table_t::tcp(4028, version_command), test_support::fixture("bitmain/version.json"));

    // The LED page refused: the whole poll fails with the request's error.
    table_.fail(table_t::get(80, blink_status_page), boost::asio::error::connection_refused);
    EXPECT_EQ(poll_once().second, boost::asio::error::connection_refused);

    // Locate and reboot go to the web interface and hand on the result.
    auto p = make_plugin();
    std::promise<boost::system::error_code> located;
    // locate hands the transport's error on unchanged; the last recorded request shows it as a
    // JSON POST carrying the requested state.
    p->locate(false, [&](boost::system::error_code ec) { located.set_value(ec); });
    EXPECT_EQ(located.get_future().get(), boost::asio::error::connection_refused);
    EXPECT_EQ(table_.requests().back(),
              table_t::post(80, "/cgi-bin/blink.cgi", R"({"blink":false})", "application/json"));
}

} // namespace
