#pragma once

#include "fakes/fake_tcp_miner.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fakes {

struct whatsminer_options_t {
    std::string address = "127.0.0.4";
    std::uint16_t port = 0;
    std::string password = "admin";
    // The miner's salt; keep it free of "$", which ends a salt in libcrypt.
    std::string salt = "BQ5hoXV9";
    // Time and newsalt of the first token; later tokens get fresh ones.
    std::string time = "1690000000";
    std::string newsalt = "fKRk3xQw";
    std::chrono::seconds token_lifetime{30 * 60};
    std::string pool_domain; // empty: the build's pool domain
};

enum class whatsminer_mode {
    normal, // accepted commands answered inside the envelope
    plain,  // accepted commands answered in the clear
    refuse, // every envelope answered "check token err"
};

std::string_view to_string(whatsminer_mode mode);
std::optional<whatsminer_mode> whatsminer_mode_from_string(std::string_view name);

// A reply that takes the place of the fake's own for one "cmd".
struct whatsminer_reply_t {
    std::string reply;
    bool raw = false; // sent as it is; otherwise enciphered like any reply
    reply_mode mode = reply_mode::reply_then_close;
    std::chrono::milliseconds delay{0};
};

// What the fake saw of one connection and what it answered.
struct whatsminer_record_t : connection_record_t {
    // The deciphered command or the clear request; empty when an envelope
    // did not decipher to JSON.
    std::string command;
    // The reply before it was enciphered; empty when none was sent.
    std::string reply;
};

// A Whatsminer's JSON command port on loopback: {"cmd":"get_token"} in the
// clear, every other command inside the envelope {"enc":1,"data":"<base64>"},
// AES-256-ECB under SHA-256 of MD5-crypt(password, salt), carrying an issued
// sign in "token". Answers from the canned replies of tests/fixtures/microbt.
// Uses libcrypt and OpenSSL on its own, nothing of the agent's code, so that
// a test proves the two interoperate. Thread-safe throughout.
class fake_whatsminer {
public:
    using closed_hook_t = std::function<void(const whatsminer_record_t&)>;
    using records_t = std::vector<whatsminer_record_t>;

    // Binds and starts listening. Throws `boost::system::system_error` when
    // the address cannot be bound, `std::runtime_error` when a canned reply
    // cannot be read.
    explicit fake_whatsminer(whatsminer_options_t options = {}, closed_hook_t on_closed = {});
    ~fake_whatsminer();

    fake_whatsminer(const fake_whatsminer&) = delete;
    fake_whatsminer& operator=(const fake_whatsminer&) = delete;

    const std::string& address() const noexcept;
    std::uint16_t port() const noexcept;

    // What the fake sends back for `request`, without a connection and
    // without a record: a plugin's transport in a test without a network.
    // The reply's mode and delay do not apply.
    std::string answer(const std::string& request);

    // No sign issued so far is accepted any more.
    void expire_tokens();
    // A new random salt, so a new key; signs already issued stay valid.
    void rotate_salt();
    void set_mode(whatsminer_mode mode);
    // Replaces the reply of one "cmd" (get_token too: then no token is issued).
    void set_reply(const std::string& cmd, whatsminer_reply_t reply);
    void erase_reply(const std::string& cmd);
    void clear_replies();

    // The signs issued so far, oldest first (expired ones included).
    std::vector<std::string> issued_signs() const;

    // A copy of the records, in accept order.
    records_t connections() const;
    bool wait_for_connections(std::size_t count, std::chrono::steady_clock::duration timeout) const;
    bool wait_for_closed(std::size_t count, std::chrono::steady_clock::duration timeout) const;

    // Closes the port and every connection. Idempotent; the destructor calls it.
    void stop();

private:
    struct state;
    std::shared_ptr<state> state_;
    std::unique_ptr<fake_tcp_miner> miner_;
};

} // namespace fakes
