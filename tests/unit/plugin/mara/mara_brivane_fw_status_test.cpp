// The MARA firmware decoders and status record without a network: the
// plugin's requests are answered from the canned replies.
#include "plugin/plugins/mara/mara_brivane_fw.hpp"
#include "support/io_threads.hpp"
#include "support/poll_once.hpp"
#include "support/reply_table.hpp"
#include "support/status_json.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using table_t = test_support::reply_table;

// The configured port, not the default one, carries the requests.
constexpr std::uint16_t port = 8080;

// The pages one poll requests, in the order the plugin must ask for them; each name also picks its
// fixture file.
const std::vector<std::string> poll_pages = {"brief", "overview", "hashboards",
                                             "pools", "fans",     "locate_miner"};

// The request the plugin makes for a page on the configured port; the table matches replies and
// records requests by this value.
plugin::request_t page(const std::string& name) {
    return table_t::get(port, "/vorkam/v1/" + name);
}

class mara_status : public ::testing::Test {
protected:
    // Every page starts with its fixture reply, and tests replace single pages with table_.set
    // before polling.
    mara_status() {
        for (const auto& name : poll_pages) {
            table_.set(page(name), test_support::fixture("mara/" + name + ".json"));
        }
    }
    // Stops the I/O threads in the destructor body, which runs before table_ and the other members
    // are destroyed.
    ~mara_status() override { loop_.stop(); }

    // Builds a fresh plugin for each poll and routes its requests to the reply table instead of a
    // socket, so replies set on the table before the call are the ones it gets.
    std::pair<data::mining::status_t, boost::system::error_code> poll_once() {
        auto p = std::make_shared<plugin::mara_brivane_fw>(io_, 1h, 500ms);
        p->configure({"127.0.0.1", port}, {"admin", "pw"});
        p->set_transport(table_.transport());
        return test_support::poll_once(p);
    }

    // The fixture's expected status, with the address the plugin was configured with.
    static data::mining::status_t expected_status() {
        auto status = test_support::fixture_status("mara");
        status.ip = "127.0.0.1";
        return status;
    }

    test_support::io_threads loop_{3};
    boost::asio::io_context& io_ = loop_.io();
    table_t table_{io_};
};

// Besides the status, the table must have seen exactly the six pages, once each and in poll order.
TEST_F(mara_status, the_canned_replies_give_the_canned_status) {
    const auto [status, ec] = poll_once();
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(status, expected_status());
    std::vector<plugin::request_t> expected_requests;
    for (const auto& name : poll_pages) {
        expected_requests.push_back(page(name));
    }
    EXPECT_EQ(table_.requests(), expected_requests);
}

// With no pool reading exactly Alive and an empty boards list, a status still comes back, with no
// active pool, no boards and zero total power.
TEST_F(mara_status, without_an_alive_pool_or_boards_the_record_still_goes_out) {
    auto pools = test_support::fixture_document("mara/pools.json");
    // Only "Alive" spelt so counts.
    pools[1]["status"] = "alive";
    table_.set(page("pools"), test_support::to_text(pools));
    table_.set(page("hashboards"), R"({"hashboards":[]})");
    const auto [status, ec] = poll_once();
    ASSERT_FALSE(ec) << ec.message();
    auto expected = test_support::without_active_pool(expected_status());
    expected.boards.clear();
    expected.power = 0;
    EXPECT_EQ(status, expected);
}

// Each row polls with a single board: a negative power or temperature reads 0, and figures past
// the 32-bit signed range clamp to 2147483647; an average of 1 gives a hashrate of 1e9, while
// 1e300 gives 0.0.
TEST_F(mara_status, powers_rates_and_readings_stay_in_range) {
    struct row {
        const char* name;
        std::string boards;
        double hashrate;
        std::optional<std::uint32_t> board_power;
        std::uint32_t power;
        std::vector<data::mining::value_t> temperatures;
    };
    const std::vector<row> table = {
        {"negative power and temperature",
         R"({"power_consumption_estimated":-5.5,"temperature_pcb":[-5],"hashrate_average":1})",
         1e9,
         0,
         0,
         {{"PCB 0", 0}}},
        {"huge figures",
         R"({"power_consumption_estimated":1e300,"temperature_chip":[1e40],"hashrate_average":1e300})",
         0.0,
         2147483647,
         2147483647,
         {{"Chip 0", 2147483647}}},
    };
    // Only hashboards is replaced for each row, and the other pages keep their fixture replies.
    for (const auto& r : table) {
        table_.set(page("hashboards"), R"({"hashboards":[)" + r.boards + "]}");
        const auto [status, ec] = poll_once();
        ASSERT_FALSE(ec) << r.name << ": " << ec.message();
        ASSERT_EQ(status.boards.size(), 1u) << r.name;
        EXPECT_EQ(status.boards[0].hashrate, r.hashrate) << r.name;
        EXPECT_EQ(status.boards[0].power, r.board_power) << r.name;
        EXPECT_EQ(status.boards[0].temperatures, r.temperatures) << r.name;
        EXPECT_EQ(status.power, r.power) << r.name;
    }

    // The sum stays in range too, whole watts after every addition:
    // 2147483000, then clamped to 2147483647, then 2147483636.
    table_.set(page("hashboards"),
               R"({"hashboards":[{"power_consumption_estimated":2147483000.9},)"
               R"({"power_consumption_estimated":1000.9},{"power_consumption_estimated":-10.5}]})");
    const auto [status, ec] = poll_once();
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(status.power, 2147483636u);
}

} // namespace
