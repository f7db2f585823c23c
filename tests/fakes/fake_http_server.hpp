#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fakes {

// How the fake web interface answers. "Challenge" is a 401 with the
// WWW-Authenticate field of `http_challenge_t`; "the page" is 200 with the
// page of the request's target, or 404 when there is none.
enum class http_mode {
    digest,               // challenge; a valid Authorization gets the page, any other 401 (default)
    no_challenge,         // the page at once
    two_cookies,          // the page with "sysauth=abc123; path=/" and then "b=2" as Set-Cookie
    redirect_with_cookie, // 302 with Set-Cookie "sysauth=abc123; path=/" at once
    lower_case_cookie,    // the page with a field named "set-cookie" at once
    wrong_password,       // challenge; no Authorization is ever accepted
    redirect_after_challenge, // challenge; a valid Authorization gets 302
    status_403,               // 403 at once
    status_404,               // 404 at once
    status_500,               // 500 at once
    challenge_without_header, // 401 without WWW-Authenticate
    challenge_then_close,     // challenge, then the fake closes the connection
    challenge_then_stall,     // challenge, then no answer to anything on that connection
    silent,                   // reads every request, answers none
    huge_header,              // 200 whose header is over 8 KiB
    huge_body_length,         // 200 announcing "Content-Length: 9000000", then nothing more
};

// The names the stand-alone program reads: the enumerators' names.
std::string_view to_string(http_mode mode);
std::optional<http_mode> http_mode_from_string(std::string_view name);

struct http_page_t {
    std::string body;
    std::string content_type = "text/plain";
    std::string set_cookie; // sent as a Set-Cookie field when not empty
};

struct http_credentials_t {
    std::string username = "root";
    std::string password = "root";
};

struct http_challenge_t {
    std::string realm = "fake-realm";
    std::string nonce = "n0nce1";
    // The WWW-Authenticate value; empty: Digest realm="…", nonce="…", qop="auth".
    // The Authorization check uses `realm` and `nonce` whatever this says.
    std::string header;
};

// One request as the fake read it.
struct http_request_record_t {
    std::string raw; // every byte of the request: head and body
    std::string method;
    std::string target;
    std::string body;
    int status = 0; // the status answered; 0 when the fake did not answer
};

// What the fake saw of one connection.
struct http_connection_record_t {
    std::chrono::steady_clock::time_point accepted;
    std::chrono::system_clock::time_point accepted_wall;
    std::string received; // every byte the peer sent, in order
    std::vector<http_request_record_t> requests;
    std::optional<std::chrono::steady_clock::time_point> closed;
    std::chrono::system_clock::time_point closed_wall;
};

struct http_server_options_t {
    std::string address = "127.0.0.1";
    std::uint16_t port = 0; // 0 takes an ephemeral port
    http_credentials_t credentials;
    http_challenge_t challenge;
};

// Checks a Digest Authorization value the way a server does: quoted strings
// unescaped, the response recomputed from the server's credentials, with or
// without qop. `method` and `target` are those of the request line.
bool digest_authorization_valid(std::string_view authorization, std::string_view method,
                                std::string_view target, const http_credentials_t& credentials,
                                const http_challenge_t& challenge);

// A miner's web interface with HTTP Digest on loopback (or any local address),
// served on a thread of its own. HTTP/1.1 with keep-alive: each request is
// read whole (head to the blank line, then the body by Content-Length) before
// it is answered, and every answer carries a Content-Length. Connections are
// served concurrently. Thread-safe throughout.
class fake_http_server {
public:
    using records_t = std::vector<http_connection_record_t>;
    // Called on the fake's thread after each connection has closed.
    using closed_hook_t = std::function<void(const http_connection_record_t&)>;
    // Called on the fake's thread with each complete request before it is
    // answered; it may change the fake (pages, mode) for this very answer.
    using request_hook_t = std::function<void(const http_request_record_t&)>;

    // A peer whose head or body grows past these is dropped.
    static constexpr std::size_t max_head_size = 1024 * 1024;
    static constexpr std::size_t max_body_size = 16 * 1024 * 1024;

    // Binds and starts listening. Throws `boost::system::system_error` when
    // the address cannot be bound.
    explicit fake_http_server(http_server_options_t options = {}, closed_hook_t on_closed = {});
    ~fake_http_server();

    fake_http_server(const fake_http_server&) = delete;
    fake_http_server& operator=(const fake_http_server&) = delete;

    const std::string& address() const noexcept;
    std::uint16_t port() const noexcept;

    void set_mode(http_mode mode);
    void set_page(const std::string& target, http_page_t page);
    void set_page(const std::string& target, std::string body,
                  std::string content_type = "text/plain");
    void erase_page(const std::string& target);
    void clear_pages();
    void set_credentials(http_credentials_t credentials);
    void set_challenge(http_challenge_t challenge);
    // A pause before each answer.
    void set_delay(std::chrono::milliseconds delay);
    void set_request_hook(request_hook_t hook);

    // A copy of the records, in accept order.
    records_t connections() const;
    // Waits until `done(records)` holds; false on timeout.
    bool wait_until(const std::function<bool(const records_t&)>& done,
                    std::chrono::steady_clock::duration timeout) const;
    bool wait_for_connections(std::size_t count, std::chrono::steady_clock::duration timeout) const;
    bool wait_for_closed(std::size_t count, std::chrono::steady_clock::duration timeout) const;
    // Requests over all connections.
    bool wait_for_requests(std::size_t count, std::chrono::steady_clock::duration timeout) const;

    // Closes the listener and every connection, then joins the thread.
    // Idempotent; the destructor calls it.
    void stop();

private:
    struct impl;
    std::shared_ptr<impl> impl_;
};

} // namespace fakes
