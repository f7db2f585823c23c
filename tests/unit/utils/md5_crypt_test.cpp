#include "utils/md5_crypt.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::string_literals;

struct hex_case_t {
    std::string data;
    std::string digest;
};

// Checked with `openssl md5`.
const hex_case_t hex_cases[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"a\0b"s, "70350f6027bce3713f6b76473084309b"},
};

struct crypt_case_t {
    const char* key;
    const char* magic;
    std::string salt;
    std::optional<std::string> result;
};

// Checked with `openssl passwd -1 -salt <salt> <key>`; the apr1 row with
// -apr1, the empty magic with -aixmd5. The empty key and salt rows catch the
// slices of MD5(key salt key) and the bit loop over the key length.
const crypt_case_t crypt_cases[] = {
    {"password", "1", "saltsalt", "$1$saltsalt$qjXMvbEw8oaL.CzflDtaK/"},
    {"password", "1", "abc", "$1$abc$BXBqpb9BZcZhXLgbee.0s/"},
    {"password", "1", "", "$1$$I2o9Z7NcvQAKp7wyCTlia0"},
    {"", "1", "12345678", "$1$12345678$xek.CpjQUVgdf/P2N9KQf/"},
    {"password", "1", "0123456789", "$1$01234567$b5lh2mHyD2PdJjFfALlEz1"},
    {"password", "1", "ab$cd", "$1$ab$cd$l0wM4Y9HsIpUrDpTAyrrK."},
    {"admin", "1", "BQ5hoXV9", "$1$BQ5hoXV9$RxmaDUO33TS7O26yeMHZ81"},
    {"password", "apr1", "abc", "$apr1$abc$mehJE/UcwZsj.w5DYe.b5."},
    {"password", "", "abc", "abc$axrVncpiDUDmEPb5VYplN0"},
    {"password", "12345", "abc", std::nullopt},
    // Inputs end at their NUL.
    {"password", "1", "abc\0def"s, "$1$abc$BXBqpb9BZcZhXLgbee.0s/"},
};

struct hash_case_t {
    std::string key;
    std::string salt;
    std::string hash;
};

const hash_case_t hash_cases[] = {
    {"password", "saltsalt", "qjXMvbEw8oaL.CzflDtaK/"},
    {"password", "0123456789", "b5lh2mHyD2PdJjFfALlEz1"},
    // A long salt is cut like any other, nothing read past its end.
    {"password", "01234567" + std::string(32, 'x'), "b5lh2mHyD2PdJjFfALlEz1"},
    {"password", "ab$cd", "l0wM4Y9HsIpUrDpTAyrrK."},
};

// Every check of the tables; returns the number of failures so threads can
// report without touching GoogleTest's assertions.
int check_all() {
    int failures = 0;
    for (const auto& c : hex_cases) {
        failures += utils::md5_hex(c.data) != c.digest;
    }
    for (const auto& c : crypt_cases) {
        failures += utils::md5_crypt(c.key, c.magic, c.salt.c_str()) != c.result;
    }
    for (const auto& c : hash_cases) {
        failures += utils::md5_crypt_hash(c.key, c.salt) != c.hash;
    }
    return failures;
}

TEST(md5_test, golden_vectors) {
    for (const auto& c : hex_cases) {
        EXPECT_EQ(utils::md5_hex(c.data), c.digest) << c.data.size() << " bytes";
    }
    for (const auto& c : crypt_cases) {
        EXPECT_EQ(utils::md5_crypt(c.key, c.magic, c.salt.c_str()), c.result)
            << c.key << " / " << c.magic << " / " << c.salt;
    }
    for (const auto& c : hash_cases) {
        EXPECT_EQ(utils::md5_crypt_hash(c.key, c.salt), c.hash) << c.salt;
    }
    EXPECT_EQ(utils::md5_crypt(nullptr, "1", "abc"), std::nullopt);
}

TEST(md5_test, a_longer_key_spans_several_slices) {
    // 40 characters: MD5(key salt key) is fed in three slices and the bit
    // loop runs six times. Checked with `openssl passwd -1 -salt abc`.
    const std::string key(40, 'k');
    EXPECT_EQ(utils::md5_crypt(key.c_str(), "1", "abc"), "$1$abc$gegKrDsPBqTE8AkwVC.AJ.");
}

TEST(md5_test, parallel_calls_get_their_own_results) {
    constexpr int threads = 8;
    constexpr int rounds = 5;
    std::atomic<int> failures{0};
    std::atomic<int> ready{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            ++ready;
            while (ready.load() < threads) {
                std::this_thread::yield();
            }
            for (int r = 0; r < rounds; ++r) {
                failures += check_all();
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

} // namespace
