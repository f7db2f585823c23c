#include "data/text/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(utf8, well_formed_text_only) {
    for (const std::string text : {"", "plain", "p\xc3\xa4ssw\xc3\xb6rd", "\xe2\x82\xac",
                                   "\xf0\x9f\x98\x80", "\xef\xbf\xbf", "\xf4\x8f\xbf\xbf"}) {
        EXPECT_TRUE(data::text::is_utf8(text)) << text;
    }
    for (const std::string text : {
             "\xff\xfe",         // no lead byte
             "\x80",             // continuation alone
             "\xc3",             // cut short
             "\xc3\x28",         // no continuation
             "\xc0\xaf",         // overlong "/"
             "\xe0\x80\xaf",     // overlong
             "\xed\xa0\x80",     // U+D800, a surrogate
             "\xed\xb2\xbb",     // U+DCBB, what "\udcbb" becomes
             "\xf4\x90\x80\x80", // above U+10FFFF
             "\xf8\x88\x80\x80\x80",
         }) {
        EXPECT_FALSE(data::text::is_utf8(text)) << text;
    }
}

} // namespace
