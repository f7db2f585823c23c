#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace fleet {

struct floor_options_t {
    std::size_t miners = 0;
    std::uint16_t miner_port = 0;
    // Where the remote server listens, and the name its certificate carries.
    boost::asio::ip::tcp::endpoint server;
    std::string server_name;
    std::chrono::seconds poll_interval{30};
};

// The least any agent must do for a fleet: per miner, every poll interval
// after the previous poll ended, the same four loopback TCP exchanges (the
// replies are read whole and thrown away), then one text on the miner's own
// TLS WebSocket (the login when it opens, a state after that). No decoding,
// no logging, no deadlines: what is left is the cost of the sockets, TLS and
// WebSocket framing that the agent cannot avoid.
class floor_client {
public:
    floor_client(boost::asio::io_context& io, floor_options_t options);
    ~floor_client();

    // Polls every miner at once, as the agent does at start.
    void start();

private:
    class miner;

    boost::asio::io_context& io_;
    floor_options_t options_;
    boost::asio::ssl::context tls_;
    std::shared_ptr<const std::string> state_;
    std::vector<std::shared_ptr<miner>> miners_;
};

} // namespace fleet
