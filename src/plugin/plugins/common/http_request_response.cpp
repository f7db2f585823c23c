#include "plugin/plugins/common/http_request_response.hpp"

#include "om_error.hpp"
#include "platform/linux/open_files.hpp"
#include "plugin/plugins/common/http_digest.hpp"
#include "utils/continuation.hpp"

#include <boost/asio/defer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <string_view>
#include <utility>

namespace common::http {

namespace bhttp = boost::beast::http;

namespace {

// Beast throws `std::length_error` for a longer field value.
constexpr std::size_t max_field_value_size = 65533;

constexpr std::string_view set_cookie_name = "Set-Cookie";

} // namespace

request_response_client::request_response_client(boost::asio::io_context& io, const std::string& ip,
                                                 std::uint16_t port, const std::string& username,
                                                 const std::string& password,
                                                 std::chrono::steady_clock::duration deadline,
                                                 std::uint64_t reserved_descriptors)
    : strand_(boost::asio::make_strand(io))
    , ip_(ip)
    , username_(username)
    , password_(password)
    , deadline_duration_(deadline)
    , reserved_descriptors_(reserved_descriptors)
    , socket_(strand_)
    , deadline_(strand_) {
    const auto address = boost::asio::ip::make_address_v4(ip, address_error_);
    if (address_error_) {
        address_error_ = boost::asio::error::invalid_argument;
    } else {
        endpoint_ = {address, port};
    }
}

void request_response_client::get(const std::string& target, const handler_t& handler) {
    request(target, bhttp::verb::get, std::string{}, "text/plain", handler);
}

void request_response_client::post(const std::string& target, const std::string& body,
                                   const std::string& content_type, const handler_t& handler) {
    request(target, bhttp::verb::post, body, content_type, handler);
}

void request_response_client::request(const std::string& target, bhttp::verb method,
                                      const std::string& body, const std::string& content_type,
                                      const handler_t& handler) {
    const auto expiry = std::chrono::steady_clock::now() + deadline_duration_;
    // Deferred: started by the calling worker once its handler returns, not
    // by a woken one.
    boost::asio::defer(strand_, [self = shared_from_this(), target, method, body, content_type,
                                 handler, expiry]() mutable {
        if (self->started_) {
            // One client carries one exchange; a second one would share the socket.
            if (handler) {
                handler(std::string{}, std::string{}, boost::asio::error::already_started);
            }
            return;
        }
        self->started_ = true;
        self->handler_ = std::move(handler);
        if (self->address_error_) {
            self->finish(std::string{}, std::string{}, self->address_error_);
            return;
        }
        if (const auto ec = self->build(target, method, std::move(body), content_type)) {
            self->finish(std::string{}, std::string{}, ec);
            return;
        }
        self->start(expiry);
    });
}

boost::system::error_code request_response_client::build(const std::string& target,
                                                         bhttp::verb method, std::string body,
                                                         const std::string& content_type) {
    // The user name comes from outside (the web API): with a line end in it,
    // Beast would write a header or a whole request of the sender's choice.
    if (!is_header_safe(username_)) {
        return boost::asio::error::invalid_argument;
    }
    // Everything Beast would throw on fails here instead. The Authorization
    // value only grows by the realm and the nonce, so a name too long for it
    // is refused before anything is sent.
    if (method == bhttp::verb::unknown || (method == bhttp::verb::trace && !body.empty()) ||
        content_type.size() > max_field_value_size ||
        digest_authorization(username_, password_, {}, {}, bhttp::to_string(method), target)
                .size() > max_field_value_size) {
        return boost::asio::error::invalid_argument;
    }

    request_ = request_t{method, target, 11};
    request_.set(bhttp::field::host, ip_);
    request_.set(bhttp::field::user_agent, user_agent);
    request_.set(bhttp::field::content_type, content_type);
    request_.body() = std::move(body);
    // A GET without a body gets no Content-Length, a POST always one.
    request_.prepare_payload();
    return {};
}

void request_response_client::start(std::chrono::steady_clock::time_point expiry) {
    arm_deadline(expiry);
    boost::system::error_code ec;
    socket_.open(endpoint_.protocol(), ec);
    if (!ec && platform::among_last_descriptors(socket_.native_handle(), reserved_descriptors_)) {
        ec = boost::asio::error::no_descriptors;
    }
    if (ec) {
        finish(std::string{}, std::string{}, ec);
        return;
    }
    // Each step continues the one before: a step that completes at once stays
    // on this worker.
    socket_.async_connect(endpoint_, utils::continuation([self = shared_from_this()](
                                                             const boost::system::error_code& ec) {
                              self->on_connect(ec);
                          }));
}

void request_response_client::arm_deadline(std::chrono::steady_clock::time_point expiry) {
    const auto generation = ++deadline_generation_;
    deadline_.expires_at(expiry);
    deadline_.async_wait(
        [self = shared_from_this(), generation](const boost::system::error_code& ec) {
            self->on_deadline(ec, generation);
        });
}

void request_response_client::cancel_deadline() {
    // A wait that already completed is queued with success and still runs;
    // the new generation tells it that it is stale.
    ++deadline_generation_;
    deadline_.cancel();
}

void request_response_client::on_deadline(const boost::system::error_code& ec,
                                          std::uint64_t generation) {
    if (ec || finished_ || generation != deadline_generation_) {
        return;
    }
    expired_ = true;
    // Whatever is pending now ends with "Operation canceled".
    boost::system::error_code ignored;
    socket_.close(ignored);
}

void request_response_client::on_connect(boost::system::error_code ec) {
    if (expired_) {
        ec = boost::asio::error::operation_aborted;
    }
    if (ec) {
        finish(std::string{}, std::string{}, ec);
        return;
    }
    write();
}

void request_response_client::write() {
    bhttp::async_write(
        socket_, request_,
        utils::continuation([self = shared_from_this()](const boost::system::error_code& ec,
                                                        std::size_t) { self->on_write(ec); }));
}

void request_response_client::on_write(boost::system::error_code ec) {
    // After the deadline the socket is closed even if the write got through.
    if (expired_) {
        ec = boost::asio::error::operation_aborted;
    }
    if (ec) {
        finish(std::string{}, std::string{}, ec);
        return;
    }
    read();
}

void request_response_client::read() {
    // A fresh buffer and parser for each response, each with its own limits.
    buffer_.clear();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(header_limit));
    parser_->body_limit(static_cast<std::uint64_t>(body_limit));
    bhttp::async_read(
        socket_, buffer_, *parser_,
        utils::continuation([self = shared_from_this()](const boost::system::error_code& ec,
                                                        std::size_t) { self->on_read(ec); }));
}

void request_response_client::on_read(boost::system::error_code ec) {
    cancel_deadline();
    if (ec && expired_) {
        ec = boost::asio::error::operation_aborted;
    }
    if (ec) {
        finish(std::string{}, std::string{}, ec);
        return;
    }
    if (challenged_) {
        on_second_response();
    } else {
        on_first_response();
    }
}

void request_response_client::on_first_response() {
    const auto& response = parser_->get();
    switch (response.result_int()) {
    case 200:
    case 302:
        succeed();
        return;
    case 401: {
        const auto challenge = response.find(bhttp::field::www_authenticate);
        if (challenge == response.end()) {
            finish(std::string{}, std::string{}, om::make_error_code(om::errc::generic));
            return;
        }
        answer_challenge(std::string{challenge->value()});
        return;
    }
    default:
        finish(std::string{}, std::string{}, om::make_error_code(om::errc::http_unauthorized));
        return;
    }
}

void request_response_client::answer_challenge(const std::string& www_authenticate) {
    if (expired_) {
        // The deadline closed the socket just after the 401 arrived.
        finish(std::string{}, std::string{}, boost::asio::error::operation_aborted);
        return;
    }
    challenged_ = true;
    const auto challenge = parse_challenge(www_authenticate);
    auto authorization =
        digest_authorization(username_, password_, challenge.realm, challenge.nonce,
                             bhttp::to_string(request_.method()), request_.target());
    if (authorization.size() > max_field_value_size) {
        finish(std::string{}, std::string{}, boost::asio::error::invalid_argument);
        return;
    }
    // The same request with Authorization added; `set` appends it, and the
    // payload fields are made again.
    request_.set(bhttp::field::authorization, authorization);
    request_.prepare_payload();
    // The Digest exchange gets a deadline of its own: a miner that answers
    // 401 and then stalls must not hold the caller forever.
    arm_deadline(std::chrono::steady_clock::now() + deadline_duration_);
    write();
}

void request_response_client::on_second_response() {
    if (parser_->get().result_int() == 200) {
        succeed();
        return;
    }
    // No second attempt: 302 and 401 fail here as well.
    finish(std::string{}, std::string{}, om::make_error_code(om::errc::generic));
}

void request_response_client::succeed() {
    auto& response = parser_->get();
    // Only a field named exactly "Set-Cookie" counts, and only the first.
    std::string cookie;
    for (const auto& field : response) {
        if (field.name_string() == set_cookie_name) {
            cookie = std::string{field.value()};
            break;
        }
    }
    auto body = std::move(response.body());
    finish(std::move(cookie), std::move(body), om::make_error_code(om::errc::success));
}

void request_response_client::finish(std::string&& cookie, std::string&& body,
                                     const boost::system::error_code& ec) {
    finished_ = true;
    cancel_deadline();
    boost::system::error_code ignored;
    socket_.close(ignored);
    auto handler = std::move(handler_);
    handler_ = nullptr;
    if (handler) {
        handler(std::move(cookie), std::move(body), ec);
    }
}

} // namespace common::http
