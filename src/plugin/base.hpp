#pragma once

#include "data/mining/status.hpp"
#include "plugin/metadata.hpp"
#include "utils/async_calls.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace plugin {

struct endpoint_t {
    std::string host; // dotted IPv4 address
    std::uint16_t port = 0;
};

struct credentials_t {
    std::string username;
    std::string password;
};

// What every vendor plugin implements, and the polling loop they share: poll
// at once, then again a fixed interval after each poll has finished.
class base : public std::enable_shared_from_this<base> {
public:
    using completion = std::function<void(const boost::system::error_code&)>;
    using operation_completion = std::function<void(boost::system::error_code)>;

    static constexpr std::chrono::seconds default_poll_interval{30};

    explicit base(boost::asio::io_context& io_context,
                  std::chrono::steady_clock::duration poll_interval = default_poll_interval);
    virtual ~base() = default;

    base(const base&) = delete;
    base& operator=(const base&) = delete;

    virtual void configure(endpoint_t endpoint, credentials_t credentials);
    // Runs the first poll at once.
    virtual void start();
    // Ends the loop: no further poll, and a poll in flight neither reports nor
    // re-arms the timer.
    virtual void stop();

    // One identifying request; success means a miner of this kind answers.
    virtual void detect(const completion& done) = 0;
    virtual bool can_reboot() const = 0;
    virtual bool can_set_username() const = 0;
    virtual bool can_set_worker() const = 0;
    virtual bool can_locate() const = 0;
    virtual void reboot(const operation_completion& done) = 0;
    // Not carried out by any plugin: code 11, before returning.
    virtual void set_username(const std::string& username, const operation_completion& done);
    virtual void set_worker(const std::string& worker, const operation_completion& done);
    virtual void locate(bool on, const operation_completion& done) = 0;
    virtual const metadata_t& metadata() const = 0;
    // One poll: the vendor's requests in a fixed order, the replies kept.
    virtual void retrieve_data(const completion& done) = 0;
    // Builds the status record from the last successful poll and hands it on.
    virtual void publish_status() = 0;

    // Set by the device before `start`; called on the plugin's strand.
    std::function<void(data::mining::status_t&&)> status_handler;
    std::function<void(const boost::system::error_code&)> error_handler;

    const std::string& host() const noexcept { return host_; }
    std::uint16_t port() const noexcept { return port_; }

protected:
    // The reply text (the body, for HTTP) and the request's result.
    using reply_handler = std::function<void(std::string&&, const boost::system::error_code&)>;
    // Sends one request and hands its reply to the handler.
    using request_function = std::function<void(const reply_handler&)>;

    void poll();
    void on_poll_done(const boost::system::error_code& ec);

    // One step of a poll: unless the plugin was stopped, `send` the request;
    // its reply goes, on the strand, to `decode`, which keeps what it decoded
    // and tells whether the reply was usable. The step completes with the
    // request's error, code 4 for an unusable reply, or success.
    void poll_step(request_function send, std::function<bool(const std::string&)> decode,
                   const completion& step_done);

    // A poll step for a sequencer whose decoded reply is kept in `member`.
    template <typename plugin_t, typename decoded_t>
    static utils::async_step decoding_step(std::shared_ptr<plugin_t> self, request_function send,
                                           std::optional<decoded_t> (*decode)(const std::string&),
                                           decoded_t plugin_t::*member) {
        return [self, send = std::move(send), decode, member](utils::completion step_done) {
            self->poll_step(
                send,
                [self, decode, member](const std::string& reply) {
                    auto decoded = decode(reply);
                    if (decoded) {
                        (*self).*member = std::move(*decoded);
                    }
                    return decoded.has_value();
                },
                step_done);
        };
    }

    // Only on the strand: whether `stop` has been called. Plugins may end a
    // poll early with it.
    bool stopped() const noexcept { return stopped_; }

    boost::asio::io_context& io_context_;
    boost::asio::io_context::strand strand_;
    std::string host_;
    std::uint16_t port_ = 0;
    std::string username_;
    std::string password_;
    // Never set by any operation: the status records carry it empty.
    std::string worker_name_;

private:
    boost::asio::steady_timer poll_timer_;
    std::chrono::steady_clock::duration poll_interval_;
    bool stopped_ = false;
};

} // namespace plugin
