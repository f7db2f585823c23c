/*
 * Builds TLS contexts pinned to TLS 1.2 by setting the OpenSSL minimum and maximum protocol
 * versions to the same value, and opens TCP acceptors that reuse the address and listen with a
 * large backlog.
 */
#include "sockets.hpp"

#include <openssl/ssl.h>

#include <stdexcept>

namespace fleet {

boost::asio::ssl::context tls_1_2_context(boost::asio::ssl::context::method method) {
    boost::asio::ssl::context context(method);
    SSL_CTX* native = context.native_handle();
    // Both bounds are checked, so a context that cannot be pinned throws instead of being returned
    // with a wider version range.
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(native, TLS1_2_VERSION) != 1) {
        throw std::runtime_error("cannot limit a TLS context to TLS 1.2");
    }
    SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
    return context;
}

void listen_on(boost::asio::ip::tcp::acceptor& acceptor,
               const boost::asio::ip::tcp::endpoint& endpoint) {
    acceptor.open(endpoint.protocol());
    acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    // The namespace's somaxconn caps it; the driver raises that.
    acceptor.listen(65535);
}

} // namespace fleet
