#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fakes {

// The commands the fake iPollo knows, by the names tests use: the JSON
// commands of its command port ("info", "summary", "pools", "temperatures",
// "fan_speeds", "status", "setled") and the ubus calls of its web interface
// ("uci", "reboot"). Each answers with its reply from tests/fixtures/ipollo/
// unless a test replaces it.
struct ipollo_command_t {
    std::string name;
    std::optional<std::string> reply; // replaces the default reply
    // Refuse the next n requests ("error" in a command reply, access denied
    // for a ubus call); negative: refuse every one.
    int refusals = 0;
    bool silent = false; // read the request, answer nothing, keep the connection
};

// What the login answers to the right credentials.
enum class ipollo_cookie_mode {
    session,          // 302 with "sysauth=<new id>; path=/cgi-bin/luci/; HttpOnly"
    upper_case,       // 302 with "sysauth=ABC123; path=/" (no session)
    no_semicolon,     // 302 with "sysauth=abc123" (no session)
    lower_case_field, // 302 with a new session in a field named "set-cookie"
    none,             // 200 without a cookie (no session)
};

std::string_view to_string(ipollo_cookie_mode mode);
std::optional<ipollo_cookie_mode> ipollo_cookie_mode_from_string(std::string_view name);

// How a ubus call without a live session, or refused on purpose, is answered.
enum class ipollo_ubus_refusal {
    json_rpc,   // 200 with an "Access denied" JSON-RPC error
    status_403, // 403
};

// One request as the fake read it, in the order all of them arrived.
struct ipollo_exchange_t {
    std::size_t sequence = 0;   // index in `exchanges()`
    std::size_t connection = 0; // index in `connections()`
    std::uint16_t local_port = 0;
    bool http = false;
    std::string raw; // every byte of the request (for TCP: the JSON value)
    std::string method;
    std::string target;
    std::string body;
    // The HTTP status answered, 0 when none; for TCP whether a reply went out.
    int status = 0;
};

struct ipollo_connection_record_t {
    std::uint16_t local_port = 0;
    std::chrono::steady_clock::time_point accepted;
    std::chrono::system_clock::time_point accepted_wall;
    std::string received;               // every byte the peer sent
    std::vector<std::size_t> exchanges; // indexes in `exchanges()`
    std::optional<std::chrono::steady_clock::time_point> closed;
    std::chrono::system_clock::time_point closed_wall;
};

// A connection as it closed, with its exchanges.
struct ipollo_closed_connection_t {
    ipollo_connection_record_t record;
    std::vector<ipollo_exchange_t> exchanges;
};

struct ipollo_options_t {
    std::string address = "127.0.0.1";
    std::uint16_t port = 4028;                    // 0 takes an ephemeral port
    std::optional<std::uint16_t> login_port = 80; // nothing: the web port stays closed
    std::string username = "admin";
    std::string password = "pw";
};

// An iPollo BXV on loopback (or any local address): one port P serves its
// JSON command interface and its web interface, told apart per connection by
// the first byte ("{" or a letter); the login port (80) serves the same.
// Command connections carry one JSON value, answered and closed; HTTP/1.1
// keeps connections alive and gives every answer a Content-Length. Sessions
// come from the LuCI login, may expire, and are renewed by each accepted use.
// Connections are served concurrently on a thread of the fake's own.
// Thread-safe throughout.
class fake_ipollo_miner {
public:
    // Called on the fake's thread after each connection has closed.
    using closed_hook_t = std::function<void(const ipollo_closed_connection_t&)>;

    static constexpr std::size_t max_request_size = 1024 * 1024;

    // Binds and starts listening. Throws `boost::system::system_error` when
    // an address cannot be bound, std::runtime_error when a reply file
    // cannot be read ("<POOL>" in them stands for the build's pool domain).
    explicit fake_ipollo_miner(ipollo_options_t options = {}, closed_hook_t on_closed = {});
    ~fake_ipollo_miner();

    fake_ipollo_miner(const fake_ipollo_miner&) = delete;
    fake_ipollo_miner& operator=(const fake_ipollo_miner&) = delete;

    std::uint16_t port() const noexcept;

    // The known command names.
    static const std::vector<std::string>& command_names();
    // Replaces the settings of `command.name`; false for an unknown name.
    bool set(ipollo_command_t command);
    // The default reply of a command, as the fake sends it.
    std::string default_reply(const std::string& name) const;

    void set_cookie_mode(ipollo_cookie_mode mode);
    void set_ubus_refusal(ipollo_ubus_refusal refusal);
    void set_credentials(std::string username, std::string password);
    // A pause before each HTTP answer.
    void set_http_delay(std::chrono::milliseconds delay);
    // Sessions die this long after their last accepted use; nothing: never.
    void set_session_lifetime(std::optional<std::chrono::milliseconds> lifetime);
    void expire_sessions();
    // The ids the login has handed out, in order.
    std::vector<std::string> issued_sessions() const;

    std::vector<ipollo_connection_record_t> connections() const;
    std::vector<ipollo_exchange_t> exchanges() const;
    // Waits until `done(exchanges)` holds; false on timeout.
    bool wait_until(const std::function<bool(const std::vector<ipollo_exchange_t>&)>& done,
                    std::chrono::steady_clock::duration timeout) const;
    bool wait_for_exchanges(std::size_t count, std::chrono::steady_clock::duration timeout) const;
    // Waits until every connection accepted so far has closed.
    bool wait_for_all_closed(std::chrono::steady_clock::duration timeout) const;

    // Closes the listeners and every connection, then joins the thread.
    // Idempotent; the destructor calls it.
    void stop();

private:
    struct impl;
    std::shared_ptr<impl> impl_;
};

} // namespace fakes
