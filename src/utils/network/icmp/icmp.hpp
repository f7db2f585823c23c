#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <string>

namespace utils::icmp {

inline constexpr std::chrono::milliseconds default_wait{20};

// Sends one ICMP echo request to the IPv4 host `address` over a raw socket of
// its own and reports whether an echo reply came from it within `wait` after
// the request was sent. Returns at once and never throws; `callback` is called
// exactly once, later, on a thread running `io_context` (never inside this
// call), with false on every failure: an address text that is not IPv4, no
// right to open raw sockets, connect or send errors, no reply in time.
// Datagrams from the host that are not echo replies (a loopback ping first
// sees its own request) are skipped while the wait lasts.
void async_ping(boost::asio::io_context& io_context, const std::string& address,
                const std::function<void(bool)>& callback,
                std::chrono::steady_clock::duration wait = default_wait);

} // namespace utils::icmp
