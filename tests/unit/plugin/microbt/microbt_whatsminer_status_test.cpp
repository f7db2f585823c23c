// The Whatsminer's status record from variants of its canned replies, without
// a network: the plugin's requests go straight to the fake Whatsminer, which
// deciphers them and enciphers its replies on its own.
#include "plugin/plugins/microbt/microbt_whatsminer.hpp"

#include "fakes/fake_whatsminer.hpp"
#include "support/io_threads.hpp"
#include "support/poll_once.hpp"
#include "support/status_json.hpp"

#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using data::mining::state_t;

// Each test polls once through a fresh fake Whatsminer, with two I/O threads running the plugin.
class whatsminer_status : public ::testing::Test {
protected:
    // One poll, with the fake's replies of some commands edited first.
    std::pair<data::mining::status_t, boost::system::error_code>
    poll_with(const std::vector<std::pair<std::string, std::function<void(rapidjson::Document&)>>>&
                  edits) {
        // The fake is made anew for every poll, so one row's edits never reach the next row.
        fakes::fake_whatsminer miner;
        for (const auto& [cmd, edit] : edits) {
            // The canned reply of that command is loaded, edited and installed as the fake's
            // reply; commands without an edit keep their canned replies.
            auto reply = test_support::fixture_document("microbt/" + cmd + ".json");
            edit(reply);
            miner.set_reply(cmd, {test_support::to_text(reply)});
        }
        // Interval 1 h and deadline 500 ms, as in the plugin test's make_plugin; the single poll
        // comes from poll_once, not from the loop's timer.
        auto p = std::make_shared<plugin::whatsminer>(io_, 1h, 500ms);
        p->configure({"127.0.0.4", 4433}, {"", "admin"});
        // The transport hands the request text straight to the fake and posts its answer to the
        // I/O context. The handler therefore runs later on a loop thread, not inside the transport
        // call.
        p->set_transport([this, &miner](const plugin::request_t& request,
                                        const plugin::base::transport_handler& handler) {
            boost::asio::post(io_, [handler, reply = miner.answer(request.text)]() mutable {
                handler({}, std::move(reply), {});
            });
        });
        return test_support::poll_once(p);
    }

    test_support::io_threads loop_{2};
    boost::asio::io_context& io_ = loop_.io();
};

// `text` parsed, as a value of `document`.
rapidjson::Value parsed(rapidjson::Document& document, const char* text) {
    // The document is parsed with the outer document's allocator and then deep-copied with it, so
    // the returned value's strings belong to the outer document.
    rapidjson::Document value(&document.GetAllocator());
    value.Parse(text);
    return rapidjson::Value(value, document.GetAllocator());
}

void set_string(rapidjson::Document& document, rapidjson::Value& object, const char* name,
                const std::string& text) {
    // rapidjson's AddMember does not replace a member of the same name, and the decoders read the
    // first of duplicates. Removing the member first makes the new text the one that counts.
    object.RemoveMember(name);
    object.AddMember(rapidjson::Value(name, document.GetAllocator()),
                     rapidjson::Value(text.c_str(), document.GetAllocator()),
                     document.GetAllocator());
}

// With no edits, the poll must give exactly the status stored beside the fixtures.
TEST_F(whatsminer_status, the_canned_replies_give_the_canned_record) {
    const auto [status, ec] = poll_with({});
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(status, test_support::fixture_status("microbt"));
}

TEST_F(whatsminer_status, reply_variants_change_their_fields_only) {
    using edit_t = std::function<void(rapidjson::Document&)>;
    struct row {
        const char* name;
        std::string cmd;
        edit_t edit;
        std::function<void(data::mining::status_t&)> expect;
    };
    // Edits the second POOLS element, the priority-0 pool. While it is alive, the status takes its
    // pool, user and worker from it.
    const auto first_pool_user = [](const std::string& user, const char* status) {
        return [user, status](rapidjson::Document& d) {
            auto& pool = d["POOLS"][1];
            set_string(d, pool, "User", user);
            set_string(d, pool, "Status", status);
        };
    };
    // Replaces the whole DEVS array with one element given as JSON text.
    const auto slot = [](const char* members) {
        return [members](rapidjson::Document& d) {
            d["DEVS"].Clear();
            d["DEVS"].PushBack(parsed(d, members), d.GetAllocator());
        };
    };
    // The board expected from one device element: a SHA-256 hash board with integer pcb and chip
    // temperatures.
    const auto board = [](std::string id, std::string name, state_t state, double hashrate,
                          std::uint32_t pcb, std::uint32_t chip) {
        data::mining::board_t b;
        b.id = std::move(id);
        b.name = std::move(name);
        b.kind = data::mining::hash_board_kind;
        b.state = state;
        b.algorithm = data::mining::algorithm::sha256;
        b.hashrate = hashrate;
        b.temperatures = {{"pcb", pcb}, {"chip", chip}};
        return b;
    };
    const auto led = [](const char* msg) {
        return [msg](rapidjson::Document& d) { d["Msg"] = parsed(d, msg); };
    };
    // The user is split at its first dot: "A.B.C" gives user "A" and worker "B.C". With no live
    // pool the pool fields go empty and the state is unknown, and empty version texts give the
    // firmware "/". A board is named from ASC and Slot, or "SLOT_n" without ASC. 65.9 becomes 65,
    // Enabled "N" gives state unknown, and -1.5 and 1e12 are held at 0 and 2147483647. Only an
    // ledstat of exactly "auto", as in the fixture, leaves locate false.
    const std::vector<row> table = {
        {"a user of three parts", "pools", first_pool_user("A.B.C", "Alive"),
         [](auto& s) {
             s.user = "A";
             s.worker = "B.C";
         }},
        {"a user without a dot", "pools", first_pool_user("solo", "Alive"),
         [](auto& s) {
             s.user = "solo";
             s.worker = "";
         }},
        // The dead pool of priority 0 gives way to the live one of priority 3.
        {"the preferred pool dead", "pools", first_pool_user("addrW.w1", "Dead"),
         [](auto& s) {
             s.pool = "stratum+tcp://other.example:3333";
             s.user = "addrB";
             s.worker = "w2";
         }},
        {"no pool alive", "pools",
         [](rapidjson::Document& d) {
             for (auto& pool : d["POOLS"].GetArray()) {
                 set_string(d, pool, "Status", "Dead");
             }
         },
         [](auto& s) {
             s.pool = s.user = s.worker = "";
             s.state = state_t::unknown;
         }},
        {"no version texts", "get_version", [](rapidjson::Document& d) { d["Msg"].SetObject(); },
         [](auto& s) { s.firmware = "/"; }},
        {"an ASC slot", "edevs", slot(R"({"ASC":0,"Slot":2,"Enabled":"Y","Temperature":65.9})"),
         [&](auto& s) { s.boards = {board("ASC", "ASC_2", state_t::mining, 0, 65, 0)}; }},
        {"readings out of range", "edevs",
         slot(R"({"Slot":1,"Enabled":"N","Temperature":-1.5,"Chip Temp Avg":1e12})"),
         [&](auto& s) { s.boards = {board("", "SLOT_1", state_t::unknown, 0, 0, 2147483647)}; }},
        {"LED red", "get_miner_info", led(R"({"ledstat":"red"})"),
         [](auto& s) { s.locate = true; }},
        {"LED Auto", "get_miner_info", led(R"({"ledstat":"Auto"})"),
         [](auto& s) { s.locate = true; }},
        {"LED state empty", "get_miner_info", led(R"({"ip":"10.0.0.9","ledstat":""})"),
         [](auto& s) { s.locate = true; }},
    };
    for (const auto& r : table) {
        SCOPED_TRACE(r.name);
        const auto [status, ec] = poll_with({{r.cmd, r.edit}});
        ASSERT_FALSE(ec) << ec.message();
        // Each row starts from the canned record and changes only its own fields, so a change to
        // any other field fails the comparison.
        auto expected = test_support::fixture_status("microbt");
        r.expect(expected);
        EXPECT_EQ(status, expected);
    }
}

} // namespace
