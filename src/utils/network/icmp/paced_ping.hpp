#pragma once

#include "utils/network/neighbour_pacer.hpp"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace utils::icmp {

// The pause before a request refused for lack of resources waits for its
// next permit, times the tries made, up to `shortage_pause_max`.
inline constexpr std::chrono::milliseconds shortage_pause{50};
inline constexpr std::chrono::milliseconds shortage_pause_max{500};

// The ping of a scan: waits for a permit of `pacer` (a new address may need a
// new neighbour entry), then pings as async_ping does and holds the permit
// until the echo is over. A request that cannot go out for lack of resources
// says nothing of the host: the pacer is told (it waits longer before its
// next probe), and the address waits for room again after a short pause, as
// often as it takes. Only `cancelled` (checked while it waits) or a pacer
// that has given up end that: the result is then false. A request the route
// refuses (a blackhole route, say) is a failure like any other: no wait mends
// it. Calls `callback` exactly once, later, on a thread of the event loop.
void async_paced_ping(boost::asio::io_context& io_context,
                      const std::shared_ptr<network::neighbour_pacer>& pacer,
                      const std::string& address, std::function<bool()> cancelled,
                      std::function<void(bool)> callback);

} // namespace utils::icmp
