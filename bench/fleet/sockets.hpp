#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

namespace fleet {

// A context of the given method that speaks TLS 1.2 alone, as the agent does,
// and keeps no record buffers while a connection is idle.
boost::asio::ssl::context tls_1_2_context(boost::asio::ssl::context::method method);

// Binds and listens with the longest queue the namespace allows: the agent
// opens a connection per miner at once when it starts.
void listen_on(boost::asio::ip::tcp::acceptor& acceptor,
               const boost::asio::ip::tcp::endpoint& endpoint);

} // namespace fleet
