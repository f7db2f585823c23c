/*
 * Opens the web server's listening socket and runs its accept loop on the registry's event loop.
 * open_listener builds a listener and opens it, throwing at the first step that fails;
 * start_accept then arms one accept, and each completion arms the next. Every accepted socket
 * becomes an http_connection that shares the listener's scan gate and neighbour pacer, so all
 * clients go through the same two. Failures of one incoming connection re-arm at once, other
 * failures wait out the back-off timer, and a closed acceptor ends the loop.
 */
#include "web/listener.hpp"

#include "brv/log/logger.hpp"
#include "utils/network/neighbour_pacer.hpp"
#include "web/http_connection.hpp"
#include "web/scan_gate.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <memory>
#include <utility>

namespace web {

namespace {

using boost::asio::ip::tcp;

// Failures of one incoming connection, not of the listening socket: the
// next accept can follow at once (see accept(2) on Linux).
bool per_connection(const boost::system::error_code& ec) {
    namespace error = boost::asio::error;
    // Each listed code is compared against the accept error in turn; EPROTO, EHOSTDOWN and ENONET
    // are matched as raw errno values in the system category. Any code not listed here, EMFILE for
    // one, counts as a failure of the listening socket.
    return ec == error::connection_aborted || ec == error::connection_reset ||
           ec == error::interrupted || ec == error::would_block || ec == error::try_again ||
           ec == error::network_down || ec == error::network_unreachable ||
           ec == error::host_unreachable || ec == error::no_protocol_option ||
           ec == error::operation_not_supported || ec == error::no_permission ||
           ec == boost::system::error_code(EPROTO, boost::system::system_category()) ||
           ec == boost::system::error_code(EHOSTDOWN, boost::system::system_category()) ||
           ec == boost::system::error_code(ENONET, boost::system::system_category());
}

// Turns each failed step of open into the boost::system::system_error that open_listener promises,
// with the step's name as its text.
void throw_on(const boost::system::error_code& ec, const char* what) {
    if (ec) {
        throw boost::system::system_error(ec, what);
    }
}

} // namespace

// The listening socket and the timer of its back-off. Once accepting, owned
// by whichever of its operations is pending: there is always exactly one.
class listener : public std::enable_shared_from_this<listener> {
public:
    listener(service_provider<service_type>& registry, boost::asio::io_context& io_context,
             const listener_settings_t& settings)
        : registry_(registry)
        , io_context_(io_context)
        , acceptor_(io_context)
        , timer_(io_context)
        , settings_(settings)
        , scans_(std::make_shared<scan_gate>(io_context))
        , pacer_(std::make_shared<utils::network::neighbour_pacer>(io_context)) {}

    // The order follows the socket calls: the option needs an open socket, and address reuse is
    // set before bind so that bind is affected by it. The bound endpoint is read back last, so
    // port 0 reports the port the system chose.
    void open(const std::string& address, std::uint16_t port) {
        boost::system::error_code ec;
        const auto ip = boost::asio::ip::make_address(address, ec);
        throw_on(ec, "make_address");
        const tcp::endpoint endpoint(ip, port);
        acceptor_.open(endpoint.protocol(), ec);
        throw_on(ec, "open");
        acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
        throw_on(ec, "set_option");
        acceptor_.bind(endpoint, ec);
        throw_on(ec, "bind");
        acceptor_.listen(tcp::socket::max_listen_connections, ec);
        throw_on(ec, "listen");
        bound_ = acceptor_.local_endpoint(ec);
        throw_on(ec, "local_endpoint");
    }

    const tcp::endpoint& bound() const noexcept { return bound_; }

    // http_connection requires its socket's executor to be a strand, so the socket is made with
    // one here.
    void arm() {
        // Each connection gets a strand of its own.
        acceptor_.async_accept(
            boost::asio::make_strand(io_context_),
            [self = shared_from_this()](const boost::system::error_code& ec, tcp::socket socket) {
                self->on_accept(ec, std::move(socket));
            });
    }

private:
    void on_accept(const boost::system::error_code& ec, tcp::socket socket) {
        if (!ec) {
            try {
                // A connection that fails to start is logged and dropped. Either way the next
                // accept is armed, so one failing client does not stop the loop.
                std::make_shared<http_connection>(registry_, std::move(socket),
                                                  settings_.request_deadline, settings_.idle_limit,
                                                  scans_, pacer_)
                    ->run();
            } catch (const std::exception& e) {
                BRV_LOG_ERROR("Exception received: " << e.what());
            }
            arm();
            return;
        }
        // Once the acceptor is closed, its pending accept completes with an error; returning
        // without re-arming lets this handler's reference go.
        if (!acceptor_.is_open()) {
            return;
        }
        if (per_connection(ec)) {
            arm();
            return;
        }
        // Out of descriptors (EMFILE, ENFILE), buffers or memory: accepting
        // again at once would fail at once, over and over. Wait a little.
        timer_.expires_after(settings_.accept_back_off);
        timer_.async_wait(
            [self = shared_from_this()](const boost::system::error_code&) { self->arm(); });
    }

    service_provider<service_type>& registry_;
    boost::asio::io_context& io_context_;
    tcp::acceptor acceptor_;
    tcp::endpoint bound_;
    boost::asio::steady_timer timer_;
    // A copy, so the caller's settings need not outlive the listener.
    const listener_settings_t settings_;
    // Shared by the connections of this server: one scan at a time, and the
    // pace of their new neighbour entries.
    const std::shared_ptr<scan_gate> scans_;
    const std::shared_ptr<utils::network::neighbour_pacer> pacer_;
};

std::shared_ptr<listener> open_listener(service_provider<service_type>& registry,
                                        const std::string& address, std::uint16_t port,
                                        const listener_settings_t& settings) {
    auto& io_context = registry.get<boost::asio::io_context&>(service_type::io_context);
    auto server = std::make_shared<listener>(registry, io_context, settings);
    server->open(address, port);
    return server;
}

tcp::endpoint bound_endpoint(const listener& server) {
    return server.bound();
}

void start_accept(const std::shared_ptr<listener>& server) {
    server->arm();
}

// Only the endpoint is returned; the pending accept alone holds the listener.
tcp::endpoint start_accept(service_provider<service_type>& registry, const std::string& address,
                           std::uint16_t port, const listener_settings_t& settings) {
    auto server = open_listener(registry, address, port, settings);
    start_accept(server);
    return bound_endpoint(*server);
}

} // namespace web
