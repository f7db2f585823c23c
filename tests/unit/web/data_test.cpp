/*
 * Checks the JSON text that web::data writes and the request bodies it accepts. The write tests
 * pin the exact output: member order, spacing, and how strings are escaped for status, miner lists
 * and fixed replies. The read tests give whole bodies to decode_miners and check which ones are
 * refused outright, which members are required or ignored, and how the resulting miner_set folds
 * duplicates. A last table checks ipv4_pattern on its own; it matches only the shape of a dotted
 * quad.
 */
#include "web/data.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using web::data::miner_config_t;
using metadata_t = data::device::metadata_t;

TEST(web_data_write, status_members_in_document_order) {
    web::data::status_t status;
    status.version = "1.0.0";
    status.networks = {{"10.77.0.0", 29}, {"192.168.1.0", 24}};
    status.plugins = {"bitmain_series_s", "canaan_avalon"};
    // Members come out as version, plugins, networks no matter in which order the fields were set.
    EXPECT_EQ(
        web::data::encode_status(status),
        R"({"version":"1.0.0","plugins":["bitmain_series_s","canaan_avalon"],)"
        R"("networks":[{"subnet":"10.77.0.0","cidr":29},{"subnet":"192.168.1.0","cidr":24}]})");
}

TEST(web_data_write, status_without_networks) {
    web::data::status_t status;
    status.version = "1.0.0";
    // Empty lists are still written as [] rather than left out.
    EXPECT_EQ(web::data::encode_status(status),
              R"({"version":"1.0.0","plugins":[],"networks":[]})");
}

TEST(web_data_write, miners_write_error_only_when_present) {
    const std::vector<miner_config_t> miners{
        {"canaan_avalon", "10.77.0.5", 4028, "root", "p", "Miner unreachable!"},
        {"canaan_avalon", "10.77.0.2", 65535, "", "", std::nullopt},
        {"canaan_avalon", "10.77.0.3", 0, "u", "", std::string()},
    };
    // The error member appears only when the optional holds a value: nullopt drops it, while an
    // empty string writes "error":"". Ports at both ends of 0 to 65535 are written as plain
    // numbers.
    EXPECT_EQ(
        web::data::encode_miners(miners),
        R"({"miners":[)"
        R"({"plugin":"canaan_avalon","ip":"10.77.0.5","port":4028,"username":"root","password":"p","error":"Miner unreachable!"},)"
        R"({"plugin":"canaan_avalon","ip":"10.77.0.2","port":65535,"username":"","password":""},)"
        R"({"plugin":"canaan_avalon","ip":"10.77.0.3","port":0,"username":"u","password":"","error":""}]})");
    EXPECT_EQ(web::data::encode_miners({}), R"({"miners":[]})");
}

TEST(web_data_write, miner_texts_are_escaped) {
    const std::vector<miner_config_t> miners{
        {"p", "1.2.3.4", 1, "a\"b\\c", std::string("x\ny\0z", 5), std::string("\x01")}};
    EXPECT_EQ(web::data::encode_miners(miners),
              R"({"miners":[{"plugin":"p","ip":"1.2.3.4","port":1,"username":"a\"b\\c",)"
              R"("password":"x\ny\u0000z","error":"\u0001"}]})");
}

TEST(web_data_write, fixed_replies_keep_their_spacing) {
    // These replies keep a space inside the braces and after each colon, unlike the compact
    // encoders above.
    EXPECT_EQ(web::data::success_reply(), R"({ "success": true })");
    EXPECT_EQ(web::data::error_reply("Failed to parse miners data!"),
              R"({ "error": true, "message": "Failed to parse miners data!" })");
    EXPECT_EQ(web::data::error_reply(""), R"({ "error": true, "message": "" })");
}

TEST(web_data_write, error_reply_escapes_its_message) {
    EXPECT_EQ(web::data::error_reply("a\"b\\c\n\x01"),
              R"({ "error": true, "message": "a\"b\\c\n\u0001" })");
}

// Every body here must be refused as a whole.
TEST(web_data_read, refused_lists) {
    // Refused: a body that is not an object, a miners member that is missing or not an array, text
    // after the document, a missing or mistyped plugin, ip or port, a port that is not an integer
    // from 0 to 65535, an ip failing ipv4_pattern, and text that is not UTF-8. One bad element
    // refuses the whole list.
    const std::vector<std::string> bodies{
        "",
        "nonsense",
        "[]",
        R"("miners")",
        "{}",
        R"({"miners":{}})",
        R"({"miners":null})",
        R"({"miners":[]} x)",
        std::string("{\"miners\":[]}\0{", 15),
        R"({"miners":[1]})",
        R"({"miners":[{"ip":"1.2.3.4","port":80}]})",
        R"({"miners":[{"plugin":1,"ip":"1.2.3.4","port":80}]})",
        R"({"miners":[{"plugin":"p","port":80}]})",
        R"({"miners":[{"plugin":"p","ip":"1.2.3.4"}]})",
        R"({"miners":[{"plugin":"p","ip":"1.2.3.4","port":"80"}]})",
        R"({"miners":[{"plugin":"p","ip":"1.2.3.4","port":80.0}]})",
        R"({"miners":[{"plugin":"p","ip":"1.2.3.4","port":1e2}]})",
        R"({"miners":[{"plugin":"p","ip":"1.2.3.4","port":-1}]})",
        R"({"miners":[{"plugin":"p","ip":"1.2.3.4","port":65536}]})",
        R"({"miners":[{"plugin":"p","ip":"1.2.3.4","port":70000}]})",
        R"({"miners":[{"plugin":"p","ip":"1.2.3.4","port":4294967296}]})",
        R"({"miners":[{"plugin":"p","ip":"1.2.3","port":80}]})",
        R"({"miners":[{"plugin":"p","ip":" 1.2.3.4","port":80}]})",
        R"({"miners":[{"plugin":"p","ip":"1.2.3.4.5","port":80}]})",
        R"({"miners":[{"plugin":"p","ip":"1.2.3x4","port":80}]})",
        R"({"miners":[{"plugin":"p","ip":"1.2.3.4 ","port":80}]})",
        R"({"miners":[{"plugin":"p","ip":"1.2.3.4","port":80},{"plugin":"p","ip":"x","port":80}]})",
        R"({"miners":[{"plugin":"p","ip":"1.2.3.4","port":"80","port":80}]})",
        // Not UTF-8: such bytes would go into the configuration file.
        "{\"miners\":[{\"plugin\":\"\xff\xfe\",\"ip\":\"1.1.1.1\",\"port\":1}]}",
        "{\"miners\":[{\"plugin\":\"p\",\"ip\":\"1.1.1.1\",\"port\":1,\"password\":\"\xc0\xaf\"}]}",
        "{\"miners\":[{\"plugin\":\"p\",\"ip\":\"1.1.1.1\",\"port\":1,\"username\":"
        "\"\xed\xa0\x80\"}]}",
        // An escaped lone surrogate passes the parser but is no UTF-8 either.
        R"({"miners":[{"plugin":"p","ip":"1.1.1.1","port":1,"password":"a\udcbb"}]})",
    };
    for (const auto& body : bodies) {
        EXPECT_FALSE(web::data::decode_miners(body).has_value()) << body;
    }
}

TEST(web_data_read, accepted_lists) {
    // An empty array gives an empty set, not a refusal.
    EXPECT_EQ(web::data::decode_miners(R"({"miners":[]})"), web::data::miner_set{});

    const auto miners = web::data::decode_miners(
        R"({"miners":[{"plugin":"canaan_avalon","ip":"10.77.0.5","port":4028,"username":"root","password":"p"},)"
        R"({"plugin":"canaan_avalon","ip":"999.1.1.1","port":65535,"username":7},)"
        R"({"ip":"1.2.3.4","plugin":"x","port":0,"password":"a\u0000b","username":"u\u0000v"},)"
        R"({"plugin":"p","ip":"1.2.3.4","port":1,"username":"\u00fc","password":"pässwörd"}]})");
    ASSERT_TRUE(miners.has_value());
    EXPECT_EQ(*miners, (web::data::miner_set{
                           metadata_t{"canaan_avalon", "10.77.0.5", 4028, "root", "p"},
                           metadata_t{"canaan_avalon", "999.1.1.1", 65535, "", ""},
                           metadata_t{"x", "1.2.3.4", 0, "u", "a"},
                           metadata_t{"p", "1.2.3.4", 1, "\xc3\xbc", "p\xc3\xa4ssw\xc3\xb6rd"},
                       }));
}

TEST(web_data_read, first_duplicate_member_counts) {
    // The first of duplicate members wins: plugin "a" over "b", port 80 over "x". The later
    // "miners":{} is ignored, so none of the later values can refuse the body.
    const auto miners = web::data::decode_miners(
        R"({"miners":[{"plugin":"a","plugin":"b","ip":"1.2.3.4","port":80,"port":"x"}],"miners":{}})");
    ASSERT_TRUE(miners.has_value());
    EXPECT_EQ(*miners, (web::data::miner_set{metadata_t{"a", "1.2.3.4", 80, "", ""}}));
}

TEST(web_data_read, identical_elements_count_once) {
    // The first two elements are identical and fold into one set entry; the third differs only by
    // port and stays.
    const auto miners = web::data::decode_miners(
        R"({"miners":[{"plugin":"a","ip":"1.2.3.4","port":80},{"plugin":"a","ip":"1.2.3.4","port":80},)"
        R"({"plugin":"a","ip":"1.2.3.4","port":81}]})");
    ASSERT_TRUE(miners.has_value());
    EXPECT_EQ(miners->size(), 2U);
}

TEST(web_data_read, deep_nesting_is_refused_without_recursion) {
    // Recursive parsing of this would run through the thread's stack.
    const std::string body =
        "{\"miners\":" + std::string(1 << 20, '[') + std::string(1 << 20, ']') + "}";
    const auto miners = web::data::decode_miners(body);
    EXPECT_FALSE(miners.has_value());
}

TEST(web_data_read, ipv4_pattern_table) {
    // Each group needs one to three digits with no value check, so 999 passes while 1234 and 0001
    // fail. There must be exactly four groups, with no empty group and no surrounding whitespace.
    const std::vector<std::pair<std::string, bool>> cases{
        {"0.0.0.0", true},     {"255.255.255.255", true},
        {"999.1.1.1", true},   {"1.2.3.4", true},
        {"1.2.3", false},      {"1.2.3.4.5", false},
        {"1.2.3x4", false},    {" 1.2.3.4", false},
        {"1.2.3.4 ", false},   {"1..3.4", false},
        {"1.2.3.", false},     {".1.2.3", false},
        {"1234.1.1.1", false}, {"", false},
        {"0001.2.3.4", false}, {std::string(1 << 20, '1'), false},
    };
    for (const auto& [text, expected] : cases) {
        // substr keeps the failure message short for the 1 << 20 digit case.
        EXPECT_EQ(web::data::ipv4_pattern(text), expected) << text.substr(0, 40);
    }
}

} // namespace
