#pragma once

#include "support/io_threads.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace fakes {

// The event loop of a fake peer on a thread of its own, with the listeners
// whose connections it serves. Accepting goes on until `stop`; a failed
// accept (out of descriptors, say) is tried again a little later.
class server_thread {
public:
    using accept_handler = std::function<void(boost::asio::ip::tcp::socket)>;
    using configure_handler = std::function<void(boost::asio::ip::tcp::acceptor&)>;

    server_thread() = default;
    ~server_thread();

    server_thread(const server_thread&) = delete;
    server_thread& operator=(const server_thread&) = delete;

    boost::asio::io_context& io() noexcept { return loop_.io(); }

    // Before `start`: binds `address`:`port` (0 takes an ephemeral port) and
    // listens; `configure` may set socket options before the bind. Returns
    // the bound port. Throws `boost::system::system_error`.
    std::uint16_t listen(const std::string& address, std::uint16_t port, accept_handler on_accept,
                         const configure_handler& configure = {});
    void start();
    // Closes the listeners, then runs `shutdown` on the loop (to close the
    // connections, whose handlers then end), and joins the thread.
    // Idempotent; the destructor stops without a shutdown step.
    void stop(const std::function<void()>& shutdown = {});

    // Loop thread only: whether `stop` has begun.
    bool stopping() const noexcept { return stopping_; }

private:
    struct listener_t {
        boost::asio::ip::tcp::acceptor acceptor;
        accept_handler on_accept;
        boost::asio::steady_timer retry;
    };

    void accept(listener_t& listener);

    test_support::io_threads loop_;
    std::vector<std::unique_ptr<listener_t>> listeners_;
    std::once_flag stop_once_;
    bool stopping_ = false;
};

} // namespace fakes
