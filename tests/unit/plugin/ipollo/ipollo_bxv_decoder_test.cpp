/*
 * Tests the iPollo BxV reply decoders against canned fixtures and hand-built JSON. Every
 * command-port decoder shares one frame check. A non-null "error" member gives error_reply;
 * otherwise a STATUS array holding an object whose STATUS text is "S" is required, plus the
 * decoder's own payload array, or the result is bad_format. Unparsable text gives parse_failed and
 * logs a parse error. Within the payload each object yields one entry, whose members are read by
 * exact name and type with unusable values skipped, while the ubus readers walk a top-level array
 * of replies.
 */
#include "plugin/plugins/ipollo/ipollo_bxv_decoder.hpp"

#include "build_config.hpp"
#include "support/fixtures.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

namespace decoder = plugin::ipollo::ipollo_bxv::decoder;
using decoder::decode_status;

std::string fixture(const std::string& name) {
    // Fixtures for this plugin sit under the ipollo directory.
    return test_support::fixture("ipollo/" + name);
}

// Every unparsable reply leaves a log line starting with this prefix.
const std::string parse_failure = "[error] Failed to parse json message";

// The status of every decoder of the command port for one reply text; "%s"
// in the text stands for the decoder's payload member (any name for the
// check, which has none).
struct command_decoder {
    // Printed with each failure so the decoders can be told apart.
    const char* name;
    const char* payload; // null: the reply check
    // Only the status is kept, so one table covers decoders whose values have different types.
    std::function<decode_status(const std::string&)> status;
};

const std::vector<command_decoder>& command_decoders() {
    // Built once and shared by the tests that loop over every decoder.
    static const std::vector<command_decoder> decoders{
        {"info", "ASC", [](const std::string& t) { return decoder::decode_info(t).status; }},
        {"summary", "SUMMARY",
         [](const std::string& t) { return decoder::decode_summary(t).status; }},
        {"pools", "POOLS", [](const std::string& t) { return decoder::decode_pools(t).status; }},
        {"temperatures", "ASC",
         [](const std::string& t) { return decoder::decode_temperatures(t).status; }},
        {"fan speeds", "ASC",
         [](const std::string& t) { return decoder::decode_fan_speeds(t).status; }},
        {"uptime", "ASC", [](const std::string& t) { return decoder::decode_uptime(t).status; }},
        {"led", "ASC", [](const std::string& t) { return decoder::decode_led(t).status; }},
        {"command check", nullptr, decoder::check_command_reply},
    };
    return decoders;
}

std::string with_payload(std::string text, const std::string& payload) {
    // Every "%s" is replaced, e.g. the first frame row becomes
    // {"STATUS":[{"STATUS":"S"}],"SUMMARY":[]} for the summary decoder.
    for (auto at = text.find("%s"); at != std::string::npos; at = text.find("%s", at)) {
        text.replace(at, 2, payload);
    }
    return text;
}

TEST(ipollo_decoder, canned_replies_decode) {
    const auto infos = decoder::decode_info(fixture("info.json"));
    EXPECT_EQ(infos.status, decode_status::ok);
    // info_t holds six strings in the order SN, Model, OsVer, Version, HwType, SwType, as the
    // duplicate-SN test below confirms; here the last three are empty.
    EXPECT_EQ(infos.value, (std::vector<decoder::info_t>{{"SN1", "BXV", "2.0.1", "", "", ""}}));

    // Exactly: the digits read as a decimal number, then scaled.
    const auto summaries = decoder::decode_summary(fixture("summary.json"));
    EXPECT_EQ(summaries.status, decode_status::ok);
    // The fields run elapsed, hash rate, accepted, rejected and stale; a rate text such as "95.5G"
    // becomes 95.5 × 1e9 = 9.55e10.
    EXPECT_EQ(summaries.value,
              (std::vector<decoder::summary_t>{{100, 9.55e10, 0, 0, 0}, {100, 9e10, 0, 0, 0}}));

    const std::string pool = "stratum+tcp://" + std::string(om::build::pool_domain) + ":8008";
    const auto pools = decoder::decode_pools(fixture("pools.json"));
    EXPECT_EQ(pools.status, decode_status::ok);
    // Each pool is active only when its Status is exactly "Alive", and is followed by its URL,
    // user and priority.
    EXPECT_EQ(pools.value,
              (std::vector<decoder::pool_t>{{false, "stratum+tcp://backup.example:8008", "x.y", 0},
                                            {true, pool, "0xaddr.rig1", 1}}));

    const auto temperatures = decoder::decode_temperatures(fixture("temperatures.json"));
    EXPECT_EQ(temperatures.status, decode_status::ok);
    // Each ASC entry gives two lists, the temp<digits> readings and the tempasc readings, both in
    // tenths of a degree.
    EXPECT_EQ(temperatures.value,
              (std::vector<decoder::temperature_t>{{{45.5, 41.9}, {61.2}}, {{44.0}, {60.0}}}));

    EXPECT_EQ(decoder::decode_fan_speeds(fixture("fan_speeds.json")),
              (decoder::decode_result<std::vector<std::vector<std::int32_t>>>{
                  decode_status::ok, {{6000, 6100}, {5900}}}));
    // One ASC status reply serves both uptime and LED decoding.
    EXPECT_EQ(decoder::decode_uptime(fixture("asc_status.json")),
              (decoder::decode_result<std::vector<std::int32_t>>{decode_status::ok, {3600}}));
    EXPECT_EQ(decoder::decode_led(fixture("asc_status.json")),
              (decoder::decode_result<decoder::led_t>{
                  decode_status::ok, {decoder::led_blinking, 500, decoder::led_on, 0}}));
    EXPECT_EQ(decoder::decode_uci_config(fixture("uci_config.json")),
              (decoder::decode_result<std::string>{decode_status::ok, "etc"}));

    // Command-port actions and ubus calls have separate checks, and each check maps a refusal to
    // error_reply.
    EXPECT_EQ(decoder::check_command_reply(fixture("setled.json")), decode_status::ok);
    EXPECT_EQ(decoder::check_ubus_reply(fixture("reboot.json")), decode_status::ok);
    EXPECT_EQ(decoder::check_command_reply(fixture("command_denied.json")),
              decode_status::error_reply);
    EXPECT_EQ(decoder::check_ubus_reply(fixture("ubus_denied.json")), decode_status::error_reply);
    // The UCI reader applies the same refusal rule as the ubus check.
    EXPECT_EQ(decoder::decode_uci_config(fixture("ubus_denied.json")).status,
              decode_status::error_reply);
}

TEST(ipollo_decoder, every_command_reply_shares_one_frame) {
    struct row {
        std::string text;
        decode_status status;
    };
    // Each row runs against every decoder with its payload name filled in. The command check is
    // given "ASC", though it reads no payload. A STATUS of "E" fails on its own, and the only
    // thing that turns such a reply into error_reply is a non-null error member.
    const std::vector<row> rows{
        {R"({"STATUS":[{"STATUS":"S"}],"%s":[]})", decode_status::ok},
        // Whatever follows a NUL is not part of the reply.
        {std::string(R"({"STATUS":[{"STATUS":"S"}],"%s":[]})") + '\0' + "garbage",
         decode_status::ok},
        {"{}", decode_status::bad_format},
        {"[]", decode_status::bad_format},
        {"7", decode_status::bad_format},
        // A refusal is told before anything else is looked at.
        {R"({"error":"denied"})", decode_status::error_reply},
        {R"({"STATUS":[{"STATUS":"E"}],"%s":[],"error":{"code":1}})", decode_status::error_reply},
        {R"({"error":null,"STATUS":[{"STATUS":"S"}],"%s":[]})", decode_status::ok},
        // The first member of a name counts.
        {R"({"error":null,"error":"x","STATUS":[{"STATUS":"S"}],"%s":[]})", decode_status::ok},
        {R"({"STATUS":[{"STATUS":"E"}],"%s":[{}]})", decode_status::bad_format},
        {R"({"STATUS":[{"STATUS":"s"}],"%s":[]})", decode_status::bad_format},
        {R"({"STATUS":[],"%s":[]})", decode_status::bad_format},
        {R"({"STATUS":{"STATUS":"S"},"%s":[]})", decode_status::bad_format},
        {R"({"STATUS":["S"],"%s":[]})", decode_status::bad_format},
        {R"({"STATUS":[{"STATUS":1}],"%s":[]})", decode_status::bad_format},
        {R"({"STATUS":[{"Msg":"S"}],"%s":[]})", decode_status::bad_format},
    };
    for (const auto& decode : command_decoders()) {
        for (const auto& [text, status] : rows) {
            EXPECT_EQ(decode.status(with_payload(text, decode.payload ? decode.payload : "ASC")),
                      status)
                << decode.name << ": " << text;
        }
        if (decode.payload != nullptr) {
            // Only the decoders look for their payload.
            EXPECT_EQ(decode.status(R"({"STATUS":[{"STATUS":"S"}]})"), decode_status::bad_format)
                << decode.name;
            // A payload that is an object rather than an array is as bad as a missing one.
            EXPECT_EQ(decode.status(
                          with_payload(R"({"STATUS":[{"STATUS":"S"}],"%s":{}})", decode.payload)),
                      decode_status::bad_format)
                << decode.name;
        }
    }
}

TEST(ipollo_decoder, text_that_is_no_json_is_logged_and_never_leads_to_a_login) {
    for (const auto& decode : command_decoders()) {
        // A fresh capture per decoder makes each decoder prove that it logs the failure itself.
        const test_support::log_capture log;
        for (const std::string text :
             {"not json", "", "{\"STATUS\":[{\"STATUS\":\"S\"}],}", "{} {}", "{\"a\":1} // note"}) {
            // A trailing comma, a second document after the first and a trailing comment are all
            // rejected as a whole, not read up to the valid part.
            EXPECT_EQ(decode.status(text), decode_status::parse_failed) << decode.name << text;
        }
        EXPECT_TRUE(log.contains(parse_failure)) << decode.name;
    }
    const test_support::log_capture log;
    // The ubus readers log the same line when their text does not parse.
    EXPECT_EQ(decoder::decode_uci_config("[").status, decode_status::parse_failed);
    EXPECT_EQ(decoder::check_ubus_reply("not json"), decode_status::parse_failed);
    EXPECT_TRUE(log.contains(parse_failure));
}

TEST(ipollo_decoder, objects_of_the_payload_give_one_entry_each) {
    // Non-objects are skipped; an object without a single member read still
    // counts.
    const std::string asc =
        R"({"STATUS":[{"STATUS":"S"}],"ASC":[{},1,"x",{"Model":7},{"uptm":"5"}]})";
    // The array has five items but only three objects, so three default entries result: Model 7 is
    // not a string and uptm "5" is not a number, so nothing is read from them.
    EXPECT_EQ(decoder::decode_info(asc).value, std::vector<decoder::info_t>(3));
    EXPECT_EQ(decoder::decode_fan_speeds(asc).value, std::vector<std::vector<std::int32_t>>(3));
    EXPECT_EQ(decoder::decode_temperatures(asc).value, std::vector<decoder::temperature_t>(3));
    EXPECT_EQ(decoder::decode_uptime(asc).value, std::vector<std::int32_t>(3));
    // Of two SN members, the first is kept.
    const auto info = decoder::decode_info(
        R"({"STATUS":[{"STATUS":"S"}],"ASC":[{"SN":"a","Model":"m","OsVer":"o","Version":"v","HwType":"h","SwType":"s","SN":"b"}]})");
    EXPECT_EQ(info.value, (std::vector<decoder::info_t>{{"a", "m", "o", "v", "h", "s"}}));
}

TEST(ipollo_decoder, fan_speeds_temperatures_and_uptime_take_unsigned_integers) {
    constexpr auto int32_max = std::numeric_limits<std::int32_t>::max();
    // Only rSpeed followed by digits, holding a non-negative integer, is read. -1, 455.0, "6", a
    // bare rSpeed, rSpeed2x and lowercase rspeed3 are skipped, while 4294967295 is clamped to the
    // int32 maximum.
    const auto fans = decoder::decode_fan_speeds(
        R"({"STATUS":[{"STATUS":"S"}],"ASC":[{"rSpeed0":6000,"rSpeed1":-1,"rSpeed":5,"rSpeed2x":4,"rspeed3":3,"rSpeed4":455.0,"rSpeed5":"6","rSpeed6":4294967295,"rSpeed7":0}]})");
    EXPECT_EQ(fans.value, (std::vector<std::vector<std::int32_t>>{{6000, int32_max, 0}}));

    // Keys temp<digits> fill the first list and tempasc fills the second, each value divided by
    // 10: temp1 455 gives 45.5, temp10 0 gives 0.0, and tempasc 612 and 1 give 61.2 and 0.1. Bare
    // temp, negative or fractional values, Temp4 and tempasc1 are skipped.
    const auto temperatures = decoder::decode_temperatures(
        R"({"STATUS":[{"STATUS":"S"}],"ASC":[{"tempasc":612,"temp1":455,"temp":300,"temp2":-1,"temp3":41.5,"tempasc":1,"temp10":0,"Temp4":5,"tempasc1":7}]})");
    EXPECT_EQ(temperatures.value,
              (std::vector<decoder::temperature_t>{{{45.5, 0.0}, {61.2, 0.1}}}));

    // The last usable "uptm" counts.
    const auto uptimes = decoder::decode_uptime(
        R"({"STATUS":[{"STATUS":"S"}],"ASC":[{"uptm":5,"uptm":7,"uptm":-1},{"uptm":4294967295},{"uptm":1.0}]})");
    // In the first entry 7 replaces 5 and the later -1 is unusable. 4294967295 clamps to the int32
    // maximum, and 1.0 leaves its entry at 0.
    EXPECT_EQ(uptimes.value, (std::vector<std::int32_t>{7, int32_max, 0}));
}

TEST(ipollo_decoder, pools_need_all_four_members) {
    // Only rows a, d and e survive: b lacks Priority, c's is negative, f's User is a number, g
    // lacks Status and h's Priority is fractional. Status is matched exactly, so "alive" and
    // "Dead" both give an inactive pool, and priority spans the full unsigned 32-bit range.
    const auto pools =
        decoder::decode_pools(R"({"STATUS":[{"STATUS":"S"}],"POOLS":[)"
                              R"({"URL":"a","Priority":0,"User":"u","Status":"Alive"},)"
                              R"({"URL":"b","User":"u","Status":"Alive"},)"
                              R"({"URL":"c","Priority":-1,"User":"u","Status":"Alive"},)"
                              R"({"URL":"d","Priority":2,"User":"u","Status":"alive"},)"
                              R"({"URL":"e","Priority":4294967295,"User":"","Status":"Dead"},)"
                              R"({"URL":"f","Priority":1,"User":7,"Status":"Alive"},)"
                              R"({"URL":"g","Priority":1,"User":"u"},)"
                              R"({"URL":"h","Priority":1.5,"User":"u","Status":"Alive"}]})");
    EXPECT_EQ(pools.value,
              (std::vector<decoder::pool_t>{
                  {true, "a", "u", 0}, {false, "d", "u", 2}, {false, "e", "", 4294967295u}}));
}

TEST(ipollo_decoder, hash_rate_comes_from_the_value_and_never_throws) {
    struct row {
        std::string members;
        double hashrate;
    };
    // The member name must be MHS, GHS, THS or PHS followed by exactly " 1m". The value needs
    // digits, an optional dot with optional decimals, and one of M, G, T or P, so "2.P" gives
    // 2e15.
    const std::vector<row> rows{
        {R"("MHS 1m":"95.5G")", 9.55e10},
        {R"("GHS 1m":"1.5T")", 1.5e12}, // the value's unit counts, not the name's
        {R"("PHS 1m":"7M")", 7e6},
        {R"("THS 1m":"2.P")", 2e15},
        {R"("MHS 1m":"95.5")", 0}, // no unit letter
        {R"("MHS 1m":95.5)", 0},   // a number, not a text
        {R"("MHS 1m":".5G")", 0},
        {R"("MHS 1m":"1.2.3G")", 0},
        {R"("MHS 1m":"-1G")", 0},
        {R"("MHS 1m":" 1G")", 0},
        {R"("MHS 1m":"1GH")", 0},
        {R"("MHS 1m":"1K")", 0},
        {R"("MHS 1m":"1e3G")", 0},
        {R"("MHS 5m":"1G")", 0},
        {R"("KHS 1m":"1G")", 0},
        {R"("MHS 1m ":"1G")", 0},
        {R"("MHS 1m":")" + std::string(400, '9') + R"(G")", 0}, // beyond a double
        {R"("MHS 1m":"1G","GHS 1m":"2G")", 2e9},                // the last match wins
        {R"("MHS 1m":"1G","GHS 1m":"x")", 1e9},                 // a failed match changes nothing
        {R"("MHS 1m":"1G","GHS 1m":")" + std::string(400, '9') + R"(P")", 1e9},
    };
    for (const auto& [members, hashrate] : rows) {
        const auto summaries =
            decoder::decode_summary(R"({"STATUS":[{"STATUS":"S"}],"SUMMARY":[{)" + members + "}]}");
        // Each row is one SUMMARY entry, so exactly one summary must come back even when no rate
        // is read.
        ASSERT_EQ(summaries.value.size(), 1u) << members;
        EXPECT_EQ(summaries.value[0].hashrate, hashrate) << members;
    }

    // The first Elapsed counts, unlike uptm. In the second entry -1, 1.0 and "6" are all unusable,
    // so every counter stays 0.
    const auto counters = decoder::decode_summary(
        R"({"STATUS":[{"STATUS":"S"}],"SUMMARY":[{"Elapsed":9,"Accepted":8,"Rejected":7,"Stale":6,"Elapsed":1},{"Elapsed":-1,"Accepted":1.0,"Stale":"6"}]})");
    EXPECT_EQ(counters.value, (std::vector<decoder::summary_t>{{9, 0, 8, 7, 6}, {0, 0, 0, 0, 0}}));
}

TEST(ipollo_decoder, led_takes_the_first_complete_entry) {
    struct row {
        std::string asc;
        decoder::led_t led;
    };
    // The four fields are red state, red interval, green state and green interval. "On" reads 1
    // and "Blink" reads 2, while any other text, including "Off", "blink", "ON" and "Blink ",
    // reads 0.
    const std::vector<row> rows{
        {R"({"RStatus":"On","GStatus":"Off","RInterval":1,"GInterval":2})", {1, 1, 0, 2}},
        {R"({"RStatus":"blink","GStatus":"Blink","RInterval":0,"GInterval":0})", {0, 0, 2, 0}},
        {R"({"RStatus":"Blink ","GStatus":"ON","RInterval":0,"GInterval":0})", {0, 0, 0, 0}},
        // Incomplete entries are passed over.
        {R"({"RStatus":"On","GStatus":"On","RInterval":-1,"GInterval":0},)"
         R"({"RStatus":"Blink","GStatus":"On","RInterval":500,"GInterval":0},)"
         R"({"RStatus":"On","GStatus":"On","RInterval":1,"GInterval":1})",
         {2, 500, 1, 0}},
        {R"({"RStatus":"On","GStatus":"On","RInterval":1})", {0, 0, 0, 0}},
        {"", {0, 0, 0, 0}},
    };
    for (const auto& [asc, led] : rows) {
        const auto decoded =
            decoder::decode_led(R"({"STATUS":[{"STATUS":"S"}],"ASC":[)" + asc + "]}");
        // Even with no complete entry, or no entry at all, the status stays ok and the LED stays
        // all zero.
        EXPECT_EQ(decoded.status, decode_status::ok) << asc;
        EXPECT_EQ(decoded.value, led) << asc;
    }
}

TEST(ipollo_decoder, uci_config_walks_the_reply_array) {
    struct row {
        std::string text;
        decode_status status;
        std::string algorithm;
    };
    // The walk goes element by element: a non-null error ends it with error_reply, and the first
    // text at result[1].values.default.algo ends it with ok; with neither, the result is ok and
    // empty. Within one object the error wins over a result. Non-objects are skipped, and a
    // top-level value other than an array is bad_format.
    const std::vector<row> rows{
        {R"([{"result":[0,{"values":{"default":{"algo":"etc"}}}]}])", decode_status::ok, "etc"},
        {R"([{"result":[6]}])", decode_status::ok, ""},
        {"[]", decode_status::ok, ""},
        {R"([1,{"result":[0,{"values":{"default":{"algo":"ethash"}}}]}])", decode_status::ok,
         "ethash"},
        {R"([{"error":{"code":-32002,"message":"Access denied"}}])", decode_status::error_reply,
         ""},
        {R"([{"result":[0,{"values":{"default":{"algo":"etc"}}}],"error":"x"}])",
         decode_status::error_reply, ""},
        {R"([{"error":null,"result":[0,{"values":{"default":{"algo":"etc"}}}]}])",
         decode_status::ok, "etc"},
        // An earlier answer beats a later refusal, and the other way round.
        {R"([{"result":[0,{"values":{"default":{"algo":"etc"}}}]},{"error":1}])", decode_status::ok,
         "etc"},
        {R"([{"error":1},{"result":[0,{"values":{"default":{"algo":"etc"}}}]}])",
         decode_status::error_reply, ""},
        // The first "result" that is an array counts.
        {R"([{"result":5,"result":[0,{"values":{"default":{"algo":"a"}}}],"result":[0,{"values":{"default":{"algo":"b"}}}]}])",
         decode_status::ok, "a"},
        {R"([{"result":[0,{"values":{"default":{"algo":7}}}]},{"result":[0,{"values":{"default":{"algo":"b"}}}]}])",
         decode_status::ok, "b"},
        {R"([{"result":[0,{}]},{"result":[0,{"values":[]}]},{"result":[{"values":{"default":{"algo":"c"}}}]}])",
         decode_status::ok, ""},
        {R"({"result":[0,{"values":{"default":{"algo":"etc"}}}]})", decode_status::bad_format, ""},
        {"{}", decode_status::bad_format, ""},
        {R"("x")", decode_status::bad_format, ""},
    };
    for (const auto& [text, status, algorithm] : rows) {
        const auto decoded = decoder::decode_uci_config(text);
        EXPECT_EQ(decoded.status, status) << text;
        EXPECT_EQ(decoded.value, algorithm) << text;
    }
}

TEST(ipollo_decoder, command_and_ubus_checks_tell_success_refusal_and_anything_else) {
    struct row {
        std::string text;
        decode_status status;
    };
    // Success needs an element whose result array starts with the integer 0. 6, 0.0 or an empty
    // array do not count, yet a later element still can, as [6] followed by [0] shows; a refusal
    // after an earlier success is ignored.
    const std::vector<row> ubus{
        {R"([{"jsonrpc":"2.0","id":null,"result":[0]}])", decode_status::ok},
        {R"([{"result":[6]}])", decode_status::bad_format},
        {R"([{"result":[0.0]}])", decode_status::bad_format},
        {R"([{"result":[]}])", decode_status::bad_format},
        {R"([{"result":0}])", decode_status::bad_format},
        {"[]", decode_status::bad_format},
        {R"({"result":[0]})", decode_status::bad_format},
        {R"([{"result":[6]},{"result":[0]}])", decode_status::ok},
        {R"([{"result":[0]},{"error":1}])", decode_status::ok},
        {R"([{"result":[0],"error":"x"}])", decode_status::error_reply},
        {R"([{"error":{"code":-32002}}])", decode_status::error_reply},
        {"", decode_status::parse_failed},
    };
    for (const auto& [text, status] : ubus) {
        EXPECT_EQ(decoder::check_ubus_reply(text), status) << text;
    }
    // A STATUS of "E" is only a malformed reply here; just the error member gives error_reply.
    const std::vector<row> command{
        {R"({"STATUS":[{"STATUS":"S","Msg":"ok"}]})", decode_status::ok},
        {R"({"STATUS":[{"STATUS":"E","Msg":"no"}]})", decode_status::bad_format},
        {R"({"STATUS":[{"STATUS":"S"}],"error":"denied"})", decode_status::error_reply},
        {"{}", decode_status::bad_format},
    };
    for (const auto& [text, status] : command) {
        EXPECT_EQ(decoder::check_command_reply(text), status) << text;
    }
}

TEST(ipollo_decoder, huge_members_cost_no_stack) {
    // One mebibyte of digits goes into a member name or value, which the decoders must get through
    // without running out of stack.
    const std::string digits(1024 * 1024, '7');
    const auto fans = decoder::decode_fan_speeds(R"({"STATUS":[{"STATUS":"S"}],"ASC":[{"rSpeed)" +
                                                 digits + R"(":6000}]})");
    // rSpeed followed by a million digits still counts as a fan key.
    EXPECT_EQ(fans.value, (std::vector<std::vector<std::int32_t>>{{6000}}));
    const auto temperatures = decoder::decode_temperatures(
        R"({"STATUS":[{"STATUS":"S"}],"ASC":[{"temp)" + digits + R"(":300}]})");
    // The long temp key reads like temp1: 300 tenths is 30.0, and with no tempasc the second list
    // stays empty.
    EXPECT_EQ(temperatures.value, (std::vector<decoder::temperature_t>{{{30.0}, {}}}));
    const auto summaries = decoder::decode_summary(
        R"({"STATUS":[{"STATUS":"S"}],"SUMMARY":[{"MHS 1m":")" + digits + R"(G"}]})");
    ASSERT_EQ(summaries.value.size(), 1u);
    // The million-digit rate is far beyond a double, so the rate stays 0.
    EXPECT_EQ(summaries.value[0].hashrate, 0.0);
    const auto led =
        decoder::decode_led(R"({"STATUS":[{"STATUS":"S"}],"ASC":[{"RStatus":")" + digits +
                            R"(","GStatus":"On","RInterval":0,"GInterval":0}]})");
    // The million-digit red state is neither "On" nor "Blink", so it reads 0; the entry stays
    // complete, and green "On" gives 1.
    EXPECT_EQ(led.value, (decoder::led_t{0, 0, 1, 0}));
}

} // namespace
