/*
 * Tests the decoder's free functions that turn the miner's JSON replies into typed values: product
 * text, stats record, pool list, LED state, and command and restart status. Two helpers wrap an MM
 * ID0 text in a minimal stats reply and decode it, so most MM ID0 rules are checked through
 * decode_stats. Across the tests the first usable element or member wins, and values of the wrong
 * JSON type are not taken. MM ID0 entries are read in name order with the last value of a name
 * standing, and out-of-range readings saturate or are dropped. Syntax errors are logged and give
 * no value; merely unusable documents give no value silently.
 */
#include "plugin/plugins/canaan/canaan_avalon_decoder.hpp"

#include "build_config.hpp"
#include "support/fixtures.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace decoder = plugin::canaan::avalon::decoder;
using decoder::avalon_stats_t;
using decoder::pool_t;

// Expected URL of the second pool in the canned pools reply, built from the build configuration's
// pool domain so the expectation follows that setting.
const std::string pool_url = "stratum+tcp://" + std::string(om::build::pool_domain) + ":3333";

// The replies of a healthy machine (tests/fixtures/canaan/).
const std::string version_reply = test_support::fixture("canaan/version.json");
const std::string stats_reply = test_support::fixture("canaan/stats.json");
const std::string pools_reply = test_support::fixture("canaan/pools.json");
const std::string led_reply = test_support::fixture("canaan/led.json");

// A stats reply around an MM ID0 text, written by RapidJSON so that any text
// arrives intact.
std::string stats_with(std::string_view mm_id0) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("STATS");
    writer.StartArray();
    writer.StartObject();
    writer.Key("ID");
    writer.String("AVA100");
    writer.Key("Elapsed");
    writer.Uint(7200);
    writer.Key("MM ID0");
    // A string_view need not end in NUL, so the text goes in by pointer and length; the 1 MiB
    // texts used below fit RapidJSON's SizeType.
    writer.String(mm_id0.data(), static_cast<rapidjson::SizeType>(mm_id0.size()));
    writer.EndObject();
    writer.EndArray();
    writer.EndObject();
    return {buffer.GetString(), buffer.GetSize()};
}

// Runs the full stats path, so every MM ID0 case also passes JSON parsing. On failure it reports
// only the first 200 characters, which keeps megabyte inputs out of the output, and returns a
// default record so the caller's checks still run.
avalon_stats_t decode_mm_id0(std::string_view mm_id0) {
    const auto stats = decoder::decode_stats(stats_with(mm_id0));
    EXPECT_TRUE(stats.has_value()) << mm_id0.substr(0, 200);
    return stats.value_or(avalon_stats_t{});
}

// Matched as a substring of the captured log; only syntax errors should produce it.
const std::string parse_failure = "[error] Failed to parse json message";

TEST(canaan_decoder, canned_replies_decode) {
    EXPECT_EQ(decoder::decode_product(version_reply), "TestProd-1246");

    const auto stats = decoder::decode_stats(stats_reply);
    ASSERT_TRUE(stats);
    // Aggregate order is id, elapsed, fans, board count, average temperature, hashrate in hashes
    // per second.
    EXPECT_EQ(*stats, (avalon_stats_t{"AVA100", 7200, {900, 880}, 3, 77, 1.005e11}));

    const auto pools = decoder::decode_pools(pools_reply);
    ASSERT_TRUE(pools);
    // Pools come in reply order, not sorted by priority: priority 3 is listed before 0.
    EXPECT_EQ(*pools,
              (std::vector<pool_t>{{true, "stratum+tcp://other.example:3333", "addrB.w2", 3},
                                   {true, pool_url, "addrA.rig1.x", 0}}));

    EXPECT_EQ(decoder::decode_led(led_reply), true);
}

TEST(canaan_decoder, golden_mm_id0) {
    // Besides the readings, the text holds an unclosed "A[B[c]" and an empty "ab[]". A takes the
    // value "B[c", ab gives no entry, and the cd right after it is still read. The hashrate
    // becomes THSmm 0.25 × 1e12 = 2.5e11.
    const auto stats = decode_mm_id0(
        "Ver[1246-x] SYSTEMSTATU[Work: In Work, Hash Board: 3 ] TAvg[77] GHSmm[100.5] Fan1[900] "
        "Fan2[880] FanR[82%] X[] Fan10[0] A[B[c] ab[]cd[e] THSmm[0.25] MGHSmm[7]");
    EXPECT_EQ(stats.board_count, 3);
    EXPECT_EQ(stats.average_temperature, 77);
    // Names in plain text order: Fan1, Fan10, Fan2; FanR is no fan.
    EXPECT_EQ(stats.fans, (std::vector<std::int32_t>{900, 0, 880}));
    // GHSmm, MGHSmm, THSmm in name order: the last one counts.
    EXPECT_EQ(stats.hashrate, 2.5e11);
}

TEST(canaan_decoder, mm_id0_cases) {
    struct case_t {
        std::string mm_id0;
        std::vector<std::int32_t> fans;
        std::int32_t board_count;
        std::int32_t average_temperature;
        double hashrate;
    };
    // Rows are {MM ID0, fans, board count, average temperature, hashrate}. Entries need no
    // separator ("X[]Fan1[5]"). The last value of a duplicated name stands: GHSmm 1 then 2 gives
    // 2e9. M, G and P scale by 1e6, 1e9 and 1e15. The first "Board: " followed by digits gives the
    // board count, so "Board: x Board: 12" gives 12. Integers saturate at the int32 limits.
    const std::vector<case_t> cases{
        {"", {}, 0, 0, 0.0},
        {"SYSTEMSTATU[Work: In Work, Hash Board: 3 ] TAvg[77] GHSmm[100.5] Fan1[900] Fan2[880] "
         "FanR[82%]",
         {900, 880},
         3,
         77,
         1.005e11},
        {"X[] Fan1[5]", {5}, 0, 0, 0.0},
        {"X[]Fan1[5]", {5}, 0, 0, 0.0},
        {"GHSmm[1] GHSmm[2]", {}, 0, 0, 2e9},
        {"MHSmm[3]", {}, 0, 0, 3e6},
        {"PHSmm[0.5]", {}, 0, 0, 5e14},
        {"SYSTEMSTATU[Work: Idle]", {}, 0, 0, 0.0},
        {"SYSTEMSTATU[Board: x Board: 12]", {}, 12, 0, 0.0},
        {"SYSTEMSTATU[Board: 99999999999]", {}, 2147483647, 0, 0.0},
        {"TAvg[-5]", {}, 0, -5, 0.0},
        {"TAvg[abc] Fan1[82%]", {82}, 0, 0, 0.0},
        {"Fan1[99999999999] Fan2[-99999999999]", {2147483647, -2147483648}, 0, 0, 0.0},
        {"GHSmm[ 12.5x]", {}, 0, 0, 1.25e10},
        {"GHSmm[nan]", {}, 0, 0, 0.0},
        {"GHSmm[3] THSmm[nan]", {}, 0, 0, 3e9},
        {"GHSmm[3] THSmm[inf]", {}, 0, 0, 3e9},
        {"GHSmm[3] PHSmm[1e300]", {}, 0, 0, 3e9},
        {"GHSmm[1e400]", {}, 0, 0, 0.0},
        {"GHSmm[abc]", {}, 0, 0, 0.0},
        {"FanSpeed[1] xFan2y[7] Fan[3]", {7}, 0, 0, 0.0},
        {"TAvg[1] TAvg[2]", {}, 0, 2, 0.0},
    };
    // A value is read from its leading number: "82%" gives 82, " 12.5x" gives 12.5, and "abc"
    // gives 0. A NaN, an infinity or an overflowing product is dropped, and the earlier hashrate
    // stays: PHSmm 1e300 × 1e15 overflows, so GHSmm's 3e9 stands.
    for (const auto& c : cases) {
        const auto stats = decode_mm_id0(c.mm_id0);
        EXPECT_EQ(stats.fans, c.fans) << c.mm_id0;
        EXPECT_EQ(stats.board_count, c.board_count) << c.mm_id0;
        EXPECT_EQ(stats.average_temperature, c.average_temperature) << c.mm_id0;
        EXPECT_EQ(stats.hashrate, c.hashrate) << c.mm_id0;
    }
}

TEST(canaan_decoder, huge_mm_id0_values_decode) {
    const std::string big(1 << 20, 'x');
    // A 1 MiB value is skipped whole and the entry after it is still read.
    EXPECT_EQ(decode_mm_id0("Ver[" + big + "] TAvg[70]").average_temperature, 70);
    EXPECT_EQ(decode_mm_id0("A[" + std::string(1 << 20, '[') + "] Fan1[4]").fans,
              (std::vector<std::int32_t>{4}));
    // Numerals of about a million digits overflow, so both hashrates come out as 0 rather than a
    // huge value.
    EXPECT_EQ(decode_mm_id0("GHSmm[1" + std::string(1 << 20, '0') + "] Fan1[4]").hashrate, 0.0);
    EXPECT_EQ(decode_mm_id0("GHSmm[" + std::string(1 << 20, '1') + "]").hashrate, 0.0);
}

TEST(canaan_decoder, stats_takes_first_complete_element) {
    // The number, the string and A (which has no MM ID0) are passed over. B is the first element
    // with all three members, and C is never read.
    const auto stats = decoder::decode_stats(
        R"({"STATS":[1,"x",{"ID":"A","Elapsed":1},{"ID":"B","Elapsed":2,"MM ID0":"TAvg[3]"},)"
        R"({"ID":"C","Elapsed":4,"MM ID0":"TAvg[5]"}]})");
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->id, "B");
    EXPECT_EQ(stats->elapsed, 2u);
    EXPECT_EQ(stats->average_temperature, 3);

    // The first member of a name counts.
    const auto first =
        decoder::decode_stats(R"({"STATS":[{"ID":"A","ID":7,"Elapsed":1,"MM ID0":""}],"STATS":5})");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->id, "A");
}

TEST(canaan_decoder, stats_refuses_elements_of_wrong_types) {
    // Elapsed must be a JSON unsigned integer below 2^32. A negative value, a value written as a
    // float (7200.0, 7.2e3), 2^32, a string or a bool is not taken, and the only element here then
    // gives no value.
    for (const std::string elapsed : {"-1", "7200.0", "4294967296", "\"7200\"", "true", "7.2e3"}) {
        const std::string reply =
            R"({"STATS":[{"ID":"A","Elapsed":)" + elapsed + R"(,"MM ID0":"TAvg[3]"}]})";
        EXPECT_FALSE(decoder::decode_stats(reply)) << elapsed;
    }
    EXPECT_TRUE(
        decoder::decode_stats(R"({"STATS":[{"ID":"A","Elapsed":4294967295,"MM ID0":""}]})"));
    // ID and MM ID0 must both be strings; a number or null is not taken.
    EXPECT_FALSE(decoder::decode_stats(R"({"STATS":[{"ID":1,"Elapsed":1,"MM ID0":""}]})"));
    EXPECT_FALSE(decoder::decode_stats(R"({"STATS":[{"ID":"A","Elapsed":1,"MM ID0":null}]})"));
    EXPECT_EQ(decoder::decode_stats(R"({"STATS":[{"ID":"A","Elapsed":1,"MM ID0":"","ID":"B"}]})")
                  .value_or(avalon_stats_t{})
                  .id,
              "A");
}

TEST(canaan_decoder, product_takes_first_string_prod) {
    // Non-objects and non-string PROD values are passed over, so "P2" is the first usable product
    // and "P3" is never reached.
    EXPECT_EQ(decoder::decode_product(R"({"VERSION":[{"PROD":1},7,{"PROD":"P2"},{"PROD":"P3"}]})"),
              "P2");
    EXPECT_EQ(decoder::decode_product(R"({"VERSION":[{"API":"3.7"},{"PROD":null}]})"),
              std::nullopt);
    // An empty VERSION array, or a VERSION that is an object rather than an array, yields no
    // product.
    EXPECT_EQ(decoder::decode_product(R"({"VERSION":[]})"), std::nullopt);
    EXPECT_EQ(decoder::decode_product(R"({"VERSION":{"PROD":"P"}})"), std::nullopt);
}

TEST(canaan_decoder, pools_keep_only_usable_entries_in_reply_order) {
    // An entry is kept only with a string URL, a non-empty string User, a Priority that is an
    // unsigned integer below 2^32 (0 is fine), and Has Stratum and Stratum Active both boolean
    // true. Entries b to k each break one of these. Entry l keeps its first URL.
    const auto pools = decoder::decode_pools(
        R"({"POOLS":[)"
        R"({"URL":"a","Priority":2,"User":"u.a","Has Stratum":true,"Stratum Active":true},)"
        R"({"URL":"b","Priority":1,"User":"u.b","Has Stratum":true,"Stratum Active":false},)"
        R"({"URL":"c","Priority":1,"User":"","Has Stratum":true,"Stratum Active":true},)"
        R"({"URL":"d","Priority":-1,"User":"u.d","Has Stratum":true,"Stratum Active":true},)"
        R"({"URL":"e","Priority":1.0,"User":"u.e","Has Stratum":true,"Stratum Active":true},)"
        R"({"URL":"f","Priority":1,"User":"u.f","Stratum Active":true},)"
        R"({"URL":"g","Priority":1,"User":"u.g","Has Stratum":"true","Stratum Active":true},)"
        R"({"URL":7,"Priority":1,"User":"u.h","Has Stratum":true,"Stratum Active":true},)"
        R"({"URL":"i","Priority":4294967296,"User":"u.i","Has Stratum":true,"Stratum Active":true},)"
        R"({"URL":"j","Priority":1,"User":"u.j","Has Stratum":false,"Stratum Active":true},)"
        R"("k",)"
        R"({"URL":"l","Priority":0,"User":"u.l","Has Stratum":true,"Stratum Active":true,"URL":"m"}]})");
    ASSERT_TRUE(pools);
    EXPECT_EQ(*pools, (std::vector<pool_t>{{true, "a", "u.a", 2}, {true, "l", "u.l", 0}}));

    // An empty POOLS array is a value (no pools). POOLS that is not an array, or a name with
    // different case, gives no value.
    EXPECT_EQ(decoder::decode_pools(R"({"POOLS":[]})"), std::vector<pool_t>{});
    EXPECT_EQ(decoder::decode_pools(R"({"POOLS":{}})"), std::nullopt);
    EXPECT_EQ(decoder::decode_pools(R"({"pools":[]})"), std::nullopt);
}

TEST(canaan_decoder, led_state) {
    const auto reply = [](std::string_view statuses) {
        return R"({"STATUS":[)" + std::string(statuses) + "]}";
    };
    // The STATUS elements' Msg strings are searched for LED[0] or LED[1]. LED[2] is passed over
    // within a message, and across elements the first match wins.
    EXPECT_EQ(decoder::decode_led(reply(R"({"Msg":"ASC 0 set info: LED[0]"})")), false);
    EXPECT_EQ(decoder::decode_led(reply(R"({"Msg":"LED[2] LED[1]"})")), true);
    EXPECT_EQ(decoder::decode_led(reply(R"(3,{"Msg":7},{"Msg":"none"},{"Msg":"LED[1]"},)"
                                        R"({"Msg":"LED[0]"})")),
              true);
    // Neither a non-digit nor lowercase "led" matches; with no match, or STATUS not an array, the
    // state is unknown.
    EXPECT_EQ(decoder::decode_led(reply(R"({"Msg":"LED[x]"},{"Msg":"led[1]"})")), std::nullopt);
    EXPECT_EQ(decoder::decode_led(reply("")), std::nullopt);
    EXPECT_EQ(decoder::decode_led(R"({"STATUS":{"Msg":"LED[1]"}})"), std::nullopt);
}

// The first STATUS element says whether a command was carried out; "E" is a
// refusal, and a reply without that shape says nothing.
TEST(canaan_decoder, command_status) {
    // Only the first element of the first STATUS member is read. "S" and "I" count as carried out,
    // and "E" as refused. A first element that is not an object, or that has a missing or
    // non-string STATUS, gives no answer, as does text that is not JSON.
    const std::vector<std::pair<std::string, std::optional<bool>>> cases{
        {R"({"STATUS":[{"STATUS":"S","Msg":"ASC 0 set OK"}],"id":1})", true},
        {R"({"STATUS":[{"STATUS":"I","Msg":"ASC 0 set info: LED[1]"}]})", true},
        {R"({"STATUS":[{"STATUS":"S","Msg":"RESTART"}]})", true},
        {R"({"STATUS":[{"STATUS":"E","Msg":"Invalid command"}]})", false},
        {R"({"STATUS":[{"STATUS":"E"},{"STATUS":"S"}]})", false},
        {R"({"STATUS":[{"STATUS":"S"}],"STATUS":[{"STATUS":"E"}]})", true},
        {R"({"STATUS":[]})", std::nullopt},
        {R"({"STATUS":[7,{"STATUS":"S"}]})", std::nullopt},
        {R"({"STATUS":[{"Msg":"x"}]})", std::nullopt},
        {R"({"STATUS":[{"STATUS":1}]})", std::nullopt},
        {R"({"STATUS":{"STATUS":"S"}})", std::nullopt},
        {R"({"VERSION":[]})", std::nullopt},
        {"whatever", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [reply, expected] : cases) {
        EXPECT_EQ(decoder::decode_command_status(reply), expected) << reply;
    }
}

// A restart fails only on an explicit refusal: the miner answers it in
// shapes of its own, one of them no JSON, which is expected and not logged.
TEST(canaan_decoder, restart_status) {
    // Only a first STATUS element of "E" gives false. An empty object, empty text and the non-JSON
    // fixture all count as carried out.
    const std::vector<std::pair<std::string, bool>> cases{
        {test_support::fixture("canaan/restart.json"), true},
        {test_support::fixture("canaan/restart_command_service.txt"), true},
        {R"({"STATUS":[{"STATUS":"S","Msg":"RESTART"}]})", true},
        {R"({"STATUS":[{"STATUS":"E","Msg":"Invalid command"}],"id":1})", false},
        {R"({"STATUS":[{"STATUS":"E"},{"STATUS":"S"}]})", false},
        {R"({"STATUS":[{"STATUS":"S"}],"STATUS":[{"STATUS":"E"}]})", true},
        {"{}", true},
        {"", true},
    };
    // One capture spans every case, so a log line from any of them fails the final check.
    const test_support::log_capture log;
    for (const auto& [reply, expected] : cases) {
        EXPECT_EQ(decoder::decode_restart_status(reply), expected) << reply;
    }
    EXPECT_EQ(log.text(), "");
}

TEST(canaan_decoder, syntax_errors_are_logged_and_give_no_value) {
    // Each text is bad JSON: empty, unclosed, trailing text, a NaN literal, 1 MiB of unclosed '[',
    // and invalid UTF-8 inside a string.
    for (const std::string& text :
         {std::string(), std::string("{"), std::string(R"({"STATS":[)"), std::string("{} x"),
          std::string("{\"a\":NaN}"), std::string(1 << 20, '['),
          std::string("{\"STATS\":[{\"ID\":\"\xff\xfe\",\"Elapsed\":1,\"MM ID0\":\"\"}]}")}) {
        // A fresh capture per text, so each one must log the failure on its own.
        const test_support::log_capture log;
        EXPECT_FALSE(decoder::parse(text));
        EXPECT_FALSE(decoder::decode_stats(text));
        EXPECT_TRUE(log.contains(parse_failure)) << text.substr(0, 20);
    }
}

TEST(canaan_decoder, unusable_documents_give_no_value_and_no_log) {
    const test_support::log_capture log;
    // All parse as JSON but have none of the expected shapes. Every decoder gives no value, and
    // none logs, unlike the syntax errors above.
    for (const std::string text : {"[]", "1", "\"VERSION\"", "{}", R"({"VERSION":null})",
                                   R"({"STATS":"x"})", R"({"STATUS":{}})"}) {
        EXPECT_FALSE(decoder::decode_product(text)) << text;
        EXPECT_FALSE(decoder::decode_stats(text)) << text;
        EXPECT_FALSE(decoder::decode_pools(text)) << text;
        EXPECT_FALSE(decoder::decode_led(text)) << text;
    }
    EXPECT_FALSE(log.contains(parse_failure));
}

TEST(canaan_decoder, text_ends_at_first_nul) {
    // A NUL ends the text. The trailing NUL is ignored, surrounding whitespace is allowed, and the
    // "garbage" after the NUL is never read, while "{} x" without a NUL was a syntax error.
    EXPECT_EQ(decoder::decode_led(led_reply + '\0'), true);
    EXPECT_EQ(decoder::decode_product(" \n" + version_reply + "\r\n\t" + '\0' + "garbage"),
              "TestProd-1246");
}

TEST(canaan_decoder, deep_documents_take_no_stack) {
    // 200000 nested arrays inside an unrelated member are parsed and skipped without exhausting
    // the stack, and the POOLS member after them is still found.
    const std::size_t depth = 200000;
    const std::string nested = std::string(depth, '[') + std::string(depth, ']');
    EXPECT_EQ(decoder::decode_pools(R"({"x":)" + nested + R"(,"POOLS":[]})"),
              std::vector<pool_t>{});
}

} // namespace
