#pragma once

#include <optional>
#include <string>

namespace utils {

// The MD5 digest of every byte of `data` (NUL bytes included) as 32
// lower-case hexadecimal digits. Empty only when the digest library fails.
std::string md5_hex(const std::string& data);

// MD5-crypt, the MD5 mode of `openssl passwd`: "$" magic "$" salt "$" and the
// 22 hash characters, or salt "$" hash when the magic is empty. Each input
// ends at its first NUL; the salt is cut to 8 characters. Nothing when the
// magic is longer than 4 characters, an input is null, or the digest library
// fails. Every call has its own result, so calls may run on any threads.
std::optional<std::string> md5_crypt(const char* key, const char* magic, const char* salt);

// The 22 hash characters of `md5_crypt(key, "1", salt)`: the text after its
// last "$", or "" when there is no result.
std::string md5_crypt_hash(const std::string& key, const std::string& salt);

} // namespace utils
