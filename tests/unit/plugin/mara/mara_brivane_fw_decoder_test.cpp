/*
 * Checks the MARA firmware JSON decoders one reply at a time, with no plugin or network involved:
 * each test hands a decode function a text and compares the result with a value built by hand. The
 * first test reads the canned fixture files, and the rest feed short inline texts that probe wrong
 * types, out-of-range numbers, duplicate keys and wrong top-level shapes. Throughout, std::nullopt
 * means the reply had the wrong shape or was not JSON, while an empty or zeroed result means the
 * shape was right but the members were absent or unusable. The last test ties the logged parse
 * failure to syntax errors only, with one log capture per decoder call.
 */
#include "plugin/plugins/mara/mara_brivane_fw_decoder.hpp"

#include "build_config.hpp"
#include "support/fixtures.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace decoder = plugin::mara::brivane_fw::decoder;
using decoder::fan_t;
using decoder::hashboard_t;
using decoder::overview_t;
using decoder::pool_t;

// The log line each decoder must write when the text is not valid JSON, matched as a substring of
// the captured log.
const std::string parse_failure = "[error] Failed to parse json message";

// Loads a canned reply by short name, so "brief" reads mara/brief.json from the shared fixture
// directory.
std::string fixture(const std::string& name) {
    return test_support::fixture("mara/" + name + ".json");
}

// The expected values mirror the fixture files, which the status tests also serve as replies, so a
// change to a fixture must be matched in both places.
TEST(mara_decoder, fixtures_decode) {
    EXPECT_EQ(decoder::decode_brief(fixture("brief")), 3600u);
    EXPECT_EQ(decoder::decode_overview(fixture("overview")), (overview_t{"M", "CB", "1.2.3"}));
    EXPECT_EQ(decoder::decode_hashboards(fixture("hashboards")),
              (std::vector<hashboard_t>{{2, 90.5, 1500.9, {40, 41}, {60, 61}},
                                        {0, 91.0, 1499.6, {45}, {}}}));
    // The alive pool's URL is built from the build-time pool domain, so this expectation follows
    // the build configuration.
    const std::string pool = "stratum+tcp://" + std::string(om::build::pool_domain) + ":3333";
    EXPECT_EQ(decoder::decode_pools(fixture("pools")),
              (std::vector<pool_t>{{0, false, "stratum+tcp://backup.example:3333", "x.y", 0},
                                   {1, true, pool, "bc1addr.rig.1", 1}}));
    EXPECT_EQ(decoder::decode_fans(fixture("fans")), (std::vector<fan_t>{{1, 5400}, {0, 5500}}));
    EXPECT_EQ(decoder::decode_blinking(fixture("locate_miner")), true);
}

// Elapsed must be a non-negative integer that fits in 32 bits: -1, 5.0 and 4294967296 all give 0,
// 4294967295 is the largest value kept, and with a duplicate key the first value wins; only a top
// level that is not an object gives nullopt.
TEST(mara_decoder, brief_and_overview) {
    EXPECT_EQ(decoder::decode_brief("{}"), 0u);
    EXPECT_EQ(decoder::decode_brief(R"({"elapsed":-1})"), 0u);
    EXPECT_EQ(decoder::decode_brief(R"({"elapsed":5.0})"), 0u);
    EXPECT_EQ(decoder::decode_brief(R"({"elapsed":4294967296})"), 0u);
    EXPECT_EQ(decoder::decode_brief(R"({"elapsed":4294967295})"), 4294967295u);
    EXPECT_EQ(decoder::decode_brief(R"({"elapsed":1,"elapsed":2})"), 1u);
    EXPECT_EQ(decoder::decode_brief("[]"), std::nullopt);
    EXPECT_EQ(decoder::decode_brief("3600"), std::nullopt);

    // The overview is usable only with a string version_firmware; model and control_board fall
    // back to empty strings when they are missing or are not strings.
    EXPECT_EQ(decoder::decode_overview(R"({"model":"M","control_board":"CB"})"), std::nullopt);
    EXPECT_EQ(decoder::decode_overview(R"({"version_firmware":5})"), std::nullopt);
    EXPECT_EQ(decoder::decode_overview(R"(["version_firmware"])"), std::nullopt);
    EXPECT_EQ(decoder::decode_overview(R"({"version_firmware":"1"})"), (overview_t{"", "", "1"}));
    EXPECT_EQ(
        decoder::decode_overview(R"({"model":1,"control_board":null,"version_firmware":"1"})"),
        (overview_t{"", "", "1"}));
}

// Wraps the member text into a hashboards list holding one object and returns that board; a failed
// decode or a different count is reported as a test failure and yields a default board so the
// caller can carry on.
hashboard_t one_board(const std::string& members) {
    const auto boards = decoder::decode_hashboards(R"({"hashboards":[{)" + members + "}]}");
    EXPECT_TRUE(boards && boards->size() == 1) << members;
    return boards && boards->size() == 1 ? boards->front() : hashboard_t{};
}

TEST(mara_decoder, temperatures_round_in_single_precision_and_clamp) {
    const std::vector<std::pair<std::string, std::vector<std::int32_t>>> table = {
        // 44.49999999 is 44.5 as a float, so it reads 45; texts are skipped.
        {R"([44.5,45.4,44.49999999,"x"])", {45, 45, 45}},
        {"[2.5,-2.5,-0.4,0]", {3, -3, 0, 0}},
        {"[1e40,-1e40,2147483647,-2147483648]",
         {2147483647, -2147483647 - 1, 2147483647, -2147483647 - 1}},
        {"[null,true,[1],{}]", {}},
        {"[]", {}},
        {"45", {}},
    };
    // Each list goes into both temperature members, so PCB and chip readings must follow the same
    // rules: non-numbers are dropped, halves round away from zero (2.5 to 3, -2.5 to -3) and
    // values past the 32-bit signed range clamp to its ends.
    for (const auto& [list, expected] : table) {
        const auto board =
            one_board(R"("temperature_pcb":)" + list + R"(,"temperature_chip":)" + list);
        EXPECT_EQ(board.temperature_pcb, expected) << list;
        EXPECT_EQ(board.temperature_chip, expected) << list;
    }
}

// A negative index, a string hashrate and a null power all read as absent, giving zeros; an index
// of 3.0 is also rejected, while an integer hashrate and a negative power are kept as doubles.
TEST(mara_decoder, hashboard_members_of_the_wrong_type_count_as_absent) {
    EXPECT_EQ(one_board(""), hashboard_t{});
    EXPECT_EQ(one_board(R"("index":-1,"hashrate_average":"90","power_consumption_estimated":null)"),
              hashboard_t{});
    EXPECT_EQ(one_board(R"("index":3.0,"hashrate_average":90,"power_consumption_estimated":-5)"),
              (hashboard_t{0, 90.0, -5.0, {}, {}}));
    // A repeated key keeps its first occurrence, the same rule as for elapsed.
    EXPECT_EQ(one_board(R"("index":7,"index":8)").index, 7u);

    // Elements that are no objects are skipped.
    EXPECT_EQ(decoder::decode_hashboards(R"({"hashboards":[1,"x",null,{"index":4}]})"),
              (std::vector<hashboard_t>{{4, 0.0, 0.0, {}, {}}}));
    // An empty list is a valid empty result, unlike nullopt, which comes from a non-array
    // hashboards, a missing key or a top level that is not an object.
    EXPECT_EQ(decoder::decode_hashboards(R"({"hashboards":[]})"), std::vector<hashboard_t>{});
    for (const std::string text :
         {R"({"hashboards":{"index":0}})", R"({"boards":[]})", R"([{"hashboards":[]}])", "{}"}) {
        EXPECT_EQ(decoder::decode_hashboards(text), std::nullopt) << text;
    }
}

TEST(mara_decoder, pools_and_fans) {
    // Status counts as alive only for the exact text Alive: lower case, a trailing space or a
    // boolean all give false, a negative index, fractional priority, numeric url or null user fall
    // back to defaults, and the trailing 7 is skipped as a non-object.
    EXPECT_EQ(
        decoder::decode_pools(
            R"([{"status":"alive"},{"status":"Alive ","index":-1,"priority":1.0},{"status":true},)"
            R"({"status":"Alive","url":5,"user":null,"priority":4294967295},7])"),
        (std::vector<pool_t>{{}, {}, {}, {0, true, "", "", 4294967295u}}));
    // The pools reply is the array itself, so any object, with or without a pools key, gives
    // nullopt, and so does null.
    EXPECT_EQ(decoder::decode_pools("[]"), std::vector<pool_t>{});
    for (const std::string text : {R"({"pools":[]})", R"({"index":0,"status":"Alive"})", "null"}) {
        EXPECT_EQ(decoder::decode_pools(text), std::nullopt) << text;
    }

    // A speed beyond the int range saturates rather than reading negative.
    EXPECT_EQ(
        decoder::decode_fans(R"({"fans":[{"index":2,"current_speed":-1},)"
                             R"({"current_speed":5400.5},"x",{"current_speed":4294967295}]})"),
        (std::vector<fan_t>{{2, 0}, {0, 0}, {0, 2147483647}}));
    // A negative speed and a fractional one both read 0 and the string element is skipped; like
    // hashboards, the fans array must sit inside an object, or the result is nullopt.
    for (const std::string text : {R"({"fans":{}})", R"([{"fans":[]}])", "{}"}) {
        EXPECT_EQ(decoder::decode_fans(text), std::nullopt) << text;
    }
}

// Only a JSON true under blinking counts; false, 1, the string "true" and a missing key all give
// false, and only a top level that is not an object gives nullopt.
TEST(mara_decoder, blinking_is_only_the_literal_true) {
    EXPECT_EQ(decoder::decode_blinking(R"({"blinking":true})"), true);
    for (const std::string text :
         {R"({"blinking":false})", R"({"blinking":1})", R"({"blinking":"true"})", "{}"}) {
        EXPECT_EQ(decoder::decode_blinking(text), false) << text;
    }
    EXPECT_EQ(decoder::decode_blinking("[true]"), std::nullopt);
}

TEST(mara_decoder, replies_that_are_no_json_are_logged_and_give_nothing) {
    // Each decoder is wrapped to report only whether it returned a value, so the same bad texts
    // can be fed to all six.
    const std::vector<std::function<bool(const std::string&)>> decoders = {
        [](const std::string& t) { return decoder::decode_brief(t).has_value(); },
        [](const std::string& t) { return decoder::decode_overview(t).has_value(); },
        [](const std::string& t) { return decoder::decode_hashboards(t).has_value(); },
        [](const std::string& t) { return decoder::decode_pools(t).has_value(); },
        [](const std::string& t) { return decoder::decode_fans(t).has_value(); },
        [](const std::string& t) { return decoder::decode_blinking(t).has_value(); },
    };
    // A bare word, an empty text, two documents in a row and a trailing comma are all syntax
    // errors, and a fresh capture per call shows that each decoder logs its own failure.
    for (const std::string text : {"ok", "", "{} {}", R"({"elapsed":1,})"}) {
        for (const auto& decode : decoders) {
            const test_support::log_capture log;
            EXPECT_FALSE(decode(text)) << text;
            EXPECT_TRUE(log.contains(parse_failure)) << text;
        }
    }
    // Only a syntax error is logged.
    const test_support::log_capture log;
    // An overview without its version fails on shape rather than syntax, so it still gives nullopt
    // but must leave no parse failure line.
    EXPECT_FALSE(decoder::decode_overview("{}"));
    EXPECT_FALSE(log.contains(parse_failure));
}

} // namespace
