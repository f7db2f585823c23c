/*
 * Implements the MD5-based crypt scheme on OpenSSL's EVP digest interface, together with a
 * lowercase hex MD5. `md5_crypt` hashes key, salt and key into an alternate digest, folds it with
 * key, magic and salt into a main digest, and stirs that digest through 1000 rounds of key and
 * salt. It writes the result as magic, salt and 22 characters of crypt base64. `md5_crypt_hash`
 * fixes the magic at "1" and keeps only those 22 characters. Each digest goes through
 * `md5_context`, whose sticky failure flag lets every stage check once; any failure yields nothing
 * or an empty string.
 */
#include "utils/md5_crypt.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

namespace utils {

namespace {

constexpr std::size_t digest_size = 16;
constexpr std::size_t max_magic_size = 4;
// Longer salts are cut, not refused: "abcdefghij" is used as "abcdefgh".
constexpr std::size_t max_salt_size = 8;
constexpr std::size_t rounds = 1000;
constexpr std::string_view crypt_alphabet =
    "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

using digest_t = std::array<unsigned char, digest_size>;

struct md_ctx_deleter {
    void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};

// One MD5 computation over several pieces; any library failure sticks, so a
// caller checks once at the end.
class md5_context {
public:
    md5_context()
        : ctx_(EVP_MD_CTX_new()) {
        // When allocation or initialisation fails, `ok_` starts false and every later update does
        // nothing.
        ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_md5(), nullptr) == 1;
    }

    void update(const void* data, std::size_t size) {
        // Zero-length pieces, such as an empty key or salt, never reach `EVP_DigestUpdate`.
        if (ok_ && size > 0) {
            ok_ = EVP_DigestUpdate(ctx_.get(), data, size) == 1;
        }
    }
    void update(std::string_view text) { update(text.data(), text.size()); }
    void update(const digest_t& digest, std::size_t size) { update(digest.data(), size); }

    // The digest, or false when any step failed.
    bool final(digest_t& out) {
        unsigned int size = 0;
        // The size check refuses a digest of any length other than 16 bytes.
        ok_ = ok_ && EVP_DigestFinal_ex(ctx_.get(), out.data(), &size) == 1 && size == digest_size;
        return ok_;
    }

private:
    std::unique_ptr<EVP_MD_CTX, md_ctx_deleter> ctx_;
    bool ok_ = false;
};

// Text up to its first NUL and at most `limit` characters.
std::string_view bounded(const char* text, std::size_t limit) {
    // `strnlen` reads at most `limit` bytes, so the text need not be NUL-terminated within that
    // range.
    return {text, ::strnlen(text, limit)};
}

// Appends the low `count` 6-bit groups of `value`, least significant first.
void append_base64(std::string& out, unsigned long value, int count) {
    for (int i = 0; i < count; ++i) {
        out += crypt_alphabet[value & 0x3f];
        value >>= 6;
    }
}

} // namespace

std::string md5_hex(const std::string& data) {
    digest_t digest{};
    unsigned int size = 0;
    // On any failure an empty string is returned rather than a partial hex text.
    if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_md5(), nullptr) != 1 ||
        size != digest_size) {
        return {};
    }
    constexpr std::string_view hex = "0123456789abcdef";
    std::string text;
    text.reserve(2 * digest_size);
    for (const auto byte : digest) {
        // High nibble first: the byte 0xa5 gives "a5".
        text += hex[byte >> 4];
        text += hex[byte & 0x0f];
    }
    return text;
}

std::optional<std::string> md5_crypt(const char* key_text, const char* magic_text,
                                     const char* salt_text) {
    if (key_text == nullptr || magic_text == nullptr || salt_text == nullptr) {
        return std::nullopt;
    }
    // Bounding at one more than the maximum lets a 5-character magic be seen and refused instead
    // of silently cut to 4.
    const std::string_view magic = bounded(magic_text, max_magic_size + 1);
    if (magic.size() > max_magic_size) {
        return std::nullopt;
    }
    // The key is unbounded and ends at its first NUL, so a `std::string` key passed through
    // `c_str()` stops at an embedded NUL.
    const std::string_view key{key_text};
    const std::string_view salt = bounded(salt_text, max_salt_size);

    // MD5(key salt key) feeds the main digest in 16-byte slices.
    digest_t alternate{};
    {
        md5_context ctx;
        ctx.update(key);
        ctx.update(salt);
        ctx.update(key);
        if (!ctx.final(alternate)) {
            return std::nullopt;
        }
    }

    digest_t digest{};
    {
        md5_context ctx;
        ctx.update(key);
        if (!magic.empty()) {
            ctx.update("$");
            ctx.update(magic);
            ctx.update("$");
        }
        ctx.update(salt);
        // A 20-character key feeds 16 bytes of `alternate` and then 4 more; an empty key feeds
        // none.
        for (auto left = key.size(); left > 0; left -= std::min(left, digest_size)) {
            ctx.update(alternate, std::min(left, digest_size));
        }
        // One byte per bit of the key length: a NUL for a set bit, the key's
        // first character otherwise (a NUL as well for an empty key).
        const char first = key.empty() ? '\0' : key.front();
        // A key of length 5 (binary 101) adds NUL, the first character, then NUL.
        for (auto bits = key.size(); bits > 0; bits >>= 1) {
            ctx.update((bits & 1) ? "\0" : &first, 1);
        }
        if (!ctx.final(digest)) {
            return std::nullopt;
        }
    }

    // Odd rounds start with the key and end with the digest, even rounds the reverse; the salt
    // joins unless i is a multiple of 3, the key unless i is a multiple of 7. Round 0 is therefore
    // digest followed by key only.
    for (std::size_t i = 0; i < rounds; ++i) {
        md5_context ctx;
        if (i & 1) {
            ctx.update(key);
        } else {
            ctx.update(digest, digest_size);
        }
        if (i % 3) {
            ctx.update(salt);
        }
        if (i % 7) {
            ctx.update(key);
        }
        if (i & 1) {
            ctx.update(digest, digest_size);
        } else {
            ctx.update(key);
        }
        if (!ctx.final(digest)) {
            return std::nullopt;
        }
    }

    std::string out;
    out.reserve(1 + max_magic_size + 1 + max_salt_size + 1 + 22);
    if (!magic.empty()) {
        out += '$';
        out += magic;
        out += '$';
    }
    // This is the salt after truncation to 8 characters.
    out += salt;
    out += '$';
    // The digest bytes go out in the crypt permutation, three at a time.
    constexpr std::array<std::array<int, 3>, 5> groups{{
        {0, 6, 12},
        {1, 7, 13},
        {2, 8, 14},
        {3, 9, 15},
        {4, 10, 5},
    }};
    for (const auto& [a, b, c] : groups) {
        // Three bytes form 24 bits, written as four characters; five groups give 20, and the last
        // byte adds 2, making 22.
        const unsigned long value = (static_cast<unsigned long>(digest[a]) << 16) |
                                    (static_cast<unsigned long>(digest[b]) << 8) | digest[c];
        append_base64(out, value, 4);
    }
    // The last byte's 8 bits take two characters, the second holding only its top 2 bits.
    append_base64(out, digest[11], 2);
    return out;
}

std::string md5_crypt_hash(const std::string& key, const std::string& salt) {
    // The result reads "$1$" salt "$" hash. The hash alphabet has no '$', so `rfind` finds the
    // separator before the hash even when the salt itself contains a '$'.
    const auto text = md5_crypt(key.c_str(), "1", salt.c_str());
    if (!text) {
        return {};
    }
    const auto dollar = text->rfind('$');
    return dollar == std::string::npos ? std::string{} : text->substr(dollar + 1);
}

} // namespace utils
