#pragma once

#include "plugin/base.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace test_support {

// Answers a plugin's requests from a table instead of the network: hand
// `transport()` to `plugin::base::set_transport`. Each reply comes on the
// event loop, never inside the call, as a request client's does; a request
// not in the table fails as a closed port does (connection refused).
class reply_table {
public:
    explicit reply_table(boost::asio::io_context& io)
        : state_(std::make_shared<state_t>(io)) {}

    // The reply text (the body, for HTTP) to `request`, and the Set-Cookie
    // value an HTTP reply carries.
    void set(const plugin::request_t& request, std::string reply, std::string cookie = {}) {
        const std::lock_guard lock(state_->mutex);
        state_->answers.insert_or_assign(request,
                                         answer_t{std::move(cookie), std::move(reply), {}});
    }
    // `request` fails with `error`.
    void fail(const plugin::request_t& request, boost::system::error_code error) {
        const std::lock_guard lock(state_->mutex);
        state_->answers.insert_or_assign(request, answer_t{{}, {}, error});
    }

    plugin::base::transport_function transport() const {
        return [state = state_](const plugin::request_t& request,
                                const plugin::base::transport_handler& handler) {
            answer_t answer{{}, {}, boost::asio::error::connection_refused};
            {
                const std::lock_guard lock(state->mutex);
                state->seen.push_back(request);
                if (const auto found = state->answers.find(request);
                    found != state->answers.end()) {
                    answer = found->second;
                }
            }
            boost::asio::post(state->io, [handler, answer = std::move(answer)]() mutable {
                handler(std::move(answer.cookie), std::move(answer.reply), answer.error);
            });
        };
    }

    // The requests the plugin sent, in order.
    std::vector<plugin::request_t> requests() const {
        const std::lock_guard lock(state_->mutex);
        return state_->seen;
    }

    // Keys of the table.
    static plugin::request_t tcp(std::uint16_t port, std::string command) {
        return {plugin::request_t::method_t::tcp, port, std::move(command), {}, {}};
    }
    static plugin::request_t get(std::uint16_t port, std::string target) {
        return {plugin::request_t::method_t::http_get, port, std::move(target), {}, {}};
    }
    static plugin::request_t post(std::uint16_t port, std::string target, std::string body,
                                  std::string content_type) {
        return {plugin::request_t::method_t::http_post, port, std::move(target), std::move(body),
                std::move(content_type)};
    }

private:
    struct answer_t {
        std::string cookie;
        std::string reply;
        boost::system::error_code error;
    };
    struct state_t {
        explicit state_t(boost::asio::io_context& context)
            : io(context) {}
        boost::asio::io_context& io;
        std::mutex mutex;
        std::map<plugin::request_t, answer_t> answers;
        std::vector<plugin::request_t> seen;
    };

    std::shared_ptr<state_t> state_;
};

} // namespace test_support
