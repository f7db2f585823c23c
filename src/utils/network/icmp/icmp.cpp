#include "utils/network/icmp/icmp.hpp"

#include "brv/log/logger.hpp"
#include "utils/network/icmp/echo.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/icmp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <span>

namespace utils::icmp {

namespace {

constexpr std::size_t max_datagram = 1024;

using echo_callback = std::function<void(echo_result, const boost::system::error_code&)>;

// One ping. Socket and timer share a strand, so every handler of the call runs
// one at a time: the timer closing the socket cannot meet a receive being
// re-armed. The pending handlers own the operation.
class ping_operation : public std::enable_shared_from_this<ping_operation> {
public:
    // Opens the raw socket; throws when that fails.
    ping_operation(boost::asio::io_context& io_context, const std::string& address,
                   const echo_callback& callback, std::chrono::steady_clock::duration wait,
                   bool quiet_shortage)
        : strand_(boost::asio::make_strand(io_context))
        , socket_(strand_, boost::asio::ip::icmp::v4())
        , timer_(strand_)
        , address_(address)
        , callback_(callback)
        , wait_(wait)
        , quiet_shortage_(quiet_shortage) {
        if (quiet_shortage_) {
            // A raw socket's send that the kernel drops for lack of buffers
            // or of a neighbour entry (ENOBUFS) reports success unless the
            // socket asks for errors: the request would be lost unseen, and
            // the host counted as silent. Errors reported on receive then
            // end the wait like silence, as before.
            const int on = 1;
            if (::setsockopt(socket_.native_handle(), IPPROTO_IP, IP_RECVERR, &on, sizeof(on)) !=
                0) {
                throw boost::system::system_error(
                    boost::system::error_code(errno, boost::system::system_category()),
                    "setsockopt IP_RECVERR");
            }
        }
    }

    void start(const boost::asio::ip::address& peer) {
        peer_ = peer.is_v4() ? peer.to_v4().to_uint() : 0;
        // On a raw socket connect only fixes the peer: the request goes to it
        // and, from then on, only its datagrams are received.
        socket_.async_connect(boost::asio::ip::icmp::endpoint(peer, 0),
                              [self = shared_from_this()](const boost::system::error_code& ec) {
                                  self->on_connect(ec);
                              });
    }

private:
    void on_connect(const boost::system::error_code& ec) {
        if (ec) {
            fail(ec, lacks_resources(ec));
            return;
        }
        socket_.async_send(
            boost::asio::buffer(echo_request),
            [self = shared_from_this()](const boost::system::error_code& ec, std::size_t sent) {
                self->on_send(ec, sent);
            });
    }

    void on_send(const boost::system::error_code& ec, std::size_t sent) {
        if (ec) {
            fail(ec, send_lacks_resources(ec));
            return;
        }
        if (sent == 0) {
            finish(echo_result::silent);
            return;
        }
        // The wait starts once the request is out. Its end only closes the
        // socket; the aborted receive then decides the result.
        timer_.expires_after(wait_);
        timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (!ec) {
                boost::system::error_code ignored;
                self->socket_.close(ignored);
            }
        });
        receive();
    }

    void receive() {
        socket_.async_receive(
            boost::asio::buffer(datagram_),
            [self = shared_from_this()](const boost::system::error_code& ec, std::size_t received) {
                self->on_receive(ec, received);
            });
    }

    void on_receive(const boost::system::error_code& ec, std::size_t received) {
        if (ec || received == 0) {
            finish(echo_result::silent);
            return;
        }
        if (is_echo_reply(std::span<const std::uint8_t>(datagram_.data(), received), peer_)) {
            finish(echo_result::answered);
            return;
        }
        // Not an echo reply from the peer: our own request seen on loopback,
        // an error report, a broken datagram, or a reply to another ping that
        // was queued while the socket was still unconnected. Keep waiting
        // until the timer ends it.
        receive();
    }

    // A failed connect or send: a shortage is told apart when asked to, any
    // other failure is logged.
    void fail(const boost::system::error_code& ec, bool shortage) {
        if (quiet_shortage_ && shortage) {
            finish(echo_result::no_resources, ec);
            return;
        }
        BRV_LOG_ERROR(brv::log::outside(address_)
                      << " ec '" << ec << "', '" << ec.message() << "'");
        finish(echo_result::silent);
    }

    void finish(echo_result result, const boost::system::error_code& shortage = {}) {
        timer_.cancel();
        callback_(result, shortage);
    }

    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    boost::asio::ip::icmp::socket socket_;
    boost::asio::steady_timer timer_;
    std::array<std::uint8_t, max_datagram> datagram_{};
    std::uint32_t peer_ = 0; // host byte order
    const std::string address_;
    const echo_callback callback_;
    const std::chrono::steady_clock::duration wait_;
    const bool quiet_shortage_;
};

void start_echo(boost::asio::io_context& io_context, const std::string& address,
                const echo_callback& callback, std::chrono::steady_clock::duration wait,
                bool quiet_shortage) {
    try {
        auto operation =
            std::make_shared<ping_operation>(io_context, address, callback, wait, quiet_shortage);
        operation->start(boost::asio::ip::make_address(address));
    } catch (const std::exception& e) {
        const auto* system = dynamic_cast<const boost::system::system_error*>(&e);
        if (quiet_shortage && system != nullptr && lacks_resources(system->code())) {
            boost::asio::post(io_context, [callback, ec = system->code()] {
                callback(echo_result::no_resources, ec);
            });
            return;
        }
        BRV_LOG_ERROR("ICMP error: " << e.what() << ", address: '" << brv::log::outside(address)
                                     << "', length: " << address.length());
        // Posted, never called from here: callers may hold a lock the callback takes.
        boost::asio::post(io_context, [callback] { callback(echo_result::silent, {}); });
    }
}

} // namespace

void async_ping(boost::asio::io_context& io_context, const std::string& address,
                const std::function<void(bool)>& callback,
                std::chrono::steady_clock::duration wait) {
    start_echo(
        io_context, address,
        [callback](echo_result result, const boost::system::error_code&) {
            callback(result == echo_result::answered);
        },
        wait, false);
}

void async_echo(boost::asio::io_context& io_context, const std::string& address,
                const echo_callback& callback, std::chrono::steady_clock::duration wait) {
    start_echo(io_context, address, callback, wait, true);
}

bool lacks_resources(const boost::system::error_code& ec) noexcept {
    if (ec.category() != boost::system::system_category()) {
        return false;
    }
    switch (ec.value()) {
    case ENOBUFS:
    case ENOMEM:
    case EAGAIN:
    case EMFILE:
    case ENFILE:
        return true;
    default:
        return false;
    }
}

bool send_lacks_resources(const boost::system::error_code& ec) noexcept {
    // What a send gets when the neighbour table has no room for the address:
    // ENOBUFS on recent kernels, EINVAL on older ones.
    return lacks_resources(ec) ||
           (ec.category() == boost::system::system_category() && ec.value() == EINVAL);
}

} // namespace utils::icmp
