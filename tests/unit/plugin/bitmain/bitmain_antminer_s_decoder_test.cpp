/*
 * Tests the pure text decoders for the miner's version, stats, pools and blink replies, and the
 * parse step they share. The canned fixture replies give a known decoding. Other tests build small
 * replies, many through stats_with, to pin down one rule at a time: which entries or members are
 * taken, how numbers written as text are read, the order chains come out in, which duplicate wins,
 * and where parsing stops. Syntax errors give no value and log parse_failure, while wrong-shaped
 * version and blink replies are refused without that log line.
 */
#include "plugin/plugins/bitmain/bitmain_antminer_s_decoder.hpp"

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
#include <utility>
#include <vector>

namespace {

namespace decoder = plugin::bitmain::antminer_s::decoder;
using decoder::chain_t;
using decoder::pool_t;
using decoder::stats_t;
using decoder::version_t;

// The pools fixture must decode to this URL for its second kept entry.
const std::string pool_url = "stratum+tcp://" + std::string(om::build::pool_domain) + ":3333";

// The replies of the fake Antminer.
const std::string version_reply = test_support::fixture("bitmain/version.json");
const std::string stats_reply = test_support::fixture("bitmain/stats.json");
const std::string pools_reply = test_support::fixture("bitmain/pools.json");

// This is the log line written on a syntax error; tests check that it appears only for malformed
// text.
const std::string parse_failure = "[error] Failed to parse json message";

// A STATS reply with one element holding these members, written by RapidJSON
// so that any name and text arrive intact. A value is a JSON text.
std::string stats_with(const std::vector<std::pair<std::string, std::string>>& members) {
    // For members {{"fan1","5400"},{"fan2","\"5\""}} this function builds
    // {"STATS":[{"fan1":5400,"fan2":"5"}]}.
    std::string text = R"({"STATS":[{)";
    bool first = true;
    for (const auto& [name, value] : members) {
        rapidjson::StringBuffer key;
        rapidjson::Writer<rapidjson::StringBuffer> writer(key);
        // Only the name goes through the writer, which quotes and escapes it; values are pasted in
        // as given, so a string value must carry its own quotes.
        writer.String(name.data(), static_cast<rapidjson::SizeType>(name.size()));
        // first suppresses the comma before the first member only.
        text += (first ? "" : ",") + std::string(key.GetString(), key.GetSize()) + ":" + value;
        first = false;
    }
    return text + "}]}";
}

// A failed decode marks the test as failed without stopping it, and the function returns an empty
// stats_t so that callers can still compare.
stats_t decode_members(const std::vector<std::pair<std::string, std::string>>& members) {
    const auto stats = decoder::decode_stats(stats_with(members));
    EXPECT_TRUE(stats.has_value());
    return stats.value_or(stats_t{});
}

TEST(bitmain_decoder, canned_replies_decode) {
    EXPECT_EQ(decoder::decode_version(version_reply), (version_t{"test-miner 1.0", "Test S19"}));

    const auto stats = decoder::decode_stats(stats_reply);
    ASSERT_TRUE(stats);
    // Chains come out ordered by their number compared as text, so "10" sits between "1" and "2".
    const std::vector<chain_t> chains = {
        {"1", 13500.5, {40, 41, 55, 56}, {60, 61, 75, 76}},
        {"10", 1.5, {}, {}},
        {"2", 13400, {40, 0, 55}, {}},
    };
    // The stats_t fields in order are ID, rate_unit, fans, chains and Elapsed.
    EXPECT_EQ(*stats, (stats_t{"BTM_SOC0", "GH", {5400, 5520}, chains, 3600}));

    // Reply order is kept, so the entry with Priority 3 stays ahead of the one with Priority 0.
    EXPECT_EQ(decoder::decode_pools(pools_reply),
              (std::vector<pool_t>{{true, "stratum+tcp://other.example:3333", "addrB.w2", 3},
                                   {true, pool_url, "addrA.rig1.x", 0}}));

    EXPECT_EQ(decoder::decode_blink(R"({"blink":true})"), true);
    EXPECT_EQ(decoder::decode_blink(R"({"blink":false})"), false);
}

TEST(bitmain_decoder, version_takes_the_first_usable_entry_that_is_no_mara) {
    // A refused or incomplete entry is skipped and the next one is tried. Only an array under the
    // exact key VERSION in a root object counts. With a duplicate Miner key, the first value is
    // read, so the later marker is not seen.
    const std::vector<std::pair<std::string, std::optional<version_t>>> table = {
        {R"({"VERSION":[{"Miner":"Mara fw","Type":"X"}]})", std::nullopt},
        {R"({"VERSION":[{"Miner":"by Mara","Type":"X"},{"Miner":"cg","Type":"S9"}]})",
         version_t{"cg", "S9"}},
        // Only "Mara" spelt so is refused.
        {R"({"VERSION":[{"Miner":"mara","Type":"X"}]})", version_t{"mara", "X"}},
        {R"({"VERSION":[1,{"Miner":"a"},{"Type":"b"},{"Miner":1,"Type":"c"},{"Miner":"d","Type":2},{"Miner":"e","Type":"f"}]})",
         version_t{"e", "f"}},
        {R"({"VERSION":[{"Miner":"a","Type":"b","Miner":"Mara"}]})", version_t{"a", "b"}},
        {R"({"VERSION":[]})", std::nullopt},
        {R"({"VERSION":{"Miner":"a","Type":"b"}})", std::nullopt},
        {R"({"version":[{"Miner":"a","Type":"b"}]})", std::nullopt},
        {R"([{"VERSION":[{"Miner":"a","Type":"b"}]}])", std::nullopt},
    };
    // None of these texts is malformed JSON, so no parse failure may be logged.
    const test_support::log_capture log;
    for (const auto& [text, expected] : table) {
        EXPECT_EQ(decoder::decode_version(text), expected) << text;
    }
    EXPECT_FALSE(log.contains(parse_failure));
}

TEST(bitmain_decoder, stats_members_of_the_wrong_kind_are_ignored) {
    // Each member has the wrong type or range, so it is dropped. Elapsed -1 and ID 7 give 0 and
    // "". fan1 as a double, fan2 as a string and fan3 below zero give no fans. temp_pcb1 and
    // chain_rate1 as numbers give nothing. Only chain_rate2, a string, makes a chain.
    const auto stats = decode_members({
        {"Elapsed", "-1"},
        {"ID", "7"},
        {"rate_unit", "null"},
        {"fan1", "5400.0"},
        {"fan2", "\"5400\""},
        {"fan3", "-5"},
        {"temp_pcb1", "40"},
        {"chain_rate1", "13.5"},
        {"chain_rate2", "\"1\""},
    });
    EXPECT_EQ(stats, (stats_t{"", "", {}, {{"2", 1.0, {}, {}}}, 0}));
    // Elapsed must be an integer that fits in 32 unsigned bits: 5.0 and 4294967296 give 0, while
    // 4294967295 is kept.
    EXPECT_EQ(decode_members({{"Elapsed", "5.0"}}).elapsed, 0u);
    EXPECT_EQ(decode_members({{"Elapsed", "4294967296"}}).elapsed, 0u);
    EXPECT_EQ(decode_members({{"Elapsed", "4294967295"}}).elapsed, 4294967295u);
}

TEST(bitmain_decoder, fans_are_named_fan_and_digits_and_read_at_least_one) {
    // A name counts only as lowercase "fan" followed by one or more digits and nothing else. A
    // reading of 0 is dropped, and fan08 counts despite its leading zero.
    const auto stats = decode_members({
        {"fan1", "0"},
        {"fan2", "5400"},
        {"fan", "1"},
        {"fan_num", "3"},
        {"Fan4", "2"},
        {"fan5x", "3"},
        {"xfan6", "4"},
        {"fan-7", "5"},
        {"fan08", "6000"},
        // Read as a signed 32-bit number: this one is negative, so dropped.
        {"fan9", "3000000000"},
        {"fan10", "2147483647"},
    });
    // The fans that are kept stay in the order they appear in the text.
    EXPECT_EQ(stats.fans, (std::vector<std::int32_t>{5400, 6000, 2147483647}));
}

TEST(bitmain_decoder, temperatures_split_at_every_dash_and_read_like_atoi) {
    // Each piece between dashes is read on its own: leading space and a sign are skipped, reading
    // stops at the first non-digit, a piece with no digits gives 0, and too large a value gives
    // 2147483647. So "-40" is the pieces "" and "40", giving {0, 40}.
    const std::vector<std::pair<std::string, std::vector<std::int32_t>>> table = {
        {"40-41-55-56", {40, 41, 55, 56}},
        {"40--55", {40, 0, 55}},
        {"", {0}},
        {"-", {0, 0}},
        {"-40", {0, 40}},
        {" 7x-abc-+8", {7, 0, 8}},
        {"99999999999", {2147483647}},
        {"40.9", {40}},
    };
    for (const auto& [text, expected] : table) {
        // chain_rate1 is needed because temperatures attach only to a chain that has a usable
        // rate.
        const auto stats = decode_members({{"temp_pcb1", "\"" + text + "\""},
                                           {"temp_chip1", "\"" + text + "\""},
                                           {"chain_rate1", "\"1\""}});
        ASSERT_EQ(stats.chains.size(), 1u) << text;
        EXPECT_EQ(stats.chains[0].pcb, expected) << text;
        EXPECT_EQ(stats.chains[0].chip, expected) << text;
    }
}

TEST(bitmain_decoder, chain_rates_read_like_stod_and_only_finite_ones_count) {
    // A value is read as a number with leading space skipped and trailing junk ignored, and hex is
    // accepted. NaN, infinity, overflow or text with no number gives no chain.
    const std::vector<std::pair<std::string, std::optional<double>>> table = {
        {"13500.5", 13500.5},    {"12abc", 12.0},       {" 7", 7.0},
        {"1e3", 1000.0},         {"-5", -5.0},          {"0x10", 16.0},
        {"nan", std::nullopt},   {"inf", std::nullopt}, {"-inf", std::nullopt},
        {"1e999", std::nullopt}, {"abc", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& [text, expected] : table) {
        const auto stats = decode_members({{"chain_rate1", "\"" + text + "\""}});
        if (expected) {
            ASSERT_EQ(stats.chains.size(), 1u) << text;
            EXPECT_EQ(stats.chains[0].rate, *expected) << text;
        } else {
            EXPECT_TRUE(stats.chains.empty()) << text;
        }
    }
}

TEST(bitmain_decoder, chains_come_from_the_rates_in_text_order) {
    // Chain 4 is dropped with its temp_pcb4 because its rate is nan. temp_chip3 has no rate, so it
    // goes too. temp_pcb10 joins chain 10 even though it comes later in the text.
    const auto stats = decode_members({
        {"chain_rate2", "\"2\""},
        {"chain_rate10", "\"10\""},
        {"chain_rate1", "\"1\""},
        {"temp_chip3", "\"70-71\""},
        {"temp_pcb4", "\"40\""},
        {"chain_rate4", "\"nan\""},
        {"temp_pcb10", "\"50\""},
    });
    ASSERT_EQ(stats.chains.size(), 3u);
    EXPECT_EQ(stats.chains[0], (chain_t{"1", 1.0, {}, {}}));
    EXPECT_EQ(stats.chains[1], (chain_t{"10", 10.0, {50}, {}}));
    EXPECT_EQ(stats.chains[2], (chain_t{"2", 2.0, {}, {}}));
}

TEST(bitmain_decoder, later_stats_values_win) {
    // Two objects sit in STATS with a string between them. The later object's ID, Elapsed and
    // chain values replace the earlier ones. Its rate_unit 5 is not a string, so "GH" stays.
    // Within one object, the second chain_rate1 gives 3.
    const std::string text =
        R"({"STATS":[{"ID":"A","Elapsed":1,"rate_unit":"GH","chain_rate1":"1","temp_pcb1":"1","fan1":10},)"
        R"("x",)"
        R"({"ID":"B","Elapsed":2,"chain_rate1":"2","chain_rate1":"3","temp_pcb1":"2","fan1":20,"rate_unit":5}]})";
    const auto stats = decoder::decode_stats(text);
    ASSERT_TRUE(stats);
    // Fans are a list: every reading counts.
    EXPECT_EQ(*stats, (stats_t{"B", "GH", {10, 20}, {{"1", 3.0, {2}, {}}}, 2}));

    // An empty array, or one with no objects, decodes to an empty stats_t. A STATS that is not an
    // array, a lowercase key, or a root that is not an object gives no value at all.
    EXPECT_EQ(decoder::decode_stats(R"({"STATS":[]})"), stats_t{});
    EXPECT_EQ(decoder::decode_stats(R"({"STATS":[1,"a",null]})"), stats_t{});
    for (const std::string bad : {R"({"STATS":{}})", R"({"stats":[]})", "[]", "{}"}) {
        EXPECT_FALSE(decoder::decode_stats(bad)) << bad;
    }
}

TEST(bitmain_decoder, huge_member_names_are_matched_without_trouble) {
    // A number this long fits no integer type, yet the fan and the chain are still recognised; the
    // extra "x" still rules out the second fan.
    const std::string digits(100000, '7');
    const auto stats = decode_members({{"fan" + digits, "5"},
                                       {"fan" + digits + "x", "6"},
                                       {"chain_rate" + digits, "\"1\""},
                                       {"temp_pcb" + digits, "\"40\""}});
    EXPECT_EQ(stats.fans, std::vector<std::int32_t>{5});
    ASSERT_EQ(stats.chains.size(), 1u);
    // The chain's name keeps all 100000 digits.
    EXPECT_EQ(stats.chains[0], (chain_t{digits, 1.0, {40}, {}}));
}

TEST(bitmain_decoder, pools_keep_the_active_entries_in_reply_order) {
    // Each row starts with a fixed entry that is kept, so the row's second entry alone decides
    // whether a second pool appears.
    const auto entry = [](const std::string& members) {
        return R"({"POOLS":[{"URL":"a","Priority":2,"User":"u1","Has Stratum":true,"Stratum Active":true},)" +
               members + "]}";
    };
    const pool_t first{true, "a", "u1", 2};
    // The second entry is dropped when Stratum Active is false, User is empty, Priority is
    // negative or not an integer, Has Stratum is missing or not a boolean, or the entry is not an
    // object.
    const std::vector<std::pair<std::string, std::vector<pool_t>>> table = {
        {entry(R"({"URL":"b","Priority":0,"User":"u2","Has Stratum":true,"Stratum Active":true})"),
         {first, {true, "b", "u2", 0}}},
        {entry(R"({"URL":"b","Priority":0,"User":"u2","Has Stratum":true,"Stratum Active":false})"),
         {first}},
        {entry(R"({"URL":"b","Priority":0,"User":"","Has Stratum":true,"Stratum Active":true})"),
         {first}},
        {entry(R"({"URL":"b","Priority":-1,"User":"u2","Has Stratum":true,"Stratum Active":true})"),
         {first}},
        {entry(
             R"({"URL":"b","Priority":0.0,"User":"u2","Has Stratum":true,"Stratum Active":true})"),
         {first}},
        {entry(R"({"URL":"b","Priority":0,"User":"u2","Stratum Active":true})"), {first}},
        {entry(R"({"URL":"b","Priority":0,"User":"u2","Has Stratum":1,"Stratum Active":true})"),
         {first}},
        {entry(R"("x")"), {first}},
    };
    for (const auto& [text, expected] : table) {
        EXPECT_EQ(decoder::decode_pools(text), expected) << text;
    }
    // An empty POOLS array gives an empty list, but a POOLS that is not an array, or a root that
    // is not an object, gives no value.
    EXPECT_EQ(decoder::decode_pools(R"({"POOLS":[]})"), std::vector<pool_t>{});
    EXPECT_FALSE(decoder::decode_pools(R"({"POOLS":{}})"));
    EXPECT_FALSE(decoder::decode_pools("[]"));
}

TEST(bitmain_decoder, blink_must_be_a_boolean_of_the_root_object) {
    const test_support::log_capture log;
    // blink must be a JSON boolean member of the root object; a string, a number, a nested member,
    // an array or a bare true is refused.
    for (const std::string text : {R"({"blink":"true"})", R"({"blink":1})", R"({})", R"([true])",
                                   R"({"state":{"blink":true}})", "true"}) {
        EXPECT_FALSE(decoder::decode_blink(text)) << text;
    }
    // With a duplicate blink key, the first value is read.
    EXPECT_EQ(decoder::decode_blink(R"({"blink":true,"blink":false})"), true);
    EXPECT_FALSE(log.contains(parse_failure));
}

TEST(bitmain_decoder, text_ends_at_its_first_nul) {
    // Parsing stops at the first NUL, so garbage after it is ignored, and whitespace around the
    // object is accepted.
    const std::string with_nul = version_reply + std::string(1, '\0');
    EXPECT_TRUE(decoder::parse(with_nul));
    EXPECT_EQ(decoder::decode_version(with_nul), (version_t{"test-miner 1.0", "Test S19"}));
    EXPECT_EQ(decoder::decode_blink(std::string(R"({"blink":true})") + '\0' + "garbage"), true);
    EXPECT_EQ(decoder::decode_blink(" {\"blink\":false}\r\n"), false);
}

TEST(bitmain_decoder, syntax_errors_give_no_value_and_are_logged) {
    // Trailing text after a valid reply is an error, unlike text after a NUL. The last case, a
    // million unclosed brackets, must be reported like any other syntax error.
    for (const std::string& text : {version_reply + "x", std::string{},
                                    std::string("{\"blink\":true"), std::string("{'blink':true}"),
                                    std::string("{\"blink\":true,}"), std::string(1000000, '[')}) {
        // The capture is created per case, so each text must log the failure on its own.
        const test_support::log_capture log;
        EXPECT_FALSE(decoder::parse(text));
        EXPECT_FALSE(decoder::decode_version(text));
        EXPECT_FALSE(decoder::decode_stats(text));
        EXPECT_FALSE(decoder::decode_pools(text));
        EXPECT_FALSE(decoder::decode_blink(text));
        EXPECT_TRUE(log.contains(parse_failure)) << text.substr(0, 20);
    }
}

} // namespace
