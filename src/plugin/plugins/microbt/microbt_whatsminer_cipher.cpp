/*
 * Builds and reads the enciphered envelope. Text is zero-padded to 16-byte blocks, enciphered with
 * AES-256-ECB through OpenSSL's EVP interface and base64-encoded; decrypt reverses each step.
 * derive turns a token's time and two salts into the key and the sign. The key is the SHA-256 of
 * utils::md5_crypt_hash over the password, and the sign is that function applied to the hash plus
 * the time. Key and sign are guarded by mutex_: derive replaces both at once, and every other
 * method copies what it needs under the lock and works outside it.
 */
#include "plugin/plugins/microbt/microbt_whatsminer_cipher.hpp"

#include "utils/md5_crypt.hpp"

#include <openssl/evp.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <optional>

namespace plugin::microbt::whatsminer::cipher {
namespace {

// The index of each character is its 6-bit value, the same mapping sextet reverses.
constexpr std::string_view alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// AES block length in bytes; both the zero padding and the output headroom in aes_256_ecb use it.
constexpr std::size_t block_size = 16;
// The length both hash results must have; any other length makes derive fail.
constexpr std::size_t hash_size = 22;
// Upper bounds on the token's salts and time; derive refuses longer ones before any hashing.
constexpr std::size_t max_salt_size = 8;
constexpr std::size_t max_time_size = 64;

// The 6-bit value of a base64 character, or -1.
int sextet(char c) noexcept {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

struct cipher_ctx_deleter {
    void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};

// AES-256-ECB over whole blocks, the cipher's own padding off; nothing when
// the input is no whole number of blocks or the library fails.
std::optional<std::string> aes_256_ecb(bool encrypt, const unsigned char* key,
                                       std::string_view input) {
    // With padding off, the length must already be a whole number of blocks. The upper bound keeps
    // the length and the output size within the int the library takes.
    if (input.size() % block_size != 0 || input.size() > INT_MAX - block_size) {
        return std::nullopt;
    }
    const std::unique_ptr<EVP_CIPHER_CTX, cipher_ctx_deleter> ctx(EVP_CIPHER_CTX_new());
    if (!ctx ||
        EVP_CipherInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0) !=
            1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
        return std::nullopt;
    }
    // One block of headroom beyond the input, since the library may write up to one block more
    // than it has consumed; the resize below trims to what was written.
    std::string output(input.size() + block_size, '\0');
    auto* out = reinterpret_cast<unsigned char*>(output.data());
    int written = 0;
    int last = 0;
    if (EVP_CipherUpdate(ctx.get(), out, &written,
                         reinterpret_cast<const unsigned char*>(input.data()),
                         static_cast<int>(input.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out + written, &last) != 1) {
        return std::nullopt;
    }
    output.resize(static_cast<std::size_t>(written) + static_cast<std::size_t>(last));
    return output;
}

std::optional<std::array<unsigned char, Cipher::key_size>> sha256(std::string_view text) {
    std::array<unsigned char, Cipher::key_size> digest{};
    unsigned int size = 0;
    // Fails unless the digest is exactly key_size bytes, so the key is never partly filled.
    if (EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
        size != digest.size()) {
        return std::nullopt;
    }
    return digest;
}

std::string encrypt_with(const unsigned char* key, const std::string& plaintext) {
    std::string padded = plaintext;
    // Zero bytes up to the next block boundary, always at least one: 5 bytes gain 11, and 16 bytes
    // gain a full 16.
    padded.append(block_size - plaintext.size() % block_size, '\0');
    const auto ciphertext = aes_256_ecb(true, key, padded);
    // A library failure yields an empty text rather than an error.
    return ciphertext ? base64_encode(*ciphertext) : std::string{};
}

} // namespace

std::string base64_encode(std::string_view data) {
    const auto byte = [data](std::size_t at) -> std::uint32_t {
        return at < data.size() ? static_cast<unsigned char>(data[at]) : 0;
    };
    std::string text;
    // Four characters per started group of three bytes: 5 bytes reserve 8.
    text.reserve((data.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < data.size(); i += 3) {
        const std::uint32_t group = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        const std::size_t present = data.size() - i; // 1, 2, or 3 and more
        text += alphabet[group >> 18 & 0x3f];
        text += alphabet[group >> 12 & 0x3f];
        // For example, "Ma" is group 0x4D6100, giving "TWE" and then one "=".
        text += present > 1 ? alphabet[group >> 6 & 0x3f] : '=';
        text += present > 2 ? alphabet[group & 0x3f] : '=';
    }
    return text;
}

std::string base64_decode(std::string_view text) {
    std::string data;
    data.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t bits = 0;
    int count = 0;
    for (const char c : text) {
        const int value = sextet(c);
        if (value < 0) {
            // "=" and any other character end the text alike.
            break;
        }
        bits = bits << 6 | static_cast<std::uint32_t>(value);
        if (++count == 4) {
            data += static_cast<char>(bits >> 16 & 0xff);
            data += static_cast<char>(bits >> 8 & 0xff);
            data += static_cast<char>(bits & 0xff);
            bits = 0;
            count = 0;
        }
    }
    // Leftover characters carry the tail: three give two bytes, two give one, and a lone character
    // with only six bits is dropped. "TWE" decodes to "Ma", its low two bits discarded.
    if (count == 3) {
        data += static_cast<char>(bits >> 10 & 0xff);
        data += static_cast<char>(bits >> 2 & 0xff);
    } else if (count == 2) {
        data += static_cast<char>(bits >> 4 & 0xff);
    }
    return data;
}

Cipher::Cipher(const std::string& password)
    : password_(password) {}

bool Cipher::derive(const std::string& time, const std::string& salt, const std::string& newsalt) {
    if (salt.size() > max_salt_size || newsalt.size() > max_salt_size ||
        time.size() > max_time_size) {
        return false;
    }
    // The costly part runs outside the lock: commands built meanwhile still
    // use the old key and sign.
    const std::string key_text = utils::md5_crypt_hash(password_, salt);
    if (key_text.size() != hash_size) {
        return false;
    }
    // The sign hashes the key text followed by the token time, under the new salt.
    std::string sign = utils::md5_crypt_hash(key_text + time, newsalt);
    const auto key = sha256(key_text);
    if (sign.size() != hash_size || !key) {
        return false;
    }
    // Key and sign are replaced together under one lock, and only after every check has passed; a
    // failed derive leaves both as they were.
    const std::lock_guard lock(mutex_);
    key_ = *key;
    sign_ = std::move(sign);
    return true;
}

std::string Cipher::encrypt(const std::string& plaintext) const {
    key_t key;
    {
        const std::lock_guard lock(mutex_);
        // The key is copied so the cipher work runs without the lock; a derive meanwhile does not
        // change the key in use.
        key = key_;
    }
    return encrypt_with(key.data(), plaintext);
}

std::string Cipher::encrypt_command(const std::string& prefix) const {
    key_t key;
    std::string command = prefix;
    {
        const std::lock_guard lock(mutex_);
        // Key and sign are taken under the same lock, so a command never pairs the key of one
        // derive with the sign of another.
        key = key_;
        command += sign_;
    }
    command += "\"}";
    return encrypt_with(key.data(), command);
}

std::string Cipher::decrypt(const std::string& text) const {
    key_t key;
    {
        const std::lock_guard lock(mutex_);
        key = key_;
    }
    // A decoded length that is no whole number of blocks, or a library failure, gives an empty
    // result.
    auto plaintext = aes_256_ecb(false, key.data(), base64_decode(text));
    if (!plaintext) {
        return {};
    }
    // Trailing zeros are stripped to undo the padding; a plaintext that itself ended in zero bytes
    // loses them too, and all zeros give an empty text.
    const auto end = plaintext->find_last_not_of('\0');
    plaintext->resize(end == std::string::npos ? 0 : end + 1);
    return std::move(*plaintext);
}

// Returns a copy taken under the lock, so a later derive does not change the text the caller
// holds.
std::string Cipher::sign() const {
    const std::lock_guard lock(mutex_);
    return sign_;
}

} // namespace plugin::microbt::whatsminer::cipher
