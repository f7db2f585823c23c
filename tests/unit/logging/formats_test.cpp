/*
 * Fixes the exact output of the log layouts: write_text_line at detail 0, 1 and 2, write_json_line
 * with a fixed clock value, both escaping rules, the severity and layout names, and the length cap
 * of outside text. Most tests start from the record built by service_line and change only the
 * fields under test. They then compare whole strings, so field order, spacing and escapes are all
 * pinned. The text layouts escape only control bytes, while JSON also escapes quotes and
 * backslashes; both copy bytes from 0x80 up unchanged.
 */
#include "brv/log/formats.hpp"
#include "brv/log/logger.hpp"
#include "brv/log/settings.hpp"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using brv::log::line_t;

// The 12 microseconds of this record show as .000012 in the six-digit fraction of the text
// layouts.
line_t service_line() {
    line_t line;
    line.time_stamp = boost::posix_time::ptime(boost::gregorian::date(2024, 3, 5),
                                               boost::posix_time::time_duration(7, 8, 9) +
                                                   boost::posix_time::microseconds(12));
    line.severity = brv::log::severity::info;
    line.thread_id = "0x00007f1234567890";
    line.file = "src/om.cpp:42";
    line.function = "void om_app::start()";
    line.message = "Oremind starting ...";
    return line;
}

// Returns exactly what write_text_line streams; the expected strings show that no newline is
// appended.
std::string text_line(int detail, const line_t& line) {
    std::ostringstream out;
    brv::log::write_text_line(out, detail, line);
    return out.str();
}

// 2023-11-14 22:13:20 UTC and 123456789 ns; the layout keeps 100 ns steps.
const std::chrono::system_clock::time_point json_now{
    std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::nanoseconds(1'700'000'000'123'456'789))};

// JSON rendering is always given json_now, so the record's own time_stamp does not appear in this
// output.
std::string json_line(const line_t& line) {
    std::ostringstream out;
    brv::log::write_json_line(out, line, json_now);
    return out.str();
}

// The fixed members come in this order with no spaces around the colon, while optional members
// that follow use " : ". Here 123456789 ns shows as 123456700, because the last two digits fall
// below the 100 ns step.
const std::string json_head = "{\"timestampSeconds\":1700000000,\"timestampNanos\":123456700,"
                              "\"severity\":\"INFO\",\"thread\":\"0x00007f1234567890\","
                              "\"logger\":\"brv_log\",\"context\":\"default\"";

// Detail 1 adds the file after the severity, and detail 2 adds the function after the file, each
// in brackets followed by one space.
TEST(text_layout, each_detail_adds_its_fields) {
    const auto line = service_line();
    EXPECT_EQ(text_line(0, line), "[2024-03-05 07:08:09.000012] [info] Oremind starting ...");
    EXPECT_EQ(text_line(1, line),
              "[2024-03-05 07:08:09.000012] [info] [src/om.cpp:42] Oremind starting ...");
    EXPECT_EQ(text_line(2, line), "[2024-03-05 07:08:09.000012] [info] [src/om.cpp:42] "
                                  "[void om_app::start()] Oremind starting ...");
}

// Ids follow the function in the order trade, org, order, and an unset id leaves no empty
// brackets.
TEST(text_layout, verbose_prints_the_ids_a_record_carries) {
    auto line = service_line();
    line.trade_id = "T1";
    line.order_id = "O3";
    EXPECT_EQ(text_line(2, line), "[2024-03-05 07:08:09.000012] [info] [src/om.cpp:42] "
                                  "[void om_app::start()] [T1] [O3] Oremind starting ...");
    line.org_id = "G2";
    EXPECT_EQ(text_line(2, line), "[2024-03-05 07:08:09.000012] [info] [src/om.cpp:42] "
                                  "[void om_app::start()] [T1] [G2] [O3] Oremind starting ...");
    // The ids are for the verbose layout only.
    EXPECT_EQ(text_line(1, line),
              "[2024-03-05 07:08:09.000012] [info] [src/om.cpp:42] Oremind starting ...");
}

// Both 4 and an absent severity print default here, whereas to_string throws for 4.
TEST(text_layout, severity_names) {
    const std::vector<std::pair<std::optional<brv::log::severity::value_type>, std::string>> cases{
        {0, "[debug] "}, {1, "[info] "},    {2, "[error] "},
        {3, "[fatal] "}, {4, "[default] "}, {std::nullopt, "[default] "}};
    for (const auto& [severity, expected] : cases) {
        auto line = service_line();
        line.severity = severity;
        EXPECT_EQ(text_line(0, line),
                  "[2024-03-05 07:08:09.000012] " + expected + std::string(line.message));
    }
}

// The space after the last field stays even when no message follows it.
TEST(text_layout, an_empty_message_ends_with_the_last_field) {
    auto line = service_line();
    line.message = {};
    EXPECT_EQ(text_line(0, line), "[2024-03-05 07:08:09.000012] [info] ");
    EXPECT_EQ(text_line(1, line), "[2024-03-05 07:08:09.000012] [info] [src/om.cpp:42] ");
}

// The largest fraction prints as six nines with no carry into the next second.
TEST(text_layout, the_fraction_has_six_digits) {
    auto line = service_line();
    line.time_stamp = boost::posix_time::ptime(boost::gregorian::date(1999, 12, 31),
                                               boost::posix_time::time_duration(23, 59, 59) +
                                                   boost::posix_time::microseconds(999'999));
    EXPECT_EQ(text_line(0, line), "[1999-12-31 23:59:59.999999] [info] Oremind starting ...");
}

// The bytes \n, \r and \t get their letter escapes; every other byte below 0x20, and 0x7f, becomes
// \x with two lowercase hex digits.
TEST(text_layout, escapes_control_bytes_of_the_message) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"plain text", "plain text"},
        {"a\nb", "a\\nb"},
        {"a\rb", "a\\rb"},
        {"a\tb", "a\\tb"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"\x01\x1b[31m\x1f", "\\x01\\x1b[31m\\x1f"},
        {"\x7f", "\\x7f"},
        {"\x0b\x0c\x08", "\\x0b\\x0c\\x08"},
        // Printable ASCII, the backslash and every byte from 0x80 stay as they are.
        {"quote \" back\\slash", "quote \" back\\slash"},
        {"caf\xc3\xa9 \x80\xff", "caf\xc3\xa9 \x80\xff"},
        {"", ""},
    };
    for (const auto& [message, expected] : cases) {
        std::ostringstream out;
        brv::log::write_text_escaped(out, message);
        EXPECT_EQ(out.str(), expected) << "message: " << message;
    }
}

// An embedded CRLF would otherwise start a second line that looks like a genuine fatal record. At
// every detail level the text must stay on one line, with the escapes visible.
TEST(text_layout, outside_text_cannot_forge_a_line) {
    auto line = service_line();
    line.message = "reply: ok\r\n[2024-03-05 07:08:10.000000] [fatal] forged";
    for (int detail = 0; detail <= 2; ++detail) {
        const auto text = text_line(detail, line);
        EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
        EXPECT_NE(text.find("ok\\r\\n[2024-03-05 07:08:10.000000] [fatal] forged"),
                  std::string::npos)
            << text;
    }
}

// Optional members come in the fixed order file, tradeId, orgId, function, orderId, message, which
// differs from the id order of the text layout.
TEST(json_layout, fixed_members_then_the_optional_ones_in_order) {
    auto line = service_line();
    EXPECT_EQ(json_line(line), json_head + ",\"file\" : \"src/om.cpp:42\""
                                           ",\"function\" : \"void om_app::start()\""
                                           ",\"message\" : \"Oremind starting ...\"}");
    line.trade_id = "T1";
    line.org_id = "G2";
    line.order_id = "O3";
    EXPECT_EQ(json_line(line), json_head + ",\"file\" : \"src/om.cpp:42\""
                                           ",\"tradeId\" : \"T1\""
                                           ",\"orgId\" : \"G2\""
                                           ",\"function\" : \"void om_app::start()\""
                                           ",\"orderId\" : \"O3\""
                                           ",\"message\" : \"Oremind starting ...\"}");
}

// A default record still writes thread as an empty string but drops file, function, the ids and
// the message. Fatal is named EMERGENCY in this layout.
TEST(json_layout, empty_or_missing_members_are_left_out) {
    line_t line;
    line.severity = brv::log::severity::fatal;
    EXPECT_EQ(json_line(line), "{\"timestampSeconds\":1700000000,\"timestampNanos\":123456700,"
                               "\"severity\":\"EMERGENCY\",\"thread\":\"\","
                               "\"logger\":\"brv_log\",\"context\":\"default\"}");
}

// The out-of-range value 9 maps to DEFAULT rather than throwing as to_string does.
TEST(json_layout, severity_names) {
    const std::vector<std::pair<std::optional<brv::log::severity::value_type>, std::string>> cases{
        {0, "DEBUG"},     {1, "INFO"},    {2, "ERROR"},
        {3, "EMERGENCY"}, {9, "DEFAULT"}, {std::nullopt, "DEFAULT"}};
    for (const auto& [severity, expected] : cases) {
        auto line = service_line();
        line.severity = severity;
        EXPECT_NE(json_line(line).find(",\"severity\":\"" + expected + "\","), std::string::npos)
            << expected;
    }
}

TEST(json_layout, escapes_every_member) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"say \"hi\"\n", "say \\\"hi\\\"\\n"},
        {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
        {"back\\slash", "back\\\\slash"},
        {"\x01", "\\u0001"},
        {"\x0b", "\\u000b"},
        {"\x1f", "\\u001f"},
        {std::string("\0", 1), "\\u0000"},
        // DEL and bytes from 0x80 are copied.
        {"\x7f caf\xc3\xa9 \xff", "\x7f caf\xc3\xa9 \xff"},
    };
    for (const auto& [value, expected] : cases) {
        line_t line;
        line.file = value;
        line.trade_id = value;
        line.org_id = value;
        line.function = value;
        line.order_id = value;
        line.message = value;
        const auto text = json_line(line);
        for (const char* member : {"file", "tradeId", "orgId", "function", "orderId", "message"}) {
            EXPECT_NE(text.find(std::string(",\"") + member + "\" : \"" + expected + "\""),
                      std::string::npos)
                << member << " in " << text;
        }
    }
}

// Quotes and backslashes, which JSON escapes, pass through the text layout untouched.
TEST(json_layout, the_text_layouts_keep_what_json_escapes) {
    auto line = service_line();
    line.message = "say \"hi\" to C:\\miner";
    EXPECT_EQ(text_line(0, line), "[2024-03-05 07:08:09.000012] [info] say \"hi\" to C:\\miner");
}

// Names exist for values 0 to 3 of both enumerations; any other value throws std::out_of_range
// with a fixed message.
TEST(names, to_string_of_severities_and_layouts) {
    using namespace brv::log;
    EXPECT_EQ(to_string(severity::value_type{0}), "debug");
    EXPECT_EQ(to_string(severity::value_type{1}), "info");
    EXPECT_EQ(to_string(severity::value_type{2}), "error");
    EXPECT_EQ(to_string(severity::value_type{3}), "fatal");
    EXPECT_EQ(to_string(composition{0}), "none");
    EXPECT_EQ(to_string(composition{1}), "brief");
    EXPECT_EQ(to_string(composition{2}), "verbose");
    EXPECT_EQ(to_string(composition{3}), "google_cloud");

    // Here 255 is the top of the value type, and 4 is the first value past fatal.
    for (const severity::value_type value : {4, 255}) {
        try {
            to_string(value);
            ADD_FAILURE() << "no exception for severity " << int{value};
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "severity value out of range");
        }
    }
    // These sit on both sides of the range: -1 below none and 4 past google_cloud.
    for (const composition value : {-1, 4}) {
        try {
            to_string(value);
            ADD_FAILURE() << "no exception for composition " << value;
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "composition value out of range");
        }
    }
}

// Text longer than its limit is cut to the limit and followed by "...". The default limit is 1024,
// so 5000 characters become 1024 plus the marker, while exactly 1024 stay whole.
TEST(outside_text, is_cut_at_its_limit) {
    const auto streamed = [](const brv::log::outside_text& text) {
        std::ostringstream out;
        out << text;
        return out.str();
    };
    EXPECT_EQ(streamed(brv::log::outside("short")), "short");
    EXPECT_EQ(streamed(brv::log::outside("abcdef", 6)), "abcdef");
    EXPECT_EQ(streamed(brv::log::outside("abcdefg", 6)), "abcdef...");
    // A limit of zero leaves only the marker.
    EXPECT_EQ(streamed(brv::log::outside("abc", 0)), "...");

    const std::string long_reply(5000, 'x');
    EXPECT_EQ(streamed(brv::log::outside(long_reply)), std::string(1024, 'x') + "...");
    EXPECT_EQ(streamed(brv::log::outside(std::string(1024, 'y'))), std::string(1024, 'y'));
}

} // namespace
