/*
 * Runs fake-peer listeners on the loop owned by `loop_`. `listen` binds each listener before
 * `start`. `start` arms one pending accept per listener and then launches a single loop thread.
 * Each accept re-arms itself, either right after handing its socket on or after a 10 ms retry
 * timer when it failed. `stop` posts the closing of acceptors and timers, plus the caller's
 * shutdown step, onto the loop and then drains it, so `stopping_` is written and read on the loop
 * thread only.
 */
#include "fakes/server_thread.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>

namespace fakes {

server_thread::~server_thread() {
    stop();
}

std::uint16_t server_thread::listen(const std::string& address, std::uint16_t port,
                                    accept_handler on_accept, const configure_handler& configure) {
    namespace asio = boost::asio;
    const asio::ip::tcp::endpoint endpoint{asio::ip::make_address(address), port};
    // Held by `unique_ptr` so its address stays fixed as `listeners_` grows; the accept and retry
    // handlers capture `&listener`.
    auto listener = std::make_unique<listener_t>(
        listener_t{asio::ip::tcp::acceptor{io()}, std::move(on_accept), asio::steady_timer{io()}});
    listener->acceptor.open(endpoint.protocol());
    listener->acceptor.set_option(asio::socket_base::reuse_address(true));
    if (configure) {
        configure(listener->acceptor);
    }
    listener->acceptor.bind(endpoint);
    listener->acceptor.listen();
    // With port 0 the kernel picks the port, so the bound one is read back for the test to connect
    // to.
    const auto bound = listener->acceptor.local_endpoint().port();
    listeners_.push_back(std::move(listener));
    return bound;
}

void server_thread::start() {
    for (auto& listener : listeners_) {
        accept(*listener);
    }
    loop_.start(1);
}

void server_thread::accept(listener_t& listener) {
    listener.acceptor.async_accept([this, &listener](const boost::system::error_code& ec,
                                                     boost::asio::ip::tcp::socket socket) {
        // Closing the acceptor in `stop` completes the pending accept with an error; this check
        // comes first so that error is not retried.
        if (stopping_ || !listener.acceptor.is_open()) {
            return;
        }
        if (ec) {
            listener.retry.expires_after(std::chrono::milliseconds{10});
            listener.retry.async_wait([this, &listener](const boost::system::error_code& wait_ec) {
                if (!wait_ec && !stopping_) {
                    accept(listener);
                }
            });
            return;
        }
        // The next accept is armed only after `on_accept` returns, so one listener's connections
        // are handed over one at a time.
        listener.on_accept(std::move(socket));
        accept(listener);
    });
}

void server_thread::stop(const std::function<void()>& shutdown) {
    std::call_once(stop_once_, [this, &shutdown] {
        // Posted so the closing and the `stopping_` flag happen on the loop thread, where the
        // accept handlers read them.
        boost::asio::post(io(), [this, shutdown] {
            stopping_ = true;
            boost::system::error_code ignored;
            for (auto& listener : listeners_) {
                listener->acceptor.close(ignored);
                listener->retry.cancel();
            }
            if (shutdown) {
                shutdown();
            }
        });
        // Once the connections are closed, nothing is left to run.
        loop_.drain();
    });
}

} // namespace fakes
