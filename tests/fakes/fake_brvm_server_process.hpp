#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fakes {

// A test PKI (tests/fakes/make_test_pki.sh) in a fresh temporary directory,
// removed again with the object.
class test_pki {
public:
    // Throws std::runtime_error when the script fails.
    test_pki();
    ~test_pki();

    test_pki(const test_pki&) = delete;
    test_pki& operator=(const test_pki&) = delete;

    const std::string& dir() const noexcept { return dir_; }
    // The test CA: what SSL_CERT_FILE points at so clients trust the fake.
    std::string ca_file() const { return dir_ + "/ca.pem"; }

private:
    std::string dir_;
};

// What the fake server recorded of one connection (see the description at the
// top of fake_brvm_server.py). Payloads are the raw bytes; times are on
// steady_clock, which is the fake's CLOCK_MONOTONIC.
struct brvm_message_t {
    std::string opcode; // "text" or "binary"
    std::string payload;
    int frames = 0;
    std::chrono::steady_clock::time_point at;
};

struct brvm_control_frame_t {
    std::string payload;
    std::chrono::steady_clock::time_point at;
};

struct brvm_frame_t {
    std::string opcode;
    bool fin = false;
    std::size_t length = 0;
};

struct brvm_connection_t {
    int id = 0;
    bool open = false;
    std::string family;
    std::chrono::steady_clock::time_point opened;
    std::optional<std::chrono::steady_clock::time_point> closed;
    std::optional<std::string> sni;
    std::optional<std::string> tls_version;
    std::optional<std::string> compression;
    std::optional<std::string> tls_error;
    std::optional<std::string> request_head;
    std::string request_line;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string> request_problems;
    int response_status = 0; // 0: no answer was sent
    bool upgraded = false;
    std::vector<brvm_message_t> messages;
    std::vector<brvm_frame_t> frames;
    std::vector<brvm_control_frame_t> pings;
    std::vector<brvm_control_frame_t> pongs;
    std::vector<brvm_control_frame_t> close_frames;
    bool sent_close = false;
    std::vector<std::string> frame_problems;
    bool close_received = false;
    std::string end; // empty while open
    std::size_t stalled_bytes = 0;
};

using brvm_connections_t = std::vector<brvm_connection_t>;

// tests/fakes/fake_brvm_server.py as a child process, driven over its
// standard input and output. Not thread-safe: one test thread drives it.
class fake_brvm_server {
public:
    // Starts the fake with the PKI in `pki_dir`, the given command-line
    // options (e.g. {"--tls", "any"}) and port (0: any free port). Throws
    // std::runtime_error when it does not come up.
    explicit fake_brvm_server(const std::string& pki_dir,
                              const std::vector<std::string>& options = {}, std::uint16_t port = 0);
    // Sends "quit" and reaps the process; kills it when it does not end.
    ~fake_brvm_server();

    fake_brvm_server(const fake_brvm_server&) = delete;
    fake_brvm_server& operator=(const fake_brvm_server&) = delete;

    std::uint16_t port() const noexcept { return port_; }

    // One control line; returns what follows "ok" (without the blank).
    // Throws std::runtime_error on an "error …" answer or a dead fake.
    std::string command(const std::string& line);

    brvm_connections_t connections();
    std::size_t open_count();

    // Polls the records until `done` holds; false on timeout.
    bool wait_until(const std::function<bool(const brvm_connections_t&)>& done,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    std::string read_line(std::chrono::milliseconds timeout);

    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
    std::string pending_;
    std::uint16_t port_ = 0;
};

// A hex text ("03e8") as bytes; throws std::invalid_argument on bad input.
std::string from_hex(const std::string& hex);

} // namespace fakes
