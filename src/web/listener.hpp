#pragma once

#include "service_provider.hpp"
#include "service_type.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace web {

// The web server's durations; tests shorten them.
struct listener_settings_t {
    // From the arrival of a request's first byte to the end of writing its
    // response.
    std::chrono::milliseconds request_deadline{std::chrono::seconds(30)};
    // The wait before the next accept after a failure of the listening socket
    // itself (out of descriptors or memory), so such a failure cannot spin.
    std::chrono::milliseconds accept_back_off{100};
    // How long a connection may stay idle waiting for its next request.
    std::chrono::milliseconds idle_limit{std::chrono::seconds(30)};
};

// The web server's listening socket and its accept loop.
class listener;

// Opens the listening socket on `address` (an IPv4 or IPv6 text) and `port`
// with address reuse and the system's maximum backlog, on the event loop of
// the registry (key 0), and returns it listening: clients may connect, and
// wait in the backlog, but nothing is accepted until `start_accept`. Throws
// boost::system::system_error when the socket cannot be made, bound or set
// listening.
std::shared_ptr<listener> open_listener(service_provider<service_type>& registry,
                                        const std::string& address, std::uint16_t port,
                                        const listener_settings_t& settings = {});

// The endpoint the listener is bound to (port 0 takes a free port).
boost::asio::ip::tcp::endpoint bound_endpoint(const listener& server);

// Arms the first accept and returns at once. The listener then always has one
// accept pending; that pending operation owns it, so it lives until the event
// loop ends and is released with it. Nothing stops it. Call it once.
void start_accept(const std::shared_ptr<listener>& server);

// Both in one: opens a listener of its own and starts accepting; returns the
// bound endpoint.
boost::asio::ip::tcp::endpoint start_accept(service_provider<service_type>& registry,
                                            const std::string& address, std::uint16_t port,
                                            const listener_settings_t& settings = {});

} // namespace web
