#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace fleet {

// What the server saw: logins over the whole run, the rest since
// `mark_window`.
struct server_report_t {
    // Rigs that logged in at least once.
    std::size_t rigs = 0;
    // Seconds from the given start to each rig's first login, sorted.
    std::vector<double> first_logins;
    // miner.state messages per rig in the window: fewest, most, and the sum.
    std::uint32_t states_min = 0;
    std::uint32_t states_max = 0;
    std::uint64_t states = 0;
    // Logins in the window of rigs that had logged in before it.
    std::uint64_t reconnects = 0;
    std::uint64_t open_connections = 0;
    std::uint64_t other_messages = 0;
    // Average size of the texts, so the floor can be held to the agent's.
    double login_bytes = 0;
    double state_bytes = 0;
};

// The remote-management server side: TLS 1.2 WebSocket on one address and
// port. It answers the upgrade and pings, takes a rig's "login" as the rig
// logging in and counts its "miner.state" messages; it sends nothing itself.
class remote_server {
public:
    remote_server(boost::asio::io_context& io, const std::string& address, std::uint16_t port,
                  const std::string& certificate_file, const std::string& key_file);

    void start();
    void mark_window();
    // `start_ns`: the wall-clock time first logins are counted from.
    server_report_t report(std::int64_t start_ns);
    // Rigs that logged in at least once.
    std::size_t rigs();

private:
    class connection;
    friend class connection;

    struct rig_t {
        std::int64_t first_login_ns = 0;
        std::uint32_t window_states = 0;
    };

    void accept();
    void on_login(const std::string& rig, std::size_t bytes);
    void on_state(const std::string& rig, std::size_t bytes);

    boost::asio::io_context& io_;
    boost::asio::ssl::context tls_;
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::ip::tcp::endpoint endpoint_;

    std::mutex lock_;
    std::map<std::string, rig_t> rigs_;
    bool window_open_ = false;
    std::uint64_t reconnects_ = 0;
    std::uint64_t other_ = 0;
    std::uint64_t logins_ = 0;
    std::uint64_t login_bytes_ = 0;
    std::uint64_t states_ = 0;
    std::uint64_t state_bytes_ = 0;
    std::atomic<std::uint64_t> open_{0};
};

} // namespace fleet
