/*
 * Tests the embedded web resource table: the index from paths to entries, path normalization,
 * lookup through find, and the bytes of the page and the icon, read back through each entry's
 * begin and end pointers. A small little-endian reader lets the icon's layout be checked field by
 * field without an image decoder.
 */
#include "web/web_resources.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using web::web_resources;

// Returns an empty string when lookup failed, so later searches on the page fail as assertions
// instead of dereferencing null.
std::string bytes_of(const web_resources::entry* file) {
    return file == nullptr ? std::string() : std::string(file->begin, file->end);
}

// Reads width bytes from position at as an unsigned little-endian integer; for example, bytes 0x10
// 0x00 with width 2 give 16. Because data.at throws when out of range, a truncated icon fails the
// test instead of reading past the end.
std::uint32_t le(const std::string& data, std::size_t at, std::size_t width) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(data.at(at + i))) << (8 * i);
    }
    return value;
}

TEST(web_resources, index_holds_exactly_the_root_www_and_the_two_files) {
    std::vector<std::string> keys;
    // Keys are collected in the index's own iteration order, so the expected list also fixes that
    // order, with the root key first.
    for (const auto& [key, entry] : web_resources::index()) {
        keys.push_back(key);
        ASSERT_NE(entry, nullptr);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"", "www", "www/favicon.ico", "www/index.html"}));
    EXPECT_TRUE(web_resources::index().at("")->directory);
    EXPECT_TRUE(web_resources::index().at("www")->directory);
    EXPECT_FALSE(web_resources::index().at("www/index.html")->directory);
    // Each child is a pair whose second member is the same entry pointer the index holds, and
    // favicon.ico comes before index.html.
    ASSERT_EQ(web_resources::index().at("www")->children.size(), 2U);
    EXPECT_EQ(web_resources::index().at("www")->children[0].second,
              web_resources::index().at("www/favicon.ico"));
}

TEST(web_resources, normalize_path) {
    // Only repeated, leading and trailing slashes are removed; dot segments stay as they are.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"", ""},
        {"/", ""},
        {"///", ""},
        {"/www/index.html", "www/index.html"},
        {"www/index.html/", "www/index.html"},
        {"//www//index.html//", "www/index.html"},
        {"www////index.html", "www/index.html"},
        {"www/./index.html", "www/./index.html"},
    };
    for (const auto& [path, normal] : cases) {
        EXPECT_EQ(web_resources::normalize_path(path), normal) << path;
    }
}

TEST(web_resources, find_normalises_first) {
    EXPECT_EQ(web_resources::find("www//index.html/"), web_resources::index().at("www/index.html"));
    EXPECT_EQ(web_resources::find("/"), web_resources::index().at(""));
    EXPECT_EQ(web_resources::find("www/index.htm"), nullptr);
    // Query strings are not stripped, so a caller must remove them before calling find.
    EXPECT_EQ(web_resources::find("www/index.html?v=1"), nullptr);
}

TEST(web_resources, the_page_is_self_contained_and_inserts_values_as_text) {
    const auto page = bytes_of(web_resources::find("www/index.html"));
    EXPECT_NE(page.find("<title>Oremind</title>"), std::string::npos);
    EXPECT_NE(page.find(R"(<link rel="icon" href="favicon.ico">)"), std::string::npos);
    // The page may not load anything from outside or build markup from strings.
    for (const auto* banned : {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write",
                               "http://", "https://", "//cdn", "<script src", "eval("}) {
        EXPECT_EQ(page.find(banned), std::string::npos) << banned;
    }
}

TEST(web_resources, the_icon_holds_three_32_bit_images_of_48_32_and_16_pixels) {
    const auto icon = bytes_of(web_resources::find("www/favicon.ico"));
    // The six-byte header and three sixteen-byte directory entries must fit before any offset is
    // read.
    ASSERT_GE(icon.size(), 6U + 3 * 16);
    EXPECT_EQ(icon.substr(0, 6), std::string("\0\0\1\0\3\0", 6));
    const std::uint32_t sizes[] = {48, 32, 16};
    for (std::size_t i = 0; i < 3; ++i) {
        const std::size_t at = 6 + 16 * i;
        EXPECT_EQ(le(icon, at, 1), sizes[i]);     // width
        EXPECT_EQ(le(icon, at + 1, 1), sizes[i]); // height
        EXPECT_EQ(le(icon, at + 6, 2), 32U);      // bits per pixel
        const auto length = le(icon, at + 8, 4);
        const auto offset = le(icon, at + 12, 4);
        // The offset is widened to size_t before the addition, so a large offset plus length
        // cannot wrap around in 32 bits.
        ASSERT_LE(std::size_t{offset} + length, icon.size());
        // The image is a DIB of that size and depth, twice as high for the mask.
        EXPECT_EQ(le(icon, offset, 4), 40U);
        EXPECT_EQ(le(icon, offset + 4, 4), sizes[i]);
        EXPECT_EQ(le(icon, offset + 8, 4), 2 * sizes[i]);
        EXPECT_EQ(le(icon, offset + 14, 2), 32U);
    }
}

} // namespace
