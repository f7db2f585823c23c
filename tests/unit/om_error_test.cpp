/*
 * Checks the om error category. Codes 0 to 12 each map to a fixed message, and codes outside the
 * table, such as 13 or -1, read "Unknown error". om::errc values convert to
 * boost::system::error_code, print as "om:" followed by their number, and count as failed for
 * every value except success.
 */
#include "om_error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(error_category, messages) {
    const struct {
        int code;
        const char* message;
    } table[] = {
        {0, "Success"},
        {1, "Generic error"},
        {2, "Configuration error"},
        {3, "Plugin instantiate error"},
        {4, "Plugin request response error"},
        {5, "Plugin unauthorized error"},
        {6, "Encoder error"},
        {7, "Decoder error"},
        {8, "Action not found error"},
        {9, "Property not found error"},
        {10, "Property value error"},
        {11, "Not implemented error"},
        {12, "HTTP unauthorized error"},
        {13, "Unknown error"},
        {-1, "Unknown error"},
    };
    for (const auto& row : table) {
        EXPECT_EQ(om::category().message(row.code), row.message) << row.code;
    }
    EXPECT_STREQ(om::category().name(), "om");
}

TEST(error_category, codes_behave_like_any_error_code) {
    const boost::system::error_code not_implemented = om::errc::not_implemented;
    EXPECT_EQ(not_implemented.to_string(), "om:11");
    EXPECT_EQ(not_implemented.message(), "Not implemented error");
    EXPECT_TRUE(not_implemented.failed());
    EXPECT_FALSE(om::make_error_code(om::errc::success).failed());
    // An error_code converts to true only when it holds a failure, so success tests false and
    // generic tests true.
    EXPECT_FALSE(boost::system::error_code(om::errc::success));
    EXPECT_TRUE(boost::system::error_code(om::errc::generic));
}

} // namespace
