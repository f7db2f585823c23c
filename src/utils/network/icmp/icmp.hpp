#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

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

// What one echo came to.
enum class echo_result {
    answered,
    silent,
    // The request could not go out for lack of the machine's resources: no
    // descriptor or buffer, or no room for the address in the neighbour
    // table. Says nothing about the host; nothing is logged for it.
    no_resources,
};

// async_ping with the reason of a false result told apart: a failure for lack
// of resources is reported as such, with the error the kernel gave, instead
// of being logged. A refusal by the route (a blackhole, unreachable or
// prohibit route) is a failure like any other: waiting does not mend it.
// The error is empty unless the result is no_resources.
void async_echo(boost::asio::io_context& io_context, const std::string& address,
                const std::function<void(echo_result, const boost::system::error_code&)>& callback,
                std::chrono::steady_clock::duration wait = default_wait);

// True for the errors of a socket call that mean the machine lacks room, not
// that the host, the address or the route to it is wrong.
bool lacks_resources(const boost::system::error_code& ec) noexcept;

// True for the errors of a send on a connected socket that mean the machine
// lacks room: those of lacks_resources, and EINVAL, which older kernels give
// when the neighbour table has no room for the address. (The route was
// looked up by the connect: there EINVAL is a blackhole route's refusal.)
bool send_lacks_resources(const boost::system::error_code& ec) noexcept;

} // namespace utils::icmp
