/*
 * Tests for parse_reply and view. The tests expect text to be read only up to its first NUL byte,
 * and to be valid UTF-8 both as raw bytes and after JSON escapes are decoded. A refused reply
 * shows up as an empty result. An accepted one returns a document whose string values come back
 * byte for byte.
 */
#include "plugin/plugins/common/json_access.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using common::json::parse_reply;

// Opens an object and the string value of "description", so each test appends the value's bytes
// and, if it wants the text complete, the closing quote and brace.
const std::string reply_head = R"({"description":")";

// A copy on the heap of exactly its size, so that the sanitizer catches a
// read past its end.
std::string exact(const std::string& text) {
    return std::string(text.data(), text.size());
}

TEST(json_reply, text_that_ends_inside_a_multi_byte_sequence_is_refused) {
    // Each tail starts a multi-byte sequence that the text ends before completing, so a reader
    // that trusted the lead byte would step past the end of the exact-size copy.
    for (const std::string tail : {"\xed", "\xf0\x9f", "\xe2\x82", "\xc3"}) {
        // The tail's length labels a failure, since the raw bytes would not print readably.
        EXPECT_FALSE(parse_reply(exact(reply_head + tail))) << tail.size();
    }
}

TEST(json_reply, text_is_read_up_to_its_first_nul_and_must_be_utf8) {
    // The string holds 15 bytes: the 7-byte object, a NUL and 7 bytes of junk. Parsing stops at
    // the NUL, so only the complete object is seen and it is accepted.
    EXPECT_TRUE(parse_reply(std::string("{\"a\":1}\0garbage", 15)));
    // Of its 10 bytes, only the 5 before the NUL are read, leaving an object cut off after its
    // colon, so the reply is refused even though the full buffer is valid JSON.
    EXPECT_FALSE(parse_reply(std::string("{\"a\":\0\"b\"}", 10)));
    EXPECT_FALSE(parse_reply(reply_head + "\xff\xfe\"}"));
    const auto document = parse_reply(reply_head + "p\xc3\xa4ss\"}");
    ASSERT_TRUE(document);
    EXPECT_STREQ((*document)["description"].GetString(), "p\xc3\xa4ss");
}

// Each text carries a lone surrogate escape, at a different depth and position: in a value, at the
// end of a value, in a key, inside nested arrays, and as the whole document.
TEST(json_reply, escapes_that_decode_to_no_utf8_are_refused_wherever_they_are) {
    const std::vector<std::string> refused{
        R"({"POOLS":[{"User":"\udcbb"}]})",
        R"({"PROD":"AVA\udfff"})",
        R"({"\udc00":1})",
        R"({"a":{"b":[1,[true,"x\udc00y"]]}})",
        R"(["ok",{"deep":[[["\udfff"]]]}])",
        R"("\udc00")",
    };
    for (const auto& text : refused) {
        EXPECT_FALSE(parse_reply(text)) << text;
    }
    // Deep nesting costs no stack.
    EXPECT_FALSE(parse_reply(std::string(100000, '[') + R"("\udc00")" + std::string(100000, ']')));
    // The same depth without the bad escape is accepted, so the refusal above comes from the
    // escape and not from the nesting.
    EXPECT_TRUE(parse_reply(std::string(100000, '[') + std::string(100000, ']')));
}

TEST(json_reply, surrogate_pairs_and_multi_byte_text_stay_intact) {
    const std::vector<std::pair<std::string, std::string>> kept{
        {R"({"User":"\ud83d\ude00"})", "\xf0\x9f\x98\x80"},
        {R"({"User":"\u00e4\u20ac"})", "\xc3\xa4\xe2\x82\xac"},
        {"{\"User\":\"\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80\"}",
         "\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80"},
    };
    for (const auto& [text, user] : kept) {
        const auto document = parse_reply(text);
        ASSERT_TRUE(document) << text;
        // view is compared against the exact bytes, so an escape pair must decode to one four-byte
        // sequence and raw multi-byte text must pass through unchanged.
        EXPECT_EQ(common::json::view((*document)["User"]), user) << text;
    }
}

} // namespace
