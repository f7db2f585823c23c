#pragma once

#include <type_traits>
#include <utility>

namespace utils {

// A completion handler marked as the continuation of the handler that starts
// its operation. An operation that completes at once (a send that the socket
// takes in full) then queues its handler on the worker that is running
// already, instead of waking an idle one for a few microseconds of work.
// Nothing else changes: the handler still never runs inside the initiating
// call, and on the same executor.
template <typename Handler> class continuation_handler {
public:
    explicit continuation_handler(Handler handler)
        : handler_(std::move(handler)) {}

    template <typename... Args> void operator()(Args&&... args) {
        handler_(std::forward<Args>(args)...);
    }

    friend bool asio_handler_is_continuation(continuation_handler*) { return true; }

private:
    Handler handler_;
};

template <typename Handler> auto continuation(Handler&& handler) {
    return continuation_handler<std::decay_t<Handler>>(std::forward<Handler>(handler));
}

} // namespace utils
