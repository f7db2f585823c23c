/*
 * Tests for decode_userpanel of the IceRiver KAS plugin, which turns a status reply into an
 * optional userpanel_t. page wraps members in the "data" object, and decode expects success and
 * falls back to an empty panel, so one test can check fields without stopping. The tests cover the
 * fixture and how boards are numbered by a floating-point "no". They also cover per-board rates
 * from "pows" in the reply's unit, the rtpow fallback for a zero rate, and duplicate keys. Finally
 * they cover members of the wrong type and the replies that are refused, logged or not.
 */
#include "plugin/plugins/iceriver/iceriver_kas_decoder.hpp"

#include "build_config.hpp"
#include "support/fixtures.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace decoder = plugin::iceriver::iceriver_kas::decoder;
using decoder::hashboard_t;
using decoder::pool_t;
using decoder::userpanel_t;

// Only a reply that is not JSON at all may produce this log line. A refusal for missing or wrong
// members must not.
const std::string parse_failure = "[error] Failed to parse json message";

// A status reply whose "data" holds these members (JSON text without braces).
std::string page(const std::string& members) {
    return R"({"data":{)" + members + "}}";
}

userpanel_t decode(const std::string& text) {
    const auto panel = decoder::decode_userpanel(text);
    // Only the first 200 characters are printed, so long texts stay readable on failure.
    EXPECT_TRUE(panel.has_value()) << text.substr(0, 200);
    return panel.value_or(userpanel_t{});
}

TEST(iceriver_decoder, fixture_decodes) {
    const std::string pool = "stratum+tcp://" + std::string(om::build::pool_domain);
    userpanel_t expected;
    expected.firmware = "KAS-FW-1.2";
    expected.locate_state = true;
    // 93784 seconds is 1 day, 2 hours, 3 minutes and 4 seconds.
    expected.uptime = 93784;
    // The pool fields are connection state, URL, user and priority. Pools keep the reply's order
    // rather than being sorted.
    expected.pools = {{true, "stratum+tcp://other.example:3333", "x.y", 2.0},
                      {true, pool + ":3333", "addr1.rig.1", 1.0},
                      {false, pool + ":4444", "addr2", 0.0}};
    expected.fans = {3600, 3700};
    // Board 2's rate of 0 stands for the whole machine's real-time rate.
    expected.boards = {{1, {true, 1.25e12, 45.9, 50.2}}, {2, {false, 3.2e12, 40.0, 44.0}}};
    expected.rtpow = 3.2e12;
    EXPECT_EQ(decoder::decode_userpanel(test_support::fixture("iceriver/userpanel.json")),
              expected);
}

TEST(iceriver_decoder, boards_are_numbered_by_a_floating_point_no) {
    const std::vector<std::pair<std::string, std::map<std::uint8_t, hashboard_t>>> table = {
        // An integer no is no board number at all.
        {R"({"no":1,"intmp":45.0})", {}},
        {R"({"no":1.0,"intmp":45.0})", {{1, {false, 0.0, 45.0, 0.0}}}},
        {R"({"no":2.5,"state":true})", {{3, {true, 0.0, 0.0, 0.0}}}},
        {R"({"no":-2.5,"state":true})", {{253, {true, 0.0, 0.0, 0.0}}}},
        {R"({"no":300.0,"outtmp":44.5})", {{44, {false, 0.0, 0.0, 44.5}}}},
        {R"({"no":1e300,"intmp":1e300})", {{255, {false, 0.0, 1e300, 0.0}}}},
        {R"({"no":-1e300,"state":false})", {{0, {false, 0.0, 0.0, 0.0}}}},
        // Only the three readings make an entry, and only of their own type.
        {R"({"no":1.0})", {}},
        {R"({"no":1.0,"intmp":45,"outtmp":"44.0","state":1})", {}},
        {R"({"no":"1.0","intmp":45.0})", {}},
        {R"({"intmp":45.0})", {}},
        {R"([1.0])", {}},
        {R"(null)", {}},
    };
    for (const auto& [element, expected] : table) {
        // With an empty pows, every hashrate stays 0, so only the state and the two temperatures
        // vary.
        EXPECT_EQ(decode(page(R"("unit":"G","pows":{},"boards":[)" + element + "]")).boards,
                  expected)
            << element;
    }
}

TEST(iceriver_decoder, pows_give_board_rates_in_the_unit) {
    // The unit is T, so each rate is multiplied by 1e12. board300's first element 5 becomes board
    // 44's rate and merges with the boards entry whose no is 300.0. board1's 0 falls back to
    // rtpow, 3200G read in its own unit as 3.2e12.
    const auto boards =
        decode(page(R"("rtpow":"3200G","unit":"T","boards":[{"no":300.0,"state":true}],)"
                    R"("pows":{"board300":[5,9],"board1":[0],"board2":[],)"
                    R"("board3":[1.5],"board4":[-1],"board5":"5","board6":[[1]],)"
                    R"("board123456789012345678901234567890":[7],"Board7":[7],)"
                    R"("board8x":[7],"board9":[4294967295]})"))
            .boards;
    // Empty, fractional, negative, string and nested rates give no board, and so do an oversized
    // number, a capital B and a trailing letter. 4294967295 is still read.
    const std::map<std::uint8_t, hashboard_t> expected = {
        {1, {false, 3.2e12, 0.0, 0.0}},
        {9, {false, 4294967295e12, 0.0, 0.0}},
        {44, {true, 5e12, 0.0, 0.0}},
    };
    EXPECT_EQ(boards, expected);
}

TEST(iceriver_decoder, a_zero_rate_takes_the_final_rtpow) {
    // rtpow comes after pows and twice: the last one counts.
    const auto panel =
        decode(page(R"("unit":"G","pows":{"board1":[0]},"rtpow":"1G","rtpow":"7T")"));
    EXPECT_EQ(panel.rtpow, 7e12);
    EXPECT_EQ(panel.boards.at(1).hashrate, 7e12);

    // An rtpow that does not match, or is too large to read, leaves the
    // earlier one standing.
    const std::string huge = std::string(100000, '9') + "G";
    // 5G is read. The oversized value, the unknown unit X and the plain number 5 are each skipped,
    // so the rate stays 5e9.
    EXPECT_EQ(decode(page(R"("rtpow":"5G","rtpow":")" + huge +
                          R"(","rtpow":"5X","rtpow":5,"unit":"G","pows":{"board1":[0]})"))
                  .boards.at(1)
                  .hashrate,
              5e9);
}

TEST(iceriver_decoder, later_duplicates_win_or_add_but_the_first_unit_and_pows_count) {
    const auto panel = decode(page(
        R"("softver1":"a","fans":[1],"pools":[{"addr":"p1"}],"boards":[{"no":1.0,"intmp":1.5}],)"
        R"("unit":"G","pows":{"board1":[1]},"locate":true,"runtime":"00:00:00:01",)"
        R"("softver1":"b","fans":[2],"pools":[{"addr":"p2"}],)"
        R"("boards":[{"no":1.0,"outtmp":2.5},{"no":2.0,"state":true}],)"
        R"("unit":"H","pows":{"board2":[2]},"locate":false,"runtime":"00:00:00:02")"));
    // A scalar is overwritten by its later duplicate, while fans and pools keep both copies in
    // order.
    EXPECT_EQ(panel.firmware, "b");
    EXPECT_EQ(panel.fans, (std::vector<std::int32_t>{1, 2}));
    ASSERT_EQ(panel.pools.size(), 2u);
    EXPECT_EQ(panel.pools[0].url, "p1");
    EXPECT_EQ(panel.pools[1].url, "p2");
    EXPECT_FALSE(panel.locate_state);
    EXPECT_EQ(panel.uptime, 2u);
    // Boards merge by number: board 1 keeps intmp from the first array and takes outtmp from the
    // second. Its 1e9 rate comes from the first pows in G. The second pows and unit H are ignored,
    // so board 2 stays at 0.
    const std::map<std::uint8_t, hashboard_t> boards = {{1, {false, 1e9, 1.5, 2.5}},
                                                        {2, {true, 0.0, 0.0, 0.0}}};
    EXPECT_EQ(panel.boards, boards);

    // The first unit is H: refused, whatever follows.
    EXPECT_FALSE(decoder::decode_userpanel(page(R"("unit":"H","unit":"G","pows":{})")));
    // And so is a first pows of the wrong type.
    EXPECT_FALSE(decoder::decode_userpanel(page(R"("unit":"G","pows":[],"pows":{})")));
}

TEST(iceriver_decoder, members_of_the_wrong_type_are_ignored) {
    // The string "3200" has no unit and is not read. The runtime with a three-digit first field is
    // rejected too, so the uptime stays 0.
    const auto panel =
        decode(page(R"("softver1":5,"locate":"true","runtime":"123:02:03:04","rtpow":"3200",)"
                    R"("fans":[3600,0,-1,1.5,"7",null,4294967295],)"
                    R"("pools":[5,{"addr":1,"user":"u","connect":"yes","priority":1},{},)"
                    R"({"addr":"a","connect":true,"priority":-0.5}],)"
                    R"("unit":"M","pows":{})"));
    userpanel_t expected;
    // A fan beyond the int range saturates rather than reading negative.
    expected.fans = {3600, 2147483647};
    // An integer priority reads 0, so such pools keep reply order.
    expected.pools = {{false, "", "u", 0.0}, {}, {true, "a", "", -0.5}};
    EXPECT_EQ(panel, expected);
}

TEST(iceriver_decoder, refuses_replies_without_data_unit_or_pows) {
    const std::vector<std::string> refused = {
        "[]",
        "{}",
        "5",
        R"({"data":[]})",
        R"({"Data":{"unit":"G","pows":{}}})",
        R"({"data":5,"data":{"unit":"G","pows":{}}})",
        page(R"("pows":{})"),
        page(R"("unit":"H","pows":{})"),
        page(R"("unit":"g","pows":{})"),
        page(R"("unit":"GH","pows":{})"),
        page(R"("unit":1,"pows":{})"),
        page(R"("unit":"G")"),
        page(R"("unit":"G","pows":[])"),
        // Everything but the pows.
        page(R"("softver1":"KAS-FW-1.2","rtpow":"3200G","runtime":"01:02:03:04","unit":"G")"),
    };
    // The capture spans every refusal, so none of them may log a parse failure.
    const test_support::log_capture log;
    for (const auto& text : refused) {
        EXPECT_FALSE(decoder::decode_userpanel(text)) << text;
    }
    // The first "data" counts.
    EXPECT_TRUE(decoder::decode_userpanel(R"({"data":{"unit":"G","pows":{}},"data":5})"));
    EXPECT_FALSE(log.contains(parse_failure));
}

TEST(iceriver_decoder, a_reply_that_is_no_json_is_logged) {
    // Empty text and an object followed by extra text fail as JSON, the same as plain words.
    for (const std::string text : {"not json", "", R"({"data":{"unit":"G","pows":{}}} x)"}) {
        const test_support::log_capture log;
        EXPECT_FALSE(decoder::decode_userpanel(text)) << text;
        EXPECT_TRUE(log.contains(parse_failure)) << text;
    }
}

} // namespace
