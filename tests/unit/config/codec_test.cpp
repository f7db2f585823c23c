/*
 * Checks the config codec that turns a JSON document into a settings record and back, together
 * with the FNV-1a hash and equality that let miner entries live in an unordered set. The decode
 * tests parse text with the helpers below and look at the record that decode filled: per-element
 * checks for "miners", whole-document refusals, the reports of skipped or partly read elements,
 * and the parsing of the "brvmws" endpoint. The encode tests check the pretty-printed layout, that
 * encode_text prints the same bytes as pretty-printing encode's document, and that decoding the
 * encoded text gives the same record back. Across these tests, decode's result is false on success
 * and, for a refused document, equals the refusal message.
 */
#include "config/codec.hpp"

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace {

using data::config::endpoint_t;
using data::config::settings;
using data::device::metadata_t;

// Any parse error fails the calling test and prints the text. The document is still returned, so
// one bad case does not stop the rest of the test.
rapidjson::Document parse(std::string_view text) {
    rapidjson::Document document;
    document.Parse(text.data(), text.size());
    EXPECT_FALSE(document.HasParseError()) << text;
    return document;
}

// Decodes into a fresh, empty record and fails the test if decode does not report success, so
// callers only ever see what decode itself added.
settings decoded(std::string_view text) {
    settings record;
    EXPECT_FALSE(data::config::decode(parse(text), record)) << text;
    return record;
}

// Uses the same pretty writer as the file layout tests, so the expected strings below carry
// four-space indents and one member per line.
std::string pretty(const rapidjson::Document& document) {
    rapidjson::StringBuffer buffer;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
    document.Accept(writer);
    return {buffer.GetString(), buffer.GetSize()};
}

// The last check spells out one hashing step by hand: the start value xor the byte, then times the
// prime, modulo 2^64. If a byte were sign-extended before the xor, the result would differ.
TEST(fnv1a_64, known_vectors) {
    EXPECT_EQ(data::device::fnv1a_64(""), 0xcbf29ce484222325ULL);
    EXPECT_EQ(data::device::fnv1a_64("a"), 0xaf63dc4c8601ec8cULL);
    EXPECT_EQ(data::device::fnv1a_64("foobar"), 0x85944171f73967e8ULL);
    // Bytes above 0x7f are taken unsigned.
    EXPECT_EQ(data::device::fnv1a_64("\xff"), (0xcbf29ce484222325ULL ^ 0xffULL) * 0x100000001b3ULL);
}

// Each variant changes exactly one of the five fields of a, so a field left out of either the hash
// or operator== makes the matching check fail.
TEST(miner_set, hash_and_equality_take_all_five_fields) {
    const metadata_t a{"bitmain_series_s", "10.0.0.1", 4028, "root", "one"};
    std::vector<metadata_t> variants(5, a);
    variants[0].plugin = "canaan_avalon";
    variants[1].ip = "10.0.0.2";
    variants[2].port = 4029;
    variants[3].username = "admin";
    variants[4].password = "two";
    for (const auto& b : variants) {
        EXPECT_NE(std::hash<metadata_t>{}(a), std::hash<metadata_t>{}(b)) << b.ip << b.port;
        EXPECT_NE(a, b);
    }
    // A text's end counts: the same bytes split differently are another miner.
    const metadata_t split{"bitmain_series_s", "10.0.0.1", 4028, "roo", "tone"};
    // "root"+"one" and "roo"+"tone" join to the same bytes. Their hashes can only differ if the
    // end of each text is mixed in, not just the concatenated bytes.
    EXPECT_NE(std::hash<metadata_t>{}(a), std::hash<metadata_t>{}(split));
    // a is listed twice and collapses to one entry, while variants[4] differs only in the
    // password. That leaves two elements.
    std::unordered_set<metadata_t> miners{a, variants[4], a};
    EXPECT_EQ(miners.size(), 2u);
}

// A farm's miners share one type: they must spread over the buckets, or
// building the set of a large file is quadratic.
TEST(miner_set, miners_of_one_type_spread_over_the_buckets) {
    std::unordered_set<metadata_t> miners;
    for (std::uint32_t i = 0; i < 16000; ++i) {
        miners.insert({"canaan_avalon",
                       "10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) +
                           "." + std::to_string(i & 255),
                       4028, "", ""});
    }
    std::size_t longest = 0;
    for (std::size_t bucket = 0; bucket < miners.bucket_count(); ++bucket) {
        longest = std::max(longest, miners.bucket_size(bucket));
    }
    EXPECT_EQ(miners.size(), 16000u);
    // With good spread, 16000 entries over roughly as many buckets leave short chains. A hash that
    // ignores the address would put all 16000 in one bucket.
    EXPECT_LE(longest, 12u);
}

struct miner_case {
    const char* name;
    const char* element;                // one element of "miners"
    // When set, the element must decode to exactly this miner and nothing else.
    std::optional<metadata_t> expected; // nullopt: the element is skipped
};

void PrintTo(const miner_case& c, std::ostream* out) {
    *out << c.element;
}

class miner_element : public ::testing::TestWithParam<miner_case> {};

TEST_P(miner_element, is_read_or_skipped) {
    const auto& c = GetParam();
    // Wraps the single element in a one-item "miners" array, so every case runs through the same
    // path as a real file.
    const auto record = decoded(std::string(R"({"miners": [)") + c.element + "]}");
    if (c.expected) {
        ASSERT_EQ(record.miners.size(), 1u);
        EXPECT_EQ(*record.miners.begin(), *c.expected);
    } else {
        EXPECT_TRUE(record.miners.empty());
    }
}

// The expected record of the first three cases, which differ only in members that decode must
// ignore.
const metadata_t valid{"bitmain_series_s", "192.168.1.10", 4028, "root", "secret"};

metadata_t with_port(std::uint16_t port) {
    metadata_t m{"p", "1.2.3.4", port, "", ""};
    return m;
}

INSTANTIATE_TEST_SUITE_P(
    codec, miner_element,
    ::testing::Values(
        miner_case{"valid",
                   R"({"plugin": "bitmain_series_s", "ip": "192.168.1.10", "port": 4028,
                       "username": "root", "password": "secret"})",
                   valid},
        miner_case{"extra_member_ignored",
                   R"({"plugin": "bitmain_series_s", "ip": "192.168.1.10", "port": 4028,
                       "username": "root", "password": "secret", "extra": [1, 2]})",
                   valid},
        miner_case{"first_duplicate_counts",
                   R"({"plugin": "bitmain_series_s", "ip": "192.168.1.10", "port": 4028,
                       "username": "root", "password": "secret",
                       "port": 1, "ip": "bad", "plugin": 7})",
                   valid},
        // Written back, a lone surrogate would make a file no strict reader takes.
        miner_case{"lone_surrogate_in_a_text",
                   R"({"plugin": "p", "ip": "1.2.3.4", "port": 1, "password": "\udc00"})",
                   std::nullopt},
        miner_case{"no_credentials", R"({"plugin": "p", "ip": "1.2.3.4", "port": 1})",
                   with_port(1)},
        miner_case{"null_credentials_are_empty",
                   R"({"plugin": "p", "ip": "1.2.3.4", "port": 1, "username": null,
                       "password": null})",
                   with_port(1)},
        // Not read as empty: the miner would be polled with a password
        // that is not the one written, and the rewrite would lose it.
        miner_case{"password_a_number",
                   R"({"plugin": "p", "ip": "1.2.3.4", "port": 1, "password": 1234})",
                   std::nullopt},
        miner_case{"username_a_number",
                   R"({"plugin": "p", "ip": "1.2.3.4", "port": 1, "username": 5})", std::nullopt},
        miner_case{"password_a_boolean",
                   R"({"plugin": "p", "ip": "1.2.3.4", "port": 1, "password": false})",
                   std::nullopt},
        miner_case{"password_an_object",
                   R"({"plugin": "p", "ip": "1.2.3.4", "port": 1, "password": {"a": "b"}})",
                   std::nullopt},
        miner_case{"username_an_array",
                   R"({"plugin": "p", "ip": "1.2.3.4", "port": 1, "username": ["root"]})",
                   std::nullopt},
        miner_case{"port_0", R"({"plugin": "p", "ip": "1.2.3.4", "port": 0})", with_port(0)},
        miner_case{"port_65535", R"({"plugin": "p", "ip": "1.2.3.4", "port": 65535})",
                   with_port(65535)},
        miner_case{"port_65536", R"({"plugin": "p", "ip": "1.2.3.4", "port": 65536})",
                   std::nullopt},
        miner_case{"port_70000", R"({"plugin": "p", "ip": "1.2.3.4", "port": 70000})",
                   std::nullopt},
        miner_case{"port_2_pow_32", R"({"plugin": "p", "ip": "1.2.3.4", "port": 4294967296})",
                   std::nullopt},
        miner_case{"port_negative", R"({"plugin": "p", "ip": "1.2.3.4", "port": -1})",
                   std::nullopt},
        miner_case{"port_string", R"({"plugin": "p", "ip": "1.2.3.4", "port": "4028"})",
                   std::nullopt},
        miner_case{"port_fraction", R"({"plugin": "p", "ip": "1.2.3.4", "port": 4028.5})",
                   std::nullopt},
        miner_case{"port_written_as_double", R"({"plugin": "p", "ip": "1.2.3.4", "port": 4028.0})",
                   std::nullopt},
        miner_case{"port_exponent", R"({"plugin": "p", "ip": "1.2.3.4", "port": 4e3})",
                   std::nullopt},
        miner_case{"port_missing", R"({"plugin": "p", "ip": "1.2.3.4"})", std::nullopt},
        miner_case{"plugin_missing", R"({"ip": "1.2.3.4", "port": 1})", std::nullopt},
        miner_case{"plugin_not_string", R"({"plugin": 1, "ip": "1.2.3.4", "port": 1})",
                   std::nullopt},
        miner_case{"ip_missing", R"({"plugin": "p", "port": 1})", std::nullopt},
        miner_case{"ip_not_string", R"({"plugin": "p", "ip": 16909060, "port": 1})", std::nullopt},
        miner_case{"ip_three_groups", R"({"plugin": "p", "ip": "1.2.3", "port": 1})", std::nullopt},
        miner_case{"ip_leading_blank", R"({"plugin": "p", "ip": " 1.2.3.4", "port": 1})",
                   std::nullopt},
        miner_case{"ip_letter_for_dot", R"({"plugin": "p", "ip": "1.2x3.4", "port": 1})",
                   std::nullopt},
        miner_case{"ip_group_above_255_passes", R"({"plugin": "p", "ip": "300.1.1.1", "port": 1})",
                   metadata_t{"p", "300.1.1.1", 1, "", ""}},
        miner_case{"strings_end_at_nul",
                   R"({"plugin": "p\u0000q", "ip": "1.2.3.4\u0000junk", "port": 1,
                       "username": "u\u0000v", "password": "\u0000w"})",
                   metadata_t{"p", "1.2.3.4", 1, "u", ""}},
        miner_case{"not_an_object", R"("1.2.3.4")", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Elements b and c are skipped for their address and port, and the bare 42 for not being an
// object. The second "a" equals the first and merges in the set. The third "a" differs by its
// password, so three miners remain.
TEST(decode, reads_every_valid_element_of_a_mixed_list) {
    const auto record = decoded(R"({"miners": [
        {"plugin": "a", "ip": "1.1.1.1", "port": 1},
        {"plugin": "b", "ip": "1.2.3", "port": 1},
        {"plugin": "c", "ip": "1.1.1.1", "port": 70000},
        {"plugin": "d", "ip": "4.4.4.4", "port": 4, "username": "x", "password": "y"},
        {"plugin": "a", "ip": "1.1.1.1", "port": 1},
        {"plugin": "a", "ip": "1.1.1.1", "port": 1, "password": "other"},
        42]})");
    const std::unordered_set<metadata_t> expected{{"a", "1.1.1.1", 1, "", ""},
                                                  {"d", "4.4.4.4", 4, "x", "y"},
                                                  {"a", "1.1.1.1", 1, "", "other"}};
    EXPECT_EQ(record.miners, expected);
}

// decode never clears the record. A version or server section that the document does not mention
// is left as it was, and miners are added to those already there.
TEST(decode, only_adds_to_the_record) {
    settings record;
    record.version = "kept";
    record.brvmws = endpoint_t{"h", "h", 1};
    record.miners.insert({"old", "9.9.9.9", 9, "", ""});
    EXPECT_FALSE(data::config::decode(
        parse(R"({"miners": [{"plugin": "new", "ip": "1.1.1.1", "port": 1}]})"), record));
    EXPECT_EQ(record.version, "kept");
    EXPECT_EQ(record.brvmws, (endpoint_t{"h", "h", 1}));
    EXPECT_EQ(record.miners.size(), 2u);

    // Every "miners" member is read.
    EXPECT_FALSE(
        data::config::decode(parse(R"({"miners": [{"plugin": "x", "ip": "1.1.1.1", "port": 1}],
                                       "miners": [],
                                       "miners": [{"plugin": "z", "ip": "1.1.1.1", "port": 1}]})"),
                             record));
    // old, new, x and z. The empty middle "miners" adds nothing and does not empty the set, so
    // duplicate "miners" members accumulate instead of replacing each other.
    EXPECT_EQ(record.miners.size(), 4u);
}

// A document of another shape is refused whole: it most likely holds the
// miners under another name or form, and what was read of it would be all
// the rewrite kept.
struct shape_case {
    const char* name;
    const char* document;
    // The exact text decode must return. A name inside it is quoted with JSON escapes, as in the
    // control-byte case.
    const char* refusal;
};

void PrintTo(const shape_case& c, std::ostream* out) {
    *out << c.document;
}

class document_shape : public ::testing::TestWithParam<shape_case> {};

TEST_P(document_shape, is_refused_whole_without_reading_anything) {
    const auto& c = GetParam();
    settings record;
    record.brvmws = endpoint_t{"h", "h", 1};
    record.miners.insert({"old", "9.9.9.9", 9, "", ""});
    // A copy taken before decoding, so the test can show that a refused document left the record
    // untouched.
    const settings before = record;
    data::config::decode_report_t report;
    // Both callbacks fail the test if they are ever called. A refusal must come before any element
    // is looked at, not after some were read and reported.
    report.invalid_miner = [](const rapidjson::Value&, std::size_t) {
        ADD_FAILURE() << "invalid miner";
    };
    report.unknown_members = [](const rapidjson::Value&, const std::vector<std::string>&) {
        ADD_FAILURE() << "unknown members";
    };
    // In "a_later_miners_not_an_array" the first "miners" is valid, yet nothing of it is kept. The
    // shape of every member is checked before any element is read.
    EXPECT_EQ(data::config::decode(parse(c.document), record, report), c.refusal);
    EXPECT_EQ(record.brvmws, before.brvmws);
    EXPECT_EQ(record.miners, before.miners);
}

INSTANTIATE_TEST_SUITE_P(
    codec, document_shape,
    ::testing::Values(
        shape_case{"root_array",
                   R"([{"plugin": "canaan_avalon", "ip": "10.0.0.21", "port": 4028}])",
                   "the root is an array, not an object"},
        shape_case{"root_string", R"("10.0.0.21:4028")", "the root is a string, not an object"},
        shape_case{"root_null", "null", "the root is null, not an object"},
        shape_case{
            "miners_an_object",
            R"({"brvmws": "b:1", "miners": {"plugin": "canaan_avalon", "ip": "10.0.0.21", "port": 4028}})",
            R"(member "miners" is an object, not an array)"},
        shape_case{"miners_a_string", R"({"miners": "10.0.0.21:4028"})",
                   R"(member "miners" is a string, not an array)"},
        shape_case{
            "a_later_miners_not_an_array",
            R"({"miners": [{"plugin": "canaan_avalon", "ip": "10.0.0.21", "port": 4028}], "miners": null})",
            R"(member "miners" is null, not an array)"},
        shape_case{
            "miners_misspelt",
            R"({"brvmws": "b:1", "Miners": [{"plugin": "canaan_avalon", "ip": "10.0.0.21", "port": 4028}]})",
            R"(member "Miners" is neither "brvmws" nor "miners")"},
        shape_case{"a_member_of_the_user_s_own", R"({"miners": [], "comment": "rack 3"})",
                   R"(member "comment" is neither "brvmws" nor "miners")"},
        shape_case{"a_name_with_control_bytes", R"({"mi\nners\u0000": []})",
                   R"(member "mi\nners\u0000" is neither "brvmws" nor "miners")"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(decode, reports_what_it_does_not_keep_of_the_miner_elements) {
    std::vector<std::string> invalid;
    std::vector<std::string> unknown;
    data::config::decode_report_t report;
    const auto text = [](const rapidjson::Value& value) {
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        value.Accept(writer);
        return std::string(buffer.GetString(), buffer.GetSize());
    };
    // With its place in "miners", counted from 1.
    report.invalid_miner = [&](const rapidjson::Value& element, std::size_t position) {
        // Records the 1-based position and the compact JSON of each element that was dropped.
        invalid.push_back(std::to_string(position) + " " + text(element));
    };
    // Gets one call per kept element that has unknown members, with each unknown name once in
    // first-seen order and already quoted as JSON.
    report.unknown_members = [&](const rapidjson::Value& element,
                                 const std::vector<std::string>& names) {
        std::string line = text(element) + " ->";
        for (const auto& name : names) {
            line += " " + name;
        }
        unknown.push_back(line);
    };
    settings record;
    // a and b are kept despite their extra members; the duplicate port of b takes the first value,
    // 1. c is kept with an empty username and a null password read as empty. d is dropped for its
    // numeric password, and 7 for not being an object.
    EXPECT_FALSE(data::config::decode(parse(R"({"miners": [
        {"plugin": "a", "ip": "1.1.1.1", "port": 1, "name": "rack 3"},
        {"plugin": "b", "ip": "1.1.1.2", "port": 1, "name": 1, "x\"y": 2, "name": 3,
         "port": 2, "Password": "s"},
        {"plugin": "c", "ip": "1.1.1.3", "port": 1, "username": "", "password": null},
        {"plugin": "d", "ip": "1.1.1.4", "port": 1, "password": 1234, "name": "kept?"},
        7]})"),
                                      record, report));
    // a, b and c. d's unknown "name" does not show up in the unknown list, because an element that
    // is dropped is reported only as invalid.
    EXPECT_EQ(record.miners.size(), 3u);
    EXPECT_EQ(
        invalid,
        (std::vector<std::string>{
            R"(4 {"plugin":"d","ip":"1.1.1.4","port":1,"password":1234,"name":"kept?"})", "5 7"}));
    // Each name once; a duplicate of a miner's own member is no stranger.
    EXPECT_EQ(unknown,
              (std::vector<std::string>{
                  R"({"plugin":"a","ip":"1.1.1.1","port":1,"name":"rack 3"} -> "name")",
                  R"({"plugin":"b","ip":"1.1.1.2","port":1,"name":1,"x\"y":2,"name":3,"port":2,)"
                  R"("Password":"s"} -> "name" "x\"y" "Password")"}));
}

struct endpoint_case {
    const char* name;
    const char* member;                 // the JSON value of "brvmws"
    std::optional<endpoint_t> expected; // nullopt: the section is left unchanged
};

void PrintTo(const endpoint_case& c, std::ostream* out) {
    *out << c.member;
}

class brvmws_member : public ::testing::TestWithParam<endpoint_case> {};

// Decodes a document whose only member is "brvmws" into a record that already has a server
// section, so a refused value shows up as the old section left in place.
TEST_P(brvmws_member, sets_or_keeps_the_server_section) {
    const auto& c = GetParam();
    settings record;
    const endpoint_t before{"before", "before", 1};
    record.brvmws = before;
    EXPECT_FALSE(
        data::config::decode(parse(std::string(R"({"brvmws": )") + c.member + "}"), record));
    EXPECT_EQ(record.brvmws, c.expected.value_or(before));
}

// Both text fields of the endpoint get the same host, which is what decode produces from a
// "host:port" text.
endpoint_t at(const char* host, std::uint16_t port) {
    return {host, host, port};
}

INSTANTIATE_TEST_SUITE_P(
    codec, brvmws_member,
    ::testing::Values(
        endpoint_case{"bare_host", R"("example.com")", at("example.com", 443)},
        endpoint_case{"host_and_colon", R"("example.com:")", at("example.com", 443)},
        endpoint_case{"host_and_port", R"("example.com:8443")", at("example.com", 8443)},
        endpoint_case{"trailing_digits_belong_to_host", R"("host123")", at("host123", 443)},
        endpoint_case{"leading_zeros", R"("h:0008443")", at("h", 8443)},
        endpoint_case{"port_wraps_to_16_bits", R"("h:70000")", at("h", 4464)},
        endpoint_case{"largest_int32", R"("h:2147483647")", at("h", 65535)},
        endpoint_case{"above_int32", R"("h:2147483648")", std::nullopt},
        endpoint_case{"far_above_any_integer", R"("h:99999999999999999999999999999999999999")",
                      std::nullopt},
        endpoint_case{"leading_colon", R"(":8443")", std::nullopt},
        endpoint_case{"letters_after_colon", R"("h:84a")", std::nullopt},
        endpoint_case{"second_colon", R"("h:1:2")", std::nullopt},
        endpoint_case{"empty", R"("")", std::nullopt},
        endpoint_case{"not_a_string", "443", std::nullopt},
        endpoint_case{"text_ends_at_nul", R"("h:1\u0000:x")", at("h", 1)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(decode, a_later_brvmws_member_overwrites_an_earlier_one) {
    const auto record = decoded(R"({"brvmws": "a:1", "brvmws": "b:2", "brvmws": ":bad"})");
    // "b:2" wins over "a:1", and the invalid ":bad" after it does not reset the section.
    EXPECT_EQ(record.brvmws, at("b", 2));
}

// The hand-written endpoint matcher against the regex it replaces, on every
// text of up to seven characters over an alphabet that exercises each branch.
TEST(decode, brvmws_matches_the_ecmascript_endpoint_pattern) {
    // Greedy [^:]+ takes trailing digits into the host, which is why "host123" gets 443 instead of
    // port 123.
    const std::regex pattern("^([^:]+):?(\\d+)?$", std::regex::ECMAScript);
    const std::string alphabet = "h7:";
    std::vector<std::string> texts{""};
    // Each round extends only the strings made in the round before, between begin and end. After
    // seven rounds texts holds every string of length 0 to 7 over "h7:", 3280 in all.
    for (std::size_t begin = 0, length = 0; length < 7; ++length) {
        const std::size_t end = texts.size();
        for (std::size_t i = begin; i < end; ++i) {
            for (const char c : alphabet) {
                texts.push_back(texts[i] + c);
            }
        }
        begin = end;
    }
    for (const auto& text : texts) {
        settings record;
        EXPECT_FALSE(data::config::decode(parse(R"({"brvmws": ")" + text + R"("})"), record));
        std::smatch match;
        if (std::regex_match(text, match, pattern)) {
            // At most six digits fit in seven characters, so stoi cannot overflow here. The %
            // 65536 mirrors decode's wrapping.
            const auto port = match[2].matched ? std::stoi(match[2].str()) % 65536 : 443;
            EXPECT_EQ(record.brvmws, (endpoint_t{match[1].str(), match[1].str(),
                                                 static_cast<std::uint16_t>(port)}))
                << text;
        } else {
            // A text the pattern rejects must leave brvmws unset, since the record started with
            // none.
            EXPECT_FALSE(record.brvmws) << text;
        }
    }
}

TEST(encode, writes_the_file_layout) {
    settings record;
    record.version = "not written";
    record.brvmws = endpoint_t{"host.example", "addr.example", 8443};
    record.miners.insert({"bitmain_series_s", "10.0.0.1", 4028, "", "p\"w"});
    // Only the endpoint's second text field is written, here "addr.example:8443", and version not
    // at all. Miner members come out in the fixed order plugin, ip, port, username, password, with
    // an empty username still written.
    EXPECT_EQ(pretty(data::config::encode(record)),
              "{\n"
              "    \"brvmws\": \"addr.example:8443\",\n"
              "    \"miners\": [\n"
              "        {\n"
              "            \"plugin\": \"bitmain_series_s\",\n"
              "            \"ip\": \"10.0.0.1\",\n"
              "            \"port\": 4028,\n"
              "            \"username\": \"\",\n"
              "            \"password\": \"p\\\"w\"\n"
              "        }\n"
              "    ]\n"
              "}");
}

TEST(encode, without_server_section_or_miners) {
    // "miners" is always written, even when empty, while "brvmws" is left out when the record has
    // no server section.
    EXPECT_EQ(pretty(data::config::encode(settings{})), "{\n    \"miners\": []\n}");
}

// The store writes the file with `encode_text`: it must print exactly what
// the pretty writer prints of `encode`'s document.
TEST(encode, the_text_is_the_pretty_print_of_the_document) {
    settings with_miners;
    with_miners.brvmws = endpoint_t{"host.example", "addr.example", 65535};
    with_miners.miners.insert({"bitmain_series_s", "10.0.0.1", 0, "", ""});
    // A mix of escaped characters, low control bytes, DEL and bytes above 0x7f, so encode_text
    // must match the pretty writer's escaping byte for byte.
    with_miners.miners.insert({"canaan_avalon", "999.1.1.1", 65535, "r\"o\\o/t",
                               "\x01\x1f\t\n\x7f \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"});
    for (int i = 0; i < 500; ++i) {
        with_miners.miners.insert(
            {"microbt_whatsminer",
             "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256), 4028, "admin",
             "admin"});
    }
    settings server_only;
    server_only.brvmws = endpoint_t{"h", "a", 443};
    settings without_server = with_miners;
    without_server.brvmws.reset();
    const settings empty;
    // Covers a server section with miners, a server section alone, miners alone and an empty
    // record, matching the branches of the layout tests above.
    for (const settings* record : std::initializer_list<const settings*>{&with_miners, &server_only,
                                                                         &without_server, &empty}) {
        EXPECT_EQ(data::config::encode_text(*record), pretty(data::config::encode(*record)));
    }
}

TEST(encode, round_trip_gives_an_equal_record) {
    settings record;
    // at() puts the same text in both endpoint fields. encode writes only the second field, and
    // decode fills both from it, so only such an endpoint can round-trip equal.
    record.brvmws = at("brvmws.example", 443);
    for (int i = 0; i < 20; ++i) {
        record.miners.insert({i % 2 ? "canaan_avalon" : "microbt_whatsminer",
                              "10.0.0." + std::to_string(i), static_cast<std::uint16_t>(4028 + i),
                              "user" + std::to_string(i), "pass \\ \"\n\t\xc3\xa9"});
    }
    // Goes through pretty and parse, not straight through the document, so the escaping of the
    // backslash, quote, newline, tab and high bytes in each password is part of the check.
    const auto back = decoded(pretty(data::config::encode(record)));
    EXPECT_EQ(back.brvmws, record.brvmws);
    EXPECT_EQ(back.miners, record.miners);
}

} // namespace
