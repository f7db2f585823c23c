#pragma once

#include "utils/network/neighbour_pacer.hpp"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace utils::icmp {

// Tries of one address whose request cannot go out for lack of resources.
inline constexpr int paced_tries = 3;
// The pause before the next try, times the tries made.
inline constexpr std::chrono::milliseconds shortage_pause{50};

// The ping of a scan: waits for a permit of `pacer` (a new address may need a
// new neighbour entry), then pings as async_ping does and holds the permit
// until the echo is over. A request that cannot go out for lack of resources
// says nothing of the host: it is tried again after a pause, up to
// `paced_tries` times in all, and only then counted as not answering, with an
// error line. `cancelled` ends a wait for a permit (the result is then false
// and nothing is sent). Calls `callback` exactly once, later, on a thread of
// the event loop.
void async_paced_ping(boost::asio::io_context& io_context,
                      const std::shared_ptr<network::neighbour_pacer>& pacer,
                      const std::string& address, std::function<bool()> cancelled,
                      std::function<void(bool)> callback);

} // namespace utils::icmp
