#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

// The Whatsminer's command envelope: commands travel as
// {"enc":1,"data":"<base64 of AES-256-ECB(key, command + zero padding)>"} and
// carry an access sign in their "token" member. Key and sign come from the
// miner's password and its answer to {"cmd":"get_token"}.
namespace plugin::microbt::whatsminer::cipher {

// Standard alphabet with "=" padding, no line breaks.
std::string base64_encode(std::string_view data);

// Takes characters up to the first "=" or the first one outside the standard
// alphabet; a last group of three or two characters gives two or one byte, a
// single leftover character nothing. Never fails.
std::string base64_decode(std::string_view text);

// Key and sign of one miner. Every member function may be called from any
// thread: a token exchange may replace key and sign while other commands are
// being built and their replies deciphered.
class Cipher {
public:
    static constexpr std::size_t key_size = 32;

    // No derived key yet (32 zero bytes) and an empty sign.
    explicit Cipher(const std::string& password);

    Cipher(const Cipher&) = delete;
    Cipher& operator=(const Cipher&) = delete;

    // Replaces key and sign from the texts of a token reply:
    //   key_text = MD5-crypt(password, salt), its 22 hash characters
    //   sign     = MD5-crypt(key_text + time, newsalt), likewise
    //   key      = SHA-256(key_text)
    // False, and nothing changed, for texts that cannot give them: a salt or
    // newsalt of more than 8 characters (MD5-crypt would read only 8 and
    // derive a key the miner does not have), a time of more than 64
    // characters (its cost in MD5-crypt grows with its length), or a hash
    // that is not 22 characters long.
    bool derive(const std::string& time, const std::string& salt, const std::string& newsalt);

    // The base64 text of the plaintext, zero-padded to whole blocks (always
    // 1 to 16 bytes, so an aligned text gets a whole block), enciphered under
    // the key; "" when the cipher fails.
    std::string encrypt(const std::string& plaintext) const;

    // The plaintext of a base64 text (decoded as `base64_decode` does) with
    // every zero byte at its end removed; "" when the decoded length is no
    // multiple of 16 or the cipher fails.
    std::string decrypt(const std::string& text) const;

    // What `encrypt` gives for `prefix` + the sign + "\"}": the command text
    // built and enciphered under one key and sign, even while a token
    // exchange replaces them.
    std::string encrypt_command(const std::string& prefix) const;

    std::string sign() const;

private:
    using key_t = std::array<unsigned char, key_size>;

    const std::string password_;
    mutable std::mutex mutex_;
    key_t key_{};
    std::string sign_;
};

} // namespace plugin::microbt::whatsminer::cipher
