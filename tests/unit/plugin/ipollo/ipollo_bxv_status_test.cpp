// The iPollo plugin without a network: its requests are answered from the
// canned replies of tests/fixtures/ipollo/, so the request texts, the session
// they carry and the status record are checked exactly.
#include "plugin/plugins/ipollo/ipollo_bxv.hpp"

#include "support/io_threads.hpp"
#include "support/poll_once.hpp"
#include "support/reply_table.hpp"
#include "support/status_json.hpp"
#include "unit/plugin/ipollo/ipollo_fixture.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using table_t = test_support::reply_table;
namespace ipollo = test_support::ipollo;

// serve_ipollo keys the configuration reply on this exact id, so the call only succeeds when the
// plugin sends back the id that the canned login issued.
const std::string session = "0f3c9a71d2e84b56";

// ubus calls are JSON posts to port 4028, and the login is a form post to port 80, as expected in
// the request list below.
plugin::request_t ubus(const std::string& body) {
    return table_t::post(4028, "/ubus", body, "application/json");
}

plugin::request_t login() {
    return table_t::post(80, "/cgi-bin/luci", "luci_username=admin&luci_password=pw",
                         "application/x-www-form-urlencoded");
}

// A miner that refuses the configuration call without a session, as after a
// start, and issues `session` at the login.
void serve_ipollo(table_t& table) {
    // The table answers exact requests only: the sessionless configuration call gets the denied
    // reply, which sends the plugin to the login.
    table.set(ubus(ipollo::uci_call("")), test_support::fixture("ipollo/ubus_denied.json"));
    // The login reply has an empty body; its third argument carries the sysauth cookie with the
    // id, followed by more fields.
    table.set(login(), "", "sysauth=" + session + "; path=/cgi-bin/luci/; HttpOnly");
    table.set(ubus(ipollo::uci_call(session)), test_support::fixture("ipollo/uci_config.json"));
    // Each cgminer-style command on port 4028 is answered from the fixture file of the same name,
    // except status, which reads asc_status.json.
    for (const auto& [command, file] :
         std::vector<std::pair<std::string, std::string>>{{ipollo::info, "info"},
                                                          {ipollo::summary, "summary"},
                                                          {ipollo::pools, "pools"},
                                                          {ipollo::temperatures, "temperatures"},
                                                          {ipollo::fan_speeds, "fan_speeds"},
                                                          {ipollo::status, "asc_status"}}) {
        table.set(table_t::tcp(4028, command), test_support::fixture("ipollo/" + file + ".json"));
    }
}

class ipollo_status : public ::testing::Test {
protected:
    // Each poll builds a fresh plugin whose transport is swapped for the reply table's before
    // polling, so no socket is opened and every request is recorded by the table.
    std::pair<data::mining::status_t, boost::system::error_code> poll_once(table_t& table) {
        auto p = std::make_shared<plugin::ipollo_bxv>(io_, 1h, 500ms);
        p->configure({"127.0.0.1", 4028}, {"admin", "pw"});
        p->set_transport(table.transport());
        return test_support::poll_once(p);
    }

    // loop_ must be declared before io_, because io_ binds to the context that loop_ owns and
    // members are initialised in declaration order.
    test_support::io_threads loop_{3};
    boost::asio::io_context& io_ = loop_.io();
};

TEST_F(ipollo_status, canned_replies_give_the_canned_status) {
    table_t table(io_);
    serve_ipollo(table);
    const auto [status, ec] = poll_once(table);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(status, test_support::fixture_status("ipollo"));

    // The exact order is: denied call, login, configuration call with the id, then each poll
    // command in turn. Any extra or reordered request fails the comparison.
    std::vector<plugin::request_t> expected{ubus(ipollo::uci_call("")), login(),
                                            ubus(ipollo::uci_call(session))};
    for (const auto& command : ipollo::poll_commands) {
        expected.push_back(table_t::tcp(4028, command));
    }
    EXPECT_EQ(table.requests(), expected);
}

// What the record makes of replies that differ from the canned ones where
// the choice of pool, the split of its user and the LED matter.
TEST_F(ipollo_status, pool_choice_user_split_and_led_follow_the_replies) {
    struct row {
        const char* name;
        const char* file;
        std::function<void(rapidjson::Document&)> edit;
        std::function<void(const data::mining::status_t&)> check;
    };
    // The helper overwrites fields of an existing fixture entry at the given index.
    // rapidjson::StringRef keeps a pointer without copying, which is why only string literals are
    // passed in.
    const auto pool = [](rapidjson::Document& pools, rapidjson::SizeType index, const char* url,
                         unsigned priority, const char* user, const char* state) {
        auto& entry = pools["POOLS"][index];
        entry["URL"].SetString(rapidjson::StringRef(url));
        entry["Priority"].SetUint(priority);
        entry["User"].SetString(rapidjson::StringRef(user));
        entry["Status"].SetString(rapidjson::StringRef(state));
    };
    const std::vector<row> rows{
        {"no alive pool: the record still goes out, without a pool", "pools",
         [&](auto& pools) {
             pool(pools, 0, "stratum+tcp://a.example:1", 0, "a.b", "Dead");
             pool(pools, 1, "stratum+tcp://b.example:1", 1, "c.d", "Dead");
         },
         [](const auto& status) {
             // With every pool dead, the status record is still produced: state unknown, empty
             // pool, user and worker, and both boards kept.
             EXPECT_EQ(status.state, data::mining::state_t::unknown);
             EXPECT_EQ(status.pool, "");
             EXPECT_EQ(status.user, "");
             EXPECT_EQ(status.worker, "");
             EXPECT_EQ(status.boards.size(), 2u);
         }},
        // A signed comparison would take 4294967295 for -1 and choose it.
        {"priorities compare unsigned; the user splits at the first dot", "pools",
         [&](auto& pools) {
             // As an unsigned value, 4294967295 ranks behind 7, so pool b is chosen; its user
             // "addr.rig.1" splits at the first dot into "addr" and "rig.1".
             pool(pools, 0, "stratum+tcp://a.example:1", 4294967295u, "high.w", "Alive");
             pool(pools, 1, "stratum+tcp://b.example:1", 7, "addr.rig.1", "Alive");
         },
         [](const auto& status) {
             EXPECT_EQ(status.state, data::mining::state_t::mining);
             EXPECT_EQ(status.pool, "stratum+tcp://b.example:1");
             EXPECT_EQ(status.user, "addr");
             EXPECT_EQ(status.worker, "rig.1");
         }},
        {"a user without a dot has no worker", "pools",
         [&](auto& pools) { pool(pools, 0, "stratum+tcp://a.example:1", 0, "0xaddr", "Alive"); },
         [](const auto& status) {
             EXPECT_EQ(status.user, "0xaddr");
             EXPECT_EQ(status.worker, "");
         }},
        {"a red LED that is on, not blinking, is not locating", "asc_status",
         [](auto& asc) { asc["ASC"][0]["RStatus"].SetString("On"); },
         [](const auto& status) {
             // "On" decodes to 1, not the blink code 2, so locate stays false; the uptime still
             // comes from the canned status.
             EXPECT_FALSE(status.locate);
             EXPECT_EQ(status.uptime, 3600u);
         }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        table_t table(io_);
        serve_ipollo(table);
        // Only the one reply is re-served after the edit, reserialised from the document; every
        // other command keeps its canned answer.
        auto document = test_support::fixture_document(std::string("ipollo/") + r.file + ".json");
        r.edit(document);
        // Only two files appear in the rows, so any file other than "pools" stands for the status
        // command.
        const auto command = std::string(r.file) == "pools" ? ipollo::pools : ipollo::status;
        table.set(table_t::tcp(4028, command), test_support::to_text(document));
        const auto [status, ec] = poll_once(table);
        ASSERT_FALSE(ec) << ec.message();
        r.check(status);
    }
}

} // namespace
