/*
 * Common machinery of a miner plugin: a periodic poll loop, requests sent over TCP or HTTP, and
 * poll steps whose refused replies can trigger a renewal and a resend. The loop's state lives on
 * the plugin's strand: stopped_, the poll timer and each step's reply handling are reached through
 * dispatch or post to strand_. Host, port and credentials sit behind settings_mutex_ because
 * configure may come from any thread. Each poll's completion re-arms the timer on the strand, so
 * the polls of one loop never overlap; stop cancels the timer and makes any step still queued end
 * with operation_aborted.
 */
#include "plugin/base.hpp"

#include "brv/log/logger.hpp"
#include "om_error.hpp"
#include "plugin/plugins/common/http_request_response.hpp"
#include "plugin/plugins/common/tcp_write_response.hpp"
#include "utils/open_file_budget.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

namespace plugin {

// The strand shares the pool's io_context, so its handlers run on pool threads but never two at
// once.
base::base(boost::asio::io_context& io_context, std::chrono::steady_clock::duration poll_interval,
           std::chrono::steady_clock::duration request_deadline)
    : io_context_(io_context)
    , strand_(boost::asio::make_strand(io_context))
    , request_deadline_(request_deadline)
    , poll_timer_(io_context)
    , poll_interval_(poll_interval) {}

// send_with_cookie copies host and credentials under this same lock, so a request gets them all
// from one configure call.
void base::configure(endpoint_t endpoint, credentials_t credentials) {
    const std::lock_guard lock(settings_mutex_);
    host_ = std::move(endpoint.host);
    port_ = endpoint.port;
    username_ = std::move(credentials.username);
    password_ = std::move(credentials.password);
}

std::string base::host() const {
    const std::lock_guard lock(settings_mutex_);
    return host_;
}

std::uint16_t base::port() const {
    const std::lock_guard lock(settings_mutex_);
    return port_;
}

credentials_t base::credentials() const {
    const std::lock_guard lock(settings_mutex_);
    return {username_, password_};
}

// The first poll runs at once on the caller's thread; each later one is started by the timer armed
// in on_poll_done.
void base::start() {
    poll();
}

void base::stop() {
    // Posted so the flag and the timer are touched only on the strand; a poll already in flight
    // still finishes, and its on_poll_done sees stopped_ and does not re-arm.
    boost::asio::post(strand_, [self = shared_from_this()] {
        self->stopped_ = true;
        self->poll_timer_.cancel();
    });
}

// Default for plugins that cannot change this: it fails with not_implemented and sends nothing.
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
        boost::asio::dispatch(self->strand_, [self, ec] { self->on_poll_done(ec); });
    });
}

// The port is read when the request is built, not when it is sent.
request_t base::tcp_command(std::string command) const {
    return {request_t::method_t::tcp, port(), std::move(command), {}, {}};
}

request_t base::http_get(std::uint16_t port, std::string target) {
    return {request_t::method_t::http_get, port, std::move(target), {}, {}};
}

request_t base::http_post(std::uint16_t port, std::string target, std::string body,
                          std::string content_type) {
    return {request_t::method_t::http_post, port, std::move(target), std::move(body),
            std::move(content_type)};
}

// The clients keep themselves alive through their own pending operations
// until they have called back. The handler handed to a client must not hold
// that client: the client keeps its handler until it calls it, so a request
// still pending when the event loop is torn down would keep itself alive for
// good.
void base::send_with_cookie(const request_t& request, const transport_handler& handler) {
    // With transport_ set, the request and handler go to it unchanged; no client is made and no
    // settings are read.
    if (transport_) {
        transport_(request, handler);
        return;
    }
    std::string host;
    std::string username;
    std::string password;
    {
        const std::lock_guard lock(settings_mutex_);
        host = host_;
        username = username_;
        password = password_;
    }
    switch (request.method) {
    case request_t::method_t::tcp:
        // The TCP reply has only a text, so the handler's first string is left empty.
        std::make_shared<common::tcp::request_response_client>(
            io_context_, host, request.port, request_deadline_, utils::reserved_descriptors)
            ->write(request.text,
                    [handler](std::string&& reply, const boost::system::error_code& ec) {
                        handler({}, std::move(reply), ec);
                    });
        return;
    case request_t::method_t::http_get:
        std::make_shared<common::http::request_response_client>(
            io_context_, host, request.port, username, password, request_deadline_,
            utils::reserved_descriptors)
            ->get(request.text, handler);
        return;
    case request_t::method_t::http_post:
        std::make_shared<common::http::request_response_client>(
            io_context_, host, request.port, username, password, request_deadline_,
            utils::reserved_descriptors)
            ->post(request.text, request.body, request.content_type, handler);
        return;
    }
}

// Drops the transport's first string and passes on only the reply text and the error.
void base::send(const request_t& request, const reply_handler& handler) {
    send_with_cookie(
        request, [handler](std::string&&, std::string&& reply,
                           const boost::system::error_code& ec) { handler(std::move(reply), ec); });
}

// The function holds the plugin and its own copy of the request, so a step can send the same text
// again on a later attempt.
base::request_function base::request(request_t request) {
    auto self = shared_from_this();
    return [self, request = std::move(request)](const reply_handler& handler) {
        self->send(request, handler);
    };
}

// Steps run one after another on the io_context; the completion captures the sequencer, so it
// lives at least until the poll ends.
void base::run_poll(std::vector<utils::async_step> steps, const completion& done) {
    BRV_LOG_INFO("Retrieving data from " << metadata().type << " " << host() << ":" << port());

    auto sequencer = std::make_shared<utils::async_sequencer>(io_context_);
    for (auto& step : steps) {
        sequencer->add(std::move(step));
    }
    auto self = shared_from_this();
    sequencer->run([self, sequencer, done](const boost::system::error_code& ec) {
        if (ec && ec != boost::asio::error::operation_aborted) {
            self->log_failed_poll(ec);
        } else if (ec) {
            // Either the deadline of a request or our own stop: only the
            // former is worth a line.
            boost::asio::dispatch(self->strand_, [self, ec] {
                if (!self->stopped()) {
                    self->log_failed_poll(ec);
                }
            });
        }
        // done runs at once, while the log line for an aborted poll is only queued on the strand
        // and may appear later.
        done(ec);
    });
}

void base::log_failed_poll(const boost::system::error_code& ec) const {
    BRV_LOG_ERROR("Data retrieval from " << metadata().type << " " << host() << ":" << port()
                                         << " '" << ec.message() << "'");
}

// The decoder's result maps only to accepted or unusable, never to refused, so a reply is judged
// once and renew is never called.
void base::poll_step(request_function send, std::function<bool(const std::string&)> decode,
                     const completion& step_done) {
    renewing_step(
        std::move(send),
        [decode = std::move(decode)](const std::string& reply) {
            return decode(reply) ? reply_outcome::accepted : reply_outcome::unusable;
        },
        renewal_t{}, 0, step_done);
}

// step_t is shared because the same object passes through send, reply, renew and the next send,
// and its attempt counter must last between them.
void base::renewing_step(request_function send, judge_function judge, renewal_t renewal,
                         std::uint8_t attempt, const completion& step_done) {
    send_step(std::make_shared<step_t>(
        step_t{std::move(send), std::move(judge), std::move(renewal), step_done, attempt}));
}

void base::send_step(std::shared_ptr<step_t> step) {
    auto self = shared_from_this();
    boost::asio::dispatch(strand_, [self, step = std::move(step)] {
        if (self->stopped()) {
            // A stopped plugin sends nothing more; the poll ends here.
            step->step_done(boost::asio::error::operation_aborted);
            return;
        }
        // max_sends caps this step's sends: with max_sends 2, attempts 0 and 1 send and attempt 2
        // ends here as unusable.
        if (step->attempt >= step->renewal.max_sends) {
            step->step_done(accepted(false));
            return;
        }
        step->send([self, step](std::string&& reply, const boost::system::error_code& ec) {
            // The clients call back on their own strands; the decoded members
            // live on the plugin's.
            boost::asio::dispatch(self->strand_, [self, step, reply = std::move(reply), ec] {
                self->on_step_reply(step, reply, ec);
            });
        });
    });
}

void base::on_step_reply(const std::shared_ptr<step_t>& step, const std::string& reply,
                         const boost::system::error_code& ec) {
    const renewal_t& renewal = step->renewal;
    // An error counts as a refusal only when it equals refusal_error; with an empty refusal_error
    // every error ends the step.
    const bool refused_by_error = ec && renewal.refusal_error && ec == renewal.refusal_error;
    if (ec && !refused_by_error) {
        step->step_done(ec);
        return;
    }
    const reply_outcome outcome = refused_by_error ? reply_outcome::refused : step->judge(reply);
    // Accepted ends the step with success and unusable with plugin_request_response; neither is
    // sent again.
    if (outcome != reply_outcome::refused) {
        step->step_done(accepted(outcome == reply_outcome::accepted));
        return;
    }
    // Checked again because stop may have come while the request was out.
    if (stopped()) {
        step->step_done(boost::asio::error::operation_aborted);
        return;
    }
    // Example: with max_renewals 1, a refusal at attempt 0 renews, one at attempt 1 ends the step.
    // Without a renew function a refusal is final.
    if (step->attempt >= renewal.max_renewals || !renewal.renew) {
        step->step_done(accepted(false));
        return;
    }
    auto self = shared_from_this();
    renewal.renew([self, step](const boost::system::error_code& renew_ec) {
        if (renew_ec) {
            step->step_done(renew_ec);
            return;
        }
        // The same step at its next attempt; only this step's chain touches
        // it, one operation at a time.
        ++step->attempt;
        self->send_step(step);
    });
}

boost::system::error_code base::accepted(bool usable) {
    return usable ? om::make_error_code(om::errc::success)
                  : om::make_error_code(om::errc::plugin_request_response);
}

// The reply is only logged; the result is the transport error alone, so any answer counts as
// success.
void base::execute(const request_t& request, const operation_completion& done) {
    send(request, [done](std::string&& reply, const boost::system::error_code& ec) {
        BRV_LOG_DEBUG(brv::log::outside(reply));
        done(ec);
    });
}

// An empty optional from carried_out counts like false and ends with plugin_request_response.
void base::execute(const request_t& request,
                   std::optional<bool> (*carried_out)(const std::string& reply),
                   const operation_completion& done) {
    send(request, [carried_out, done](std::string&& reply, const boost::system::error_code& ec) {
        BRV_LOG_DEBUG(brv::log::outside(reply));
        if (ec) {
            done(ec);
            return;
        }
        done(accepted(carried_out(reply).value_or(false)));
    });
}

// Only the worker name and the address are filled; the rest of the status keeps its default
// values.
data::mining::status_t base::new_status() const {
    data::mining::status_t status;
    status.worker_name = worker_name_;
    status.ip = host();
    return status;
}

// Runs on the strand, reached through poll's dispatch.
void base::on_poll_done(const boost::system::error_code& ec) {
    if (stopped_) {
        return;
    }
    // Re-arm first: the interval runs from the end of this poll, whatever its
    // result, so a failing miner is tried again too.
    poll_timer_.expires_after(poll_interval_);
    // The handler is bound to the strand, where it reads stopped_; a cancel from stop arrives as
    // an error and ends the loop.
    poll_timer_.async_wait(boost::asio::bind_executor(
        strand_, [self = shared_from_this()](const boost::system::error_code& wait_ec) {
            if (wait_ec || self->stopped_) {
                return;
            }
            self->poll();
        }));
    // Handled after the timer is armed, so a slow handler does not push back the next poll.
    if (ec) {
        error_handler(ec);
    } else {
        publish_status();
    }
}

} // namespace plugin
