#include "brvmws/wss/tls_stream.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/system/system_error.hpp>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace brvmws {

namespace {

using socket_state_t = tls_session::socket_state_t;

socket_state_t& state_of(BIO* bio) {
    return *static_cast<socket_state_t*>(BIO_get_data(bio));
}

bool would_block(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

// The socket BIO of this stream: send() without SIGPIPE (a peer that went
// away must not end the service), and the transport's end and errors kept
// for the error mapping.
int bio_write(BIO* bio, const char* data, int size) {
    BIO_clear_retry_flags(bio);
    auto& socket = state_of(bio);
    const ssize_t sent =
        ::send(socket.descriptor, data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
    if (sent >= 0) {
        return static_cast<int>(sent);
    }
    if (would_block(errno)) {
        BIO_set_retry_write(bio);
    } else {
        socket.error = errno;
    }
    return -1;
}

int bio_read(BIO* bio, char* data, int size) {
    BIO_clear_retry_flags(bio);
    auto& socket = state_of(bio);
    const ssize_t got = ::recv(socket.descriptor, data, static_cast<std::size_t>(size), 0);
    if (got > 0) {
        return static_cast<int>(got);
    }
    if (got == 0) {
        socket.eof = true;
        return 0;
    }
    if (would_block(errno)) {
        BIO_set_retry_read(bio);
    } else {
        socket.error = errno;
    }
    return -1;
}

long bio_ctrl(BIO*, int command, long, void*) {
    // Nothing is buffered here: a flush has nothing to do.
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int bio_create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

BIO_METHOD* make_bio_method() {
    BIO_METHOD* method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "oremind socket");
    if (method == nullptr || BIO_meth_set_write(method, bio_write) != 1 ||
        BIO_meth_set_read(method, bio_read) != 1 || BIO_meth_set_ctrl(method, bio_ctrl) != 1 ||
        BIO_meth_set_create(method, bio_create) != 1) {
        return nullptr;
    }
    return method;
}

// One method for every connection, made on first use and never changed.
BIO_METHOD* bio_method() {
    static BIO_METHOD* const method = make_bio_method();
    return method;
}

[[noreturn]] void throw_ssl_error() {
    throw boost::system::system_error(boost::system::error_code(
        static_cast<int>(::ERR_get_error()), boost::asio::error::get_ssl_category()));
}

} // namespace

tls_session::tls_session(boost::asio::ssl::context& context)
    : ssl_(::SSL_new(context.native_handle())) {
    if (ssl_ == nullptr) {
        throw_ssl_error();
    }
    ::SSL_set_connect_state(ssl_);
    // Record buffers only while a record is in them; a whole write at once;
    // a retried write may come from the same data at another address.
    ::SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // One read takes what has arrived, not a record header and then its body.
    ::SSL_set_read_ahead(ssl_, 1);
}

tls_session::~tls_session() {
    ::SSL_free(ssl_);
}

void tls_session::attach(int descriptor) {
    BIO_METHOD* method = bio_method();
    BIO* bio = method == nullptr ? nullptr : ::BIO_new(method);
    if (bio == nullptr) {
        // Without a BIO every step fails: the handshake reports it.
        return;
    }
    socket_.descriptor = descriptor;
    BIO_set_data(bio, &socket_);
    ::SSL_set_bio(ssl_, bio, bio);
}

bool tls_session::check_host(const std::string& host) {
    // An address is matched against the certificate's IP addresses, a name
    // against its DNS names, with OpenSSL's default rules.
    boost::system::error_code not_an_address;
    boost::asio::ip::make_address(host, not_an_address);
    X509_VERIFY_PARAM* param = ::SSL_get0_param(ssl_);
    if (!not_an_address) {
        return ::X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
    }
    return ::SSL_set1_host(ssl_, host.c_str()) == 1;
}

tls_want tls_session::handshake(boost::system::error_code& ec) {
    if (!attached() || ::SSL_get_rbio(ssl_) == nullptr) {
        ec = boost::asio::error::not_connected;
        return tls_want::nothing;
    }
    ::ERR_clear_error();
    return outcome(::SSL_do_handshake(ssl_), ec);
}

tls_want tls_session::read(void* data, std::size_t size, std::size_t& transferred,
                           boost::system::error_code& ec) {
    ::ERR_clear_error();
    const int result =
        ::SSL_read(ssl_, data, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
    if (result > 0) {
        transferred = static_cast<std::size_t>(result);
        ec = {};
        return tls_want::nothing;
    }
    return outcome(result, ec);
}

tls_want tls_session::write(const void* data, std::size_t size, std::size_t& transferred,
                            boost::system::error_code& ec) {
    ::ERR_clear_error();
    const int result =
        ::SSL_write(ssl_, data, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
    if (result > 0) {
        transferred = static_cast<std::size_t>(result);
        ec = {};
        return tls_want::nothing;
    }
    return outcome(result, ec);
}

tls_want tls_session::shutdown(boost::system::error_code& ec) {
    ::ERR_clear_error();
    int result = ::SSL_shutdown(ssl_);
    if (result == 0) {
        // Our close_notify is out; now wait for the peer's.
        result = ::SSL_shutdown(ssl_);
    }
    if (result == 1) {
        ec = {};
        return tls_want::nothing;
    }
    return outcome(result, ec);
}

tls_want tls_session::outcome(int result, boost::system::error_code& ec) {
    const int error = ::SSL_get_error(ssl_, result);
    const auto library_error = static_cast<int>(::ERR_get_error());
    switch (error) {
    case SSL_ERROR_NONE:
        ec = {};
        return tls_want::nothing;
    case SSL_ERROR_WANT_READ:
        ec = {};
        return tls_want::read;
    case SSL_ERROR_WANT_WRITE:
        ec = {};
        return tls_want::write;
    case SSL_ERROR_ZERO_RETURN:
        // The peer's close_notify.
        ec = boost::asio::error::eof;
        return tls_want::nothing;
    case SSL_ERROR_SSL:
        ec = boost::system::error_code(library_error, boost::asio::error::get_ssl_category());
        return tls_want::nothing;
    case SSL_ERROR_SYSCALL:
        if (library_error != 0) {
            ec = boost::system::error_code(library_error, boost::asio::error::get_ssl_category());
        } else if (socket_.error != 0) {
            ec = boost::system::error_code(socket_.error, boost::system::system_category());
        } else if (socket_.eof) {
            // The transport ended: cleanly only after the peer's close_notify.
            ec = (::SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0
                     ? boost::system::error_code(boost::asio::error::eof)
                     : boost::system::error_code(boost::asio::ssl::error::stream_truncated);
        } else {
            ec = boost::asio::ssl::error::unspecified_system_error;
        }
        return tls_want::nothing;
    default:
        ec = boost::asio::ssl::error::unexpected_result;
        return tls_want::nothing;
    }
}

} // namespace brvmws
