/*
 * Checks form_encode against a table: letters, digits and -._~ pass unchanged, and every other
 * byte, including space, NUL, CR, LF and each byte of a UTF-8 sequence, becomes % plus two
 * upper-case hex digits.
 */
#include "plugin/plugins/common/form_encoding.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(form_encoding, only_unreserved_characters_stay) {
    struct row {
        std::string value;
        std::string encoded;
    };
    const row rows[] = {
        {"admin", "admin"},
        {"a-._~Z9", "a-._~Z9"},
        {"", ""},
        {"ro ot", "ro%20ot"},
        {"p&w=1+%x", "p%26w%3D1%2B%25x"},
        {"\xc3\xa9", "%C3%A9"},
        {std::string("a\0b", 3), "a%00b"},
        {"\r\n/?#", "%0D%0A%2F%3F%23"},
    };
    for (const auto& [value, encoded] : rows) {
        EXPECT_EQ(common::http::form_encode(value), encoded) << value;
    }
}

} // namespace
