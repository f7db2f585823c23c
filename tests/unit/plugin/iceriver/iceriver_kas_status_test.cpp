// The IceRiver decoder and status record without a network: the plugin's
// requests are answered from the canned replies.
#include "plugin/plugins/iceriver/iceriver_kas.hpp"
#include "support/io_threads.hpp"
#include "support/poll_once.hpp"
#include "support/reply_table.hpp"
#include "support/status_json.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace std::chrono_literals;
using table_t = test_support::reply_table;

// The configured port, not the default one, carries the requests.
constexpr std::uint16_t port = 8080;

plugin::request_t status_query() {
    return table_t::post(port, "/user/userpanel", "post=4", "application/x-www-form-urlencoded");
}

class iceriver_status : public ::testing::Test {
protected:
    ~iceriver_status() override { loop_.stop(); }

    std::shared_ptr<plugin::iceriver_kas>
    make_plugin(std::chrono::steady_clock::duration interval = 1h) {
        auto p = std::make_shared<plugin::iceriver_kas>(io_, interval, 500ms);
        p->configure({"127.0.0.1", port}, {"admin", "pw"});
        p->set_transport(table_.transport());
        return p;
    }

    // The panel's reply, edited.
    void answer(const rapidjson::Document& panel) {
        table_.set(status_query(), test_support::to_text(panel));
    }

    static data::mining::status_t expected_status() {
        auto status = test_support::fixture_status("iceriver");
        status.ip = "127.0.0.1";
        return status;
    }

    test_support::io_threads loop_{3};
    boost::asio::io_context& io_ = loop_.io();
    table_t table_{io_};
    rapidjson::Document panel_ = test_support::fixture_document("iceriver/userpanel.json");
};

TEST_F(iceriver_status, the_canned_panel_gives_the_canned_status) {
    table_.set(status_query(), test_support::fixture("iceriver/userpanel.json"));
    const auto [status, ec] = test_support::poll_once(make_plugin());
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(status, expected_status());
    EXPECT_EQ(table_.requests(), std::vector<plugin::request_t>{status_query()});
}

TEST_F(iceriver_status, the_first_connected_pool_by_priority_is_reported) {
    auto& pools = panel_["data"]["pools"];
    // Integer priorities read 0: the pools keep reply order.
    pools[0]["priority"] = 1;
    pools[1]["priority"] = 0;
    answer(panel_);
    auto [status, ec] = test_support::poll_once(make_plugin());
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(status.pool, "stratum+tcp://other.example:3333");
    EXPECT_EQ(status.user, "x");
    EXPECT_EQ(status.worker, "y");

    // Without a connected pool the record still goes out, mining nothing.
    for (auto& pool : pools.GetArray()) {
        pool["connect"] = false;
    }
    answer(panel_);
    std::tie(status, ec) = test_support::poll_once(make_plugin());
    ASSERT_FALSE(ec) << ec.message();
    auto expected = test_support::without_active_pool(expected_status());
    EXPECT_EQ(status, expected);
}

// Figures no real panel sends must neither stop the loop nor publish garbage:
// each poll reports, and the next one follows.
TEST_F(iceriver_status, outlandish_figures_are_published_and_polling_goes_on) {
    auto& data = panel_["data"];
    auto& allocator = panel_.GetAllocator();
    const std::string huge = std::string(100000, '9') + "G";
    data["rtpow"].SetString(huge.c_str(), static_cast<rapidjson::SizeType>(huge.size()), allocator);
    rapidjson::Value far(rapidjson::kObjectType);
    far.AddMember("no", 1e300, allocator);
    far.AddMember("intmp", 1e300, allocator);
    data["boards"].PushBack(far, allocator);
    data["boards"][0]["intmp"] = -5.0;
    answer(panel_);

    auto p = make_plugin(10ms);
    auto published = std::make_shared<std::promise<data::mining::status_t>>();
    auto count = std::make_shared<std::atomic<int>>(0);
    p->status_handler = [published, count](data::mining::status_t&& status) {
        if (++*count == 2) {
            published->set_value(std::move(status));
        }
    };
    p->error_handler = [](const boost::system::error_code& ec) { ADD_FAILURE() << ec.message(); };
    p->start();
    const auto status = published->get_future().get();
    p->stop();

    ASSERT_EQ(status.boards.size(), 3u);
    // Board 2's rate of 0 takes the real-time rate, which the huge text left
    // at 0.
    EXPECT_EQ(status.boards[1].hashrate, 0.0);
    EXPECT_EQ(status.boards[0].temperatures,
              (std::vector<data::mining::value_t>{{"int", 0}, {"out", 50}}));
    EXPECT_EQ(status.boards[2].name, "BOARD_255");
    EXPECT_EQ(status.boards[2].temperatures,
              (std::vector<data::mining::value_t>{{"int", 2147483647}, {"out", 0}}));
}

} // namespace
