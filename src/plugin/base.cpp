#include "plugin/base.hpp"

#include "om_error.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

namespace plugin {

base::base(boost::asio::io_context& io_context, std::chrono::steady_clock::duration poll_interval)
    : io_context_(io_context)
    , strand_(io_context)
    , poll_timer_(io_context)
    , poll_interval_(poll_interval) {}

void base::configure(endpoint_t endpoint, credentials_t credentials) {
    host_ = std::move(endpoint.host);
    port_ = endpoint.port;
    username_ = std::move(credentials.username);
    password_ = std::move(credentials.password);
}

void base::start() {
    poll();
}

void base::stop() {
    boost::asio::post(strand_, [self = shared_from_this()] {
        self->stopped_ = true;
        self->poll_timer_.cancel();
    });
}

void base::set_username(const std::string&, const operation_completion& done) {
    done(om::make_error_code(om::errc::not_implemented));
}

void base::set_worker(const std::string&, const operation_completion& done) {
    done(om::make_error_code(om::errc::not_implemented));
}

void base::poll() {
    auto self = shared_from_this();
    retrieve_data([self](const boost::system::error_code& ec) {
        // The poll's last step may complete on any thread; the loop's state
        // lives on the strand.
        self->strand_.dispatch([self, ec] { self->on_poll_done(ec); });
    });
}

void base::poll_step(request_function send, std::function<bool(const std::string&)> decode,
                     const completion& step_done) {
    auto self = shared_from_this();
    boost::asio::dispatch(strand_, [self, send = std::move(send), decode = std::move(decode),
                                    step_done] {
        if (self->stopped()) {
            // A stopped plugin sends nothing more; the poll ends here.
            step_done(boost::asio::error::operation_aborted);
            return;
        }
        send([self, decode, step_done](std::string&& reply, const boost::system::error_code& ec) {
            // The clients call back on their own strands; the decoded members
            // live on the plugin's.
            boost::asio::dispatch(self->strand_, [decode, step_done, reply = std::move(reply), ec] {
                if (ec) {
                    step_done(ec);
                    return;
                }
                step_done(decode(reply) ? om::make_error_code(om::errc::success)
                                        : om::make_error_code(om::errc::plugin_request_response));
            });
        });
    });
}

void base::on_poll_done(const boost::system::error_code& ec) {
    if (stopped_) {
        return;
    }
    // Re-arm first: the interval runs from the end of this poll, whatever its
    // result, so a failing miner is tried again too.
    poll_timer_.expires_after(poll_interval_);
    poll_timer_.async_wait(
        strand_.wrap([self = shared_from_this()](const boost::system::error_code& wait_ec) {
            if (wait_ec || self->stopped_) {
                return;
            }
            self->poll();
        }));
    if (ec) {
        error_handler(ec);
    } else {
        publish_status();
    }
}

} // namespace plugin
