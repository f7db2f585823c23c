/*
 * Tests the Whatsminer reply decoders. Each decode function takes a reply's raw text and gives a
 * decoded record, or a vector for devices and pools, or std::nullopt when the reply has the wrong
 * shape or status. Replies come from fixture files or from the list and message helpers, which
 * wrap a JSON fragment in the two reply shapes used here: a STATUS array holding a named array,
 * and a STATUS string with a Msg member. A log capture shows whether a decoder logged a parse
 * failure.
 */
#include "plugin/plugins/microbt/microbt_whatsminer_decoder.hpp"

#include "build_config.hpp"
#include "support/fixtures.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace decoder = plugin::microbt::whatsminer::decoder;
using decoder::edev_t;
using decoder::miner_info_t;
using decoder::pool_t;
using decoder::summary_t;
using decoder::token_t;
using decoder::version_t;

// The address of the second pool in the pools fixture; the domain comes from the build
// configuration, so the expectation follows it.
const std::string pool_url = "stratum+tcp://" + std::string(om::build::pool_domain) + ":3333";
// The log line a decoder writes when the text is not one JSON value; the NUL test expects it on
// bad text and not on good text.
const std::string parse_failure = "[error] Failed to parse json message";

// Maps a command name to its canned reply under the microbt fixtures, e.g. "edevs" to
// microbt/edevs.json.
std::string fixture(const std::string& name) {
    return test_support::fixture("microbt/" + name + ".json");
}

// A list-shaped reply of the given array.
std::string list(const std::string& name, const std::string& elements) {
    // For example list("DEVS", "{}") gives {"STATUS":[{"STATUS":"S"}],"DEVS":[{}]}, and empty
    // elements give an empty array.
    return R"({"STATUS":[{"STATUS":"S"}],")" + name + R"(":[)" + elements + "]}";
}

// A message-shaped reply with this Msg.
std::string message(const std::string& msg) {
    // The argument goes in as raw JSON text: message("{}") makes Msg an object, while a quoted
    // text makes it a string.
    return R"({"STATUS":"S","When":1,"Code":131,"Msg":)" + msg + R"(,"Description":""})";
}

// The fifth to seventh edev fields are the board temperature, the chip average and the 5-second
// rate in hashes per second. For example "THS 5s":98.5 gives 98.5e12 = 9.85e13.
TEST(whatsminer_decoder, canned_replies_decode) {
    const test_support::log_capture log;
    EXPECT_EQ(decoder::decode_version(fixture("get_version")),
              (version_t{"2.0.5", "20240101.01", "H616", "K88"}));
    EXPECT_EQ(decoder::decode_summary(fixture("summary")),
              (summary_t{5000, 3300, 3600, "Normal", 4200, 4300}));
    EXPECT_EQ(decoder::decode_edevs(fixture("edevs")),
              (std::vector<edev_t>{{"ASC", 0, true, "Alive", 71.5, 80.25, 9.85e13},
                                   {"", 1, false, "", 65.9, -0.5, 1e12}}));
    EXPECT_EQ(decoder::decode_pools(fixture("pools")),
              (std::vector<pool_t>{{true, "stratum+tcp://other.example:3333", "addrB.w2", 3},
                                   {true, pool_url, "addrW.w1", 0}}));
    // Only ledstat is set, so the fixture's other members are expected to leave the rest of the
    // record at its defaults.
    miner_info_t led;
    led.ledstat = "auto";
    EXPECT_EQ(decoder::decode_miner_info(fixture("get_miner_info")), led);
    EXPECT_FALSE(log.contains("[error]")) << log.text();
}

TEST(whatsminer_decoder, device_members_need_their_exact_name_and_type) {
    struct row {
        std::string element;
        std::optional<edev_t> expected;
    };
    // Each row is one DEVS element. A rate counts only under its exact name ("ths 5s", "THS 5s "
    // and "THS 5m" are ignored), and MHS 1.5 gives 1.5e6 while PHS 5 gives 5e15. Enabled is true
    // only for the exact text "Y", so a later "YES" sets it false. ASC and Slot take unsigned
    // 32-bit integers, which drops -1 and 4294967296 but keeps 4294967295, and the ASC member
    // turns the first field into "ASC". A PHS of 1e300 is dropped and leaves the THS value
    // standing.
    const std::vector<row> table = {
        {R"({"ASC":0,"Slot":1,"Enabled":"Y","Temperature":71.5,"Chip Temp Avg":80.25,"THS 5s":98.5})",
         edev_t{"ASC", 1, true, "", 71.5, 80.25, 9.85e13}},
        // Integers are no floating-point readings.
        {R"({"Temperature":71,"Chip Temp Avg":80,"THS 5s":98})", edev_t{}},
        {R"({"MHS 5s":1.5,"GHS 5s":2.5})", edev_t{"", 0, false, "", 0, 0, 2.5e9}},
        {R"({"GHS 5s":2.5,"MHS 5s":1.5})", edev_t{"", 0, false, "", 0, 0, 1.5e6}},
        {R"({"PHS 5s":0.5e1})", edev_t{"", 0, false, "", 0, 0, 5e15}},
        // Later members overwrite earlier ones, but only with a usable value.
        {R"({"Temperature":1.5,"Temperature":2.5,"Slot":3,"Slot":"4"})",
         edev_t{"", 3, false, "", 2.5, 0, 0}},
        {R"({"THS 5s":2.0,"PHS 5s":1e300})", edev_t{"", 0, false, "", 0, 0, 2e12}},
        {R"({"Enabled":"y","ASC":-1,"Slot":4294967296,"THS 5m":1.5,"ths 5s":1.5,"THS 5s ":1.5})",
         edev_t{}},
        {R"({"Enabled":"Y","Enabled":"YES","Status":"Dead","ASC":4294967295})",
         edev_t{"ASC", 0, false, "Dead", 0, 0, 0}},
    };
    // Each element is decoded as the only member of its list, so one usable element must give a
    // vector of exactly one record.
    for (const auto& r : table) {
        EXPECT_EQ(decoder::decode_edevs(list("DEVS", r.element)),
                  (std::vector<edev_t>{*r.expected}))
            << r.element;
    }
    // Elements that are no objects are skipped; an empty list is a list.
    EXPECT_EQ(decoder::decode_edevs(list("DEVS", R"(1,"x",[],{"Slot":2})")),
              (std::vector<edev_t>{{"", 2, false, "", 0, 0, 0}}));
    // An empty DEVS array is still a well-formed reply: the result is an empty vector, not
    // std::nullopt.
    EXPECT_EQ(decoder::decode_edevs(list("DEVS", "")), std::vector<edev_t>{});
}

TEST(whatsminer_decoder, pools_need_every_member_and_say_whether_alive) {
    // Only "a" and "f" have all four members with usable types. "b" lacks Priority, "c" has it as
    // a string, "d" has it negative, "e" has a non-string Status, and 7 is no object. With
    // duplicate members the first one counts, so "f" keeps URL "f" and Status "alive".
    const std::string pools =
        list("POOLS",
             R"({"URL":"a","Priority":1,"User":"u.w","Status":"Dead"},)"
             R"({"URL":"b","User":"u","Status":"Alive"},)"
             R"({"URL":"c","Priority":"1","User":"u","Status":"Alive"},)"
             R"({"URL":"d","Priority":-1,"User":"u","Status":"Alive"},)"
             R"({"URL":"e","Priority":2,"User":"u","Status":true},)"
             R"(7,)"
             R"({"URL":"f","URL":"g","Priority":0,"User":"v","Status":"alive","Status":"Alive"})");
    // The first field is true only for a Status of exactly "Alive", so "Dead" and the lower-case
    // "alive" both give false.
    EXPECT_EQ(decoder::decode_pools(pools),
              (std::vector<pool_t>{{false, "a", "u.w", 1}, {false, "f", "v", 0}}));
    EXPECT_EQ(decoder::decode_pools(list("POOLS", "")), std::vector<pool_t>{});
}

TEST(whatsminer_decoder, summary_takes_unsigned_figures_of_the_first_element) {
    EXPECT_EQ(decoder::decode_summary(list("SUMMARY", R"({"Elapsed":7})")),
              (summary_t{7, 0, 0, "", 0, 0}));
    // Every figure in the first element is unusable: 5.0 is a float, -1 is negative, "3600" is a
    // string, Power Mode is a number where text is expected, and 4294967296 exceeds 32 bits. So
    // all fields stay zero, and the second element's Elapsed of 9 is never read.
    EXPECT_EQ(
        decoder::decode_summary(list(
            "SUMMARY",
            R"({"Elapsed":5.0,"Power":-1,"Power Limit":"3600","Power Mode":1,"Fan Speed In":4294967296},{"Elapsed":9})")),
        summary_t{});
    EXPECT_EQ(decoder::decode_summary(list("SUMMARY", "")), std::nullopt);
    // The single element here is an array rather than an object, so there is no summary to read.
    EXPECT_EQ(decoder::decode_summary(list("SUMMARY", "[]")), std::nullopt);
}

TEST(whatsminer_decoder, messages_take_their_strings_from_msg) {
    // An empty Msg object still decodes, to a record of empty strings.
    EXPECT_EQ(decoder::decode_version(message("{}")), version_t{});
    // fw_ver as a number is skipped, and of the two platform members the first one counts.
    EXPECT_EQ(decoder::decode_version(message(R"({"fw_ver":1,"platform":"P","platform":"Q"})")),
              (version_t{"", "", "P", ""}));

    miner_info_t info;
    info.mac = "m";
    // The numeric ledstat is skipped but the mac is kept.
    EXPECT_EQ(decoder::decode_miner_info(message(R"({"mac":"m","ledstat":5})")), info);
    // A Msg with no usable text gives nothing, and so does an empty ledstat alone, while a mac
    // alone is enough.
    EXPECT_EQ(decoder::decode_miner_info(message("{}")), std::nullopt);
    EXPECT_EQ(decoder::decode_miner_info(message(R"({"ledstat":""})")), std::nullopt);

    const std::string token = R"({"time":"1690000000","salt":"BQ5hoXV9","newsalt":"fKRk3xQw"})";
    EXPECT_EQ(decoder::decode_token(message(token)),
              (token_t{"1690000000", "BQ5hoXV9", "fKRk3xQw"}));
    // A token needs all three of time, salt and newsalt as strings. A missing newsalt, a numeric
    // time or a null salt each give std::nullopt.
    for (const std::string msg :
         {R"({"time":"1","salt":"s"})", R"({"time":1,"salt":"s","newsalt":"n"})",
          R"({"time":"1","salt":null,"newsalt":"n"})"}) {
        EXPECT_EQ(decoder::decode_token(message(msg)), std::nullopt) << msg;
    }
}

// Replies of the wrong shape or status give nothing in every decoder, and
// never trip a type assertion of the JSON library.
TEST(whatsminer_decoder, wrong_shapes_and_statuses_give_nothing) {
    // List-shaped replies decode only when STATUS is an array whose first element is an object
    // with STATUS exactly "S", when the named member is an array, and when the whole reply is an
    // object.
    const std::vector<std::string> lists = {
        R"({"STATUS":[{"STATUS":"E"}],"SUMMARY":[{}],"DEVS":[],"POOLS":[]})",
        R"({"STATUS":["S"],"SUMMARY":[{}],"DEVS":[],"POOLS":[]})",
        R"({"STATUS":[],"SUMMARY":[{}],"DEVS":[],"POOLS":[]})",
        R"({"STATUS":[{"STATUS":"s"}],"SUMMARY":[{}],"DEVS":[],"POOLS":[]})",
        R"({"STATUS":[{"STATUS":"SS"}],"SUMMARY":[{}],"DEVS":[],"POOLS":[]})",
        R"({"STATUS":[{"STATUS":5}],"SUMMARY":[{}],"DEVS":[],"POOLS":[]})",
        R"({"STATUS":"S","Msg":{},"SUMMARY":[{}],"DEVS":[],"POOLS":[]})",
        R"({"STATUS":[{"STATUS":"S"}],"SUMMARY":{},"DEVS":{},"POOLS":"x"})",
        R"({"STATUS":[{"STATUS":"S"}]})",
        R"([{"STATUS":[{"STATUS":"S"}],"SUMMARY":[{}],"DEVS":[],"POOLS":[]}])",
    };
    for (const auto& reply : lists) {
        EXPECT_EQ(decoder::decode_summary(reply), std::nullopt) << reply;
        EXPECT_EQ(decoder::decode_edevs(reply), std::nullopt) << reply;
        EXPECT_EQ(decoder::decode_pools(reply), std::nullopt) << reply;
    }
    // Message-shaped replies need STATUS to be the string "S" and Msg to be an object. Status "E",
    // a string Msg such as the token refusal, the list-style STATUS, no STATUS at all, and a bare
    // string all give nothing.
    const std::vector<std::string> messages = {
        R"({"STATUS":"E","Msg":{"ledstat":"auto","time":"1","salt":"s","newsalt":"n"}})",
        R"({"STATUS":"S","Msg":"check token err"})",
        R"({"STATUS":["S"],"Msg":{"ledstat":"auto","time":"1","salt":"s","newsalt":"n"}})",
        R"({"STATUS":[{"STATUS":"S"}],"Msg":{"ledstat":"auto","time":"1","salt":"s","newsalt":"n"}})",
        R"({"Msg":{"ledstat":"auto","time":"1","salt":"s","newsalt":"n"}})",
        R"("S")",
    };
    for (const auto& reply : messages) {
        EXPECT_EQ(decoder::decode_version(reply), std::nullopt) << reply;
        EXPECT_EQ(decoder::decode_miner_info(reply), std::nullopt) << reply;
        EXPECT_EQ(decoder::decode_token(reply), std::nullopt) << reply;
    }
}

// The first enc member counts: a numeric enc followed by a string one gives nothing, and an empty
// string followed by "QUJD" gives "". The name is case-sensitive, and other members may sit beside
// it.
TEST(whatsminer_decoder, an_enveloped_reply_is_a_string_enc_member) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> table = {
        {R"({"enc":"QUJD"})", "QUJD"},      {R"({"STATUS":"S","enc":"QUJD"})", "QUJD"},
        {R"({"enc":5})", std::nullopt},     {R"({"enc":5,"enc":"QUJD"})", std::nullopt},
        {R"({"enc":"","enc":"QUJD"})", ""}, {R"({"Enc":"QUJD"})", std::nullopt},
        {R"(["enc"])", std::nullopt},
    };
    for (const auto& [reply, expected] : table) {
        EXPECT_EQ(decoder::decode_encrypted(reply), expected) << reply;
    }
}

// A NUL ends the reply and whatever follows it is ignored. Whitespace around the JSON is also
// accepted, and none of these cases logs a parse failure.
TEST(whatsminer_decoder, replies_end_at_their_first_nul_and_nothing_else_may_follow) {
    const std::string reply = fixture("get_version");
    {
        const test_support::log_capture log;
        EXPECT_TRUE(decoder::decode_version(reply + std::string(1, '\0')));
        EXPECT_TRUE(decoder::decode_version(reply + std::string(1, '\0') + "garbage"));
        EXPECT_TRUE(decoder::decode_version(" \n" + reply + "\r\n"));
        EXPECT_FALSE(log.contains(parse_failure));
    }
    // Trailing text, two replies in a row, empty text, a truncated object, and a NUL before the
    // reply all fail with a logged parse failure.
    for (const std::string& text : {reply + "x", reply + reply, std::string{},
                                    std::string("{\"STATUS\":"), std::string(1, '\0') + reply}) {
        const test_support::log_capture log;
        EXPECT_EQ(decoder::decode_version(text), std::nullopt) << text;
        EXPECT_TRUE(log.contains(parse_failure)) << text;
    }
}

} // namespace
