#include "plugin/plugins/common/json_access.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using common::json::parse_reply;

const std::string reply_head = R"({"description":")";

// A copy on the heap of exactly its size, so that the sanitizer catches a
// read past its end.
std::string exact(const std::string& text) {
    return std::string(text.data(), text.size());
}

TEST(json_reply, text_that_ends_inside_a_multi_byte_sequence_is_refused) {
    for (const std::string tail : {"\xed", "\xf0\x9f", "\xe2\x82", "\xc3"}) {
        EXPECT_FALSE(parse_reply(exact(reply_head + tail))) << tail.size();
    }
}

TEST(json_reply, text_is_read_up_to_its_first_nul_and_must_be_utf8) {
    EXPECT_TRUE(parse_reply(std::string("{\"a\":1}\0garbage", 15)));
    EXPECT_FALSE(parse_reply(std::string("{\"a\":\0\"b\"}", 10)));
    EXPECT_FALSE(parse_reply(reply_head + "\xff\xfe\"}"));
    const auto document = parse_reply(reply_head + "p\xc3\xa4ss\"}");
    ASSERT_TRUE(document);
    EXPECT_STREQ((*document)["description"].GetString(), "p\xc3\xa4ss");
}

} // namespace
