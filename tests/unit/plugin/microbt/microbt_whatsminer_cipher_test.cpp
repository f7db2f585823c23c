#include "plugin/plugins/microbt/microbt_whatsminer_cipher.hpp"

#include "utils/md5_crypt.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using plugin::microbt::whatsminer::cipher::base64_decode;
using plugin::microbt::whatsminer::cipher::base64_encode;
using plugin::microbt::whatsminer::cipher::Cipher;

const std::string get_version_prefix = R"({"cmd":"get_version","token":")";

// The token of a fresh fake Whatsminer with the password "admin": its key is
// SHA-256("RxmaDUO33TS7O26yeMHZ81") =
// 199e0a202039bb7b558db7a54697dca29cb278055b7e659a127fb844d5a2fbf6. Every
// vector below was made with `openssl passwd -1`, `openssl dgst -sha256` and
// `openssl enc -aes-256-ecb -nopad` on text zero-padded by hand.
void derive_first_token(Cipher& cipher) {
    ASSERT_TRUE(cipher.derive("1690000000", "BQ5hoXV9", "fKRk3xQw"));
}

TEST(whatsminer_cipher, golden_vectors) {
    EXPECT_EQ(utils::md5_crypt_hash("admin", "BQ5hoXV9"), "RxmaDUO33TS7O26yeMHZ81");

    Cipher fresh("admin");
    EXPECT_EQ(fresh.sign(), "");
    // Under the all-zero key; 32 bytes get a whole block of padding.
    EXPECT_EQ(fresh.encrypt(R"({"cmd":"get_version","token":""})"),
              "SKpth/raHaYWiqwVX4H+D67eH9m2fPNZeOUozE7UcUHclcB4okCJia1IohSShCCH");
    EXPECT_EQ(fresh.encrypt_command(get_version_prefix),
              fresh.encrypt(R"({"cmd":"get_version","token":""})"));
    EXPECT_EQ(fresh.decrypt("AAAAAAAAAAAAAAAAAAAA"), "");

    Cipher derived("admin");
    derive_first_token(derived);
    EXPECT_EQ(derived.sign(), "4AQUpyBWR1icZOJ9gdwgn1");
    const std::string version_envelope = "L8/pCu/cqxY87EiqFNSN+OlzhGfoEvEXV7h15ATEhh5SOXiF/"
                                         "E3d3xPdfYAu36XILptCyicPJwSryvCfO3Us7Q==";
    EXPECT_EQ(derived.encrypt(R"({"cmd":"get_version","token":"4AQUpyBWR1icZOJ9gdwgn1"})"),
              version_envelope);
    EXPECT_EQ(derived.encrypt_command(get_version_prefix), version_envelope);
    // 17 bytes: two blocks, 44 characters with one "=".
    EXPECT_EQ(derived.encrypt(R"({"cmd":"summary"})"),
              "t+HvwmO4mrKsJXJSz7SUZwB6Zauc2Kb1KH/JtuCvOBg=");
    EXPECT_EQ(derived.decrypt("C/UGIQ8LwD66stwLyOOcM27JW4FSdla+MfKblRP1NmxkDccE1JMiZaNvUztu0c+"
                              "NQG0x+tZqOpdmf84k1uXajw=="),
              R"({"STATUS":"S","When":1,"Code":131,"Msg":"","Description":""})");
    EXPECT_EQ(derived.decrypt("AAAAAAAAAAAAAAAAAAAA"), "");
}

TEST(whatsminer_cipher, a_round_trip_loses_only_trailing_zero_bytes) {
    Cipher cipher("admin");
    derive_first_token(cipher);
    const std::vector<std::pair<std::string, std::string>> table = {
        {"", ""},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
        {std::string("ab\0\0", 4), "ab"},
        {std::string(16, 'x'), std::string(16, 'x')},
        {std::string(15, 'x') + '\0', std::string(15, 'x')},
        {"\xff\x80\x01", "\xff\x80\x01"},
    };
    for (const auto& [plaintext, expected] : table) {
        const std::string text = cipher.encrypt(plaintext);
        // Always 1 to 16 bytes of padding, then base64 of whole groups.
        const std::size_t padded = (plaintext.size() / 16 + 1) * 16;
        EXPECT_EQ(text.size(), (padded + 2) / 3 * 4) << plaintext.size();
        EXPECT_EQ(cipher.decrypt(text), expected);
    }
    // Another key gives another text, which the first key cannot read back.
    Cipher other("other");
    derive_first_token(other);
    EXPECT_NE(other.decrypt(cipher.encrypt("hello")), "hello");
}

TEST(whatsminer_cipher, unusable_token_texts_change_nothing) {
    struct row {
        const char* name;
        std::string time;
        std::string salt;
        std::string newsalt;
    };
    const std::vector<row> table = {
        {"salt of 9 characters", "1690000000", "BQ5hoXV9x", "fKRk3xQw"},
        {"newsalt of 9 characters", "1690000000", "BQ5hoXV9", "fKRk3xQwx"},
        {"time of 65 characters", std::string(65, '1'), "BQ5hoXV9", "fKRk3xQw"},
    };
    for (const auto& r : table) {
        Cipher cipher("admin");
        derive_first_token(cipher);
        const std::string before = cipher.encrypt("probe");
        EXPECT_FALSE(cipher.derive(r.time, r.salt, r.newsalt)) << r.name;
        EXPECT_EQ(cipher.sign(), "4AQUpyBWR1icZOJ9gdwgn1") << r.name;
        EXPECT_EQ(cipher.encrypt("probe"), before) << r.name;
    }
    Cipher longest("admin");
    EXPECT_TRUE(longest.derive(std::string(64, '1'), "", "x"));
    EXPECT_EQ(longest.sign().size(), 22u);
}

TEST(whatsminer_cipher, base64_is_standard_and_decodes_leniently) {
    const std::vector<std::pair<std::string, std::string>> rfc_4648 = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xfb\xff\xbf", "+/+/"},
    };
    for (const auto& [data, text] : rfc_4648) {
        EXPECT_EQ(base64_encode(data), text);
        EXPECT_EQ(base64_decode(text), data);
    }
    const std::vector<std::pair<std::string, std::string>> lenient = {
        {"Zm9vYg", "foob"},    // no padding
        {"Zm9vYmE", "fooba"},  //
        {"Zm9vY", "foo"},      // a single leftover character gives nothing
        {"Zm9v!YmFy", "foo"},  // the first character outside the alphabet ends it
        {"Zm9v\nYmFy", "foo"}, // so does a line break
        {"Zg==Zm9v", "f"},     // and the first "="
        {"Zm8=garbage", "fo"}, //
        {"-_-_", ""},          // the URL-safe alphabet is not this one
        {std::string("Zm\0v", 4), "f"},
    };
    for (const auto& [text, data] : lenient) {
        EXPECT_EQ(base64_decode(text), data) << text;
    }
    std::string every_byte;
    for (int c = 0; c < 256; ++c) {
        every_byte += static_cast<char>(c);
    }
    EXPECT_EQ(base64_decode(base64_encode(every_byte)), every_byte);
}

// While a token exchange replaces key and sign, every command built meanwhile
// is enciphered under the key that belongs to the sign it carries.
TEST(whatsminer_cipher, commands_pair_each_sign_with_its_own_key) {
    Cipher first("admin");
    derive_first_token(first);
    Cipher second("admin");
    ASSERT_TRUE(second.derive("1700000000", "Salt2Abc", "New2Salt"));
    const std::string first_command = get_version_prefix + first.sign() + "\"}";
    const std::string second_command = get_version_prefix + second.sign() + "\"}";

    Cipher shared("admin");
    derive_first_token(shared);
    std::atomic<bool> done{false};
    std::thread deriving([&] {
        for (int i = 0; i < 40; ++i) {
            if (i % 2 == 0) {
                ASSERT_TRUE(shared.derive("1700000000", "Salt2Abc", "New2Salt"));
            } else {
                derive_first_token(shared);
            }
        }
        done = true;
    });
    std::vector<std::string> texts;
    while (!done) {
        texts.push_back(shared.encrypt_command(get_version_prefix));
    }
    deriving.join();
    for (const auto& text : texts) {
        const bool under_first = first.decrypt(text) == first_command;
        const bool under_second = second.decrypt(text) == second_command;
        ASSERT_TRUE(under_first || under_second) << text;
    }
}

} // namespace
