#pragma once

#include "data/mining/status.hpp"
#include "plugin/metadata.hpp"
#include "utils/async_calls.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace plugin {

struct endpoint_t {
    std::string host; // dotted IPv4 address
    std::uint16_t port = 0;
};

struct credentials_t {
    std::string username;
    std::string password;
};

// One request of a plugin to its miner, described as data: the plugins send
// every request through `base::send`, so a test can answer them from a table
// (`base::set_transport`) instead of the network.
struct request_t {
    enum class method_t { tcp, http_get, http_post };

    method_t method = method_t::tcp;
    std::uint16_t port = 0;
    std::string text;         // TCP: the command, sent as it is; HTTP: the target
    std::string body;         // HTTP POST only
    std::string content_type; // HTTP POST only

    auto operator<=>(const request_t&) const = default;
};

// What every vendor plugin implements, and the polling loop they share: poll
// at once, then again a fixed interval after each poll has finished.
class base : public std::enable_shared_from_this<base> {
public:
    using completion = std::function<void(const boost::system::error_code&)>;
    using operation_completion = std::function<void(boost::system::error_code)>;
    // The reply text (the body, for HTTP) and the request's result.
    using reply_handler = std::function<void(std::string&&, const boost::system::error_code&)>;
    // The Set-Cookie value (empty over TCP), the reply text and the result,
    // as the HTTP request client reports them.
    using transport_handler =
        std::function<void(std::string&&, std::string&&, const boost::system::error_code&)>;
    // Carries one request and calls the handler once, never inside the call.
    using transport_function = std::function<void(const request_t&, const transport_handler&)>;

    static constexpr std::chrono::seconds default_poll_interval{30};
    static constexpr std::chrono::seconds default_request_deadline{2};

    // `request_deadline` bounds each request, over TCP and over HTTP alike.
    explicit base(boost::asio::io_context& io_context,
                  std::chrono::steady_clock::duration poll_interval = default_poll_interval,
                  std::chrono::steady_clock::duration request_deadline = default_request_deadline);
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

    // For tests: every request of the plugin goes to `transport` instead of a
    // request client. Set before the plugin is used.
    void set_transport(transport_function transport) { transport_ = std::move(transport); }

    // Set by the device before `start`; called on the plugin's strand.
    std::function<void(data::mining::status_t&&)> status_handler;
    std::function<void(const boost::system::error_code&)> error_handler;

    std::string host() const;
    std::uint16_t port() const;

protected:
    // Sends one request and hands its reply to the handler.
    using request_function = std::function<void(const reply_handler&)>;

    void poll();
    void on_poll_done(const boost::system::error_code& ec);

    // The configured user name and password, for a plugin that sends them in
    // a request of its own (a login form).
    credentials_t credentials() const;

    // The requests of a plugin. A TCP command goes to the configured port;
    // HTTP requests carry the configured credentials.
    request_t tcp_command(std::string command) const;
    static request_t http_get(std::uint16_t port, std::string target);
    static request_t http_post(std::uint16_t port, std::string target, std::string body,
                               std::string content_type);

    // Sends `request` through a new request client, which lives until it has
    // answered; the handler gets the reply text (the body, for HTTP).
    void send(const request_t& request, const reply_handler& handler);
    // The same with the Set-Cookie value of an HTTP reply (a login's).
    void send_with_cookie(const request_t& request, const transport_handler& handler);
    // A poll step's request function for `request`.
    request_function request(request_t request);

    // One poll: logs "Retrieving data from <type> <host>:<port>", runs the
    // steps one after the other, and completes `done` with the first error or
    // success. A failed poll logs "Data retrieval from <type> <host>:<port>
    // '<error>'", unless our own `stop` aborted it.
    void run_poll(std::vector<utils::async_step> steps, const completion& done);

    // One step of a poll: unless the plugin was stopped, `send` the request;
    // its reply goes, on the strand, to `decode`, which keeps what it decoded
    // and tells whether the reply was usable. The step completes with the
    // request's error, code 4 for an unusable reply, or success.
    void poll_step(request_function send, std::function<bool(const std::string&)> decode,
                   const completion& step_done);

    // What a step makes of a reply that arrived.
    enum class reply_outcome : std::uint8_t {
        accepted, // kept: the step succeeds
        unusable, // the step ends with code 4
        refused,  // the miner wants a new login: renew it, then send again
    };
    using judge_function = std::function<reply_outcome(const std::string&)>;

    // How a refused request gets another go: `renew` (a new login) reports
    // its result; a step sends its request at most `max_sends` times and
    // renews at most `max_renewals` times, and a refusal past either ends it
    // with code 4. A request error equal to `refusal_error`, when that is
    // set, is a refusal too (a web interface that answers 401 or 403).
    struct renewal_t {
        std::function<void(const completion&)> renew;
        std::uint8_t max_sends = 1;
        std::uint8_t max_renewals = 0;
        boost::system::error_code refusal_error;
    };

    // A step whose request the miner may refuse, at its attempt `attempt`
    // (the renewals so far; 0 for a new step): like `poll_step`, with
    // `judge` in place of `decode`. A refusal leads to `renewal.renew` and,
    // once that has succeeded, to the same step at the next attempt; a failed
    // renewal ends the step with its error. A stopped plugin neither renews
    // nor sends: the step ends with `operation_aborted`.
    void renewing_step(request_function send, judge_function judge, renewal_t renewal,
                       std::uint8_t attempt, const completion& step_done);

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
    // The same for a request described as data.
    template <typename plugin_t, typename decoded_t>
    static utils::async_step decoding_step(std::shared_ptr<plugin_t> self, request_t request,
                                           std::optional<decoded_t> (*decode)(const std::string&),
                                           decoded_t plugin_t::*member) {
        auto send = self->request(std::move(request));
        return decoding_step(std::move(self), std::move(send), decode, member);
    }

    // `detect` of most plugins: one request whose reply `decode` must accept.
    // Completes with the request's error, code 4 for an unusable reply, or
    // success; keeps nothing, as a detecting plugin is never polled.
    template <typename decoded_t>
    void probe(const request_t& request, std::optional<decoded_t> (*decode)(const std::string&),
               const completion& done) {
        probe(this->request(request), decode, done);
    }
    // The same for an exchange that is no single request.
    template <typename decoded_t>
    static void probe(const request_function& send_request,
                      std::optional<decoded_t> (*decode)(const std::string&),
                      const completion& done) {
        send_request(
            reply_handler([decode, done](std::string&& reply, const boost::system::error_code& ec) {
                done(ec ? ec : accepted(decode(reply).has_value()));
            }));
    }

    // `locate` and `reboot` of most plugins: sends the request and hands on
    // only its result; the reply, which says nothing reliable, goes to the
    // debug log.
    void execute(const request_t& request, const operation_completion& done);
    // The same for a miner whose reply says whether it carried the command
    // out: `carried_out` gives false (refused) or no value (no such reply),
    // and the command then completes with code 4, so nobody is told that a
    // refused command was done.
    void execute(const request_t& request,
                 std::optional<bool> (*carried_out)(const std::string& reply),
                 const operation_completion& done);

    // A new status record with what every plugin reports alike: the worker
    // name and the miner's address.
    data::mining::status_t new_status() const;

    // Only on the strand: whether `stop` has been called. Plugins may end a
    // poll early with it.
    bool stopped() const noexcept { return stopped_; }

    boost::asio::io_context& io_context_;
    // A strand of its own: the io_context's legacy strands share a fixed pool
    // of implementations, so with thousands of miners unrelated plugins' steps
    // would queue behind each other.
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    // Written by `configure`, which may run while requests are under way
    // (a new configuration of a running plugin): the base reads them under
    // `settings_mutex_`, and so does a plugin whose requests may overlap one.
    mutable std::mutex settings_mutex_;
    std::string host_;
    std::uint16_t port_ = 0;
    std::string username_;
    std::string password_;
    // Never set by any operation: the status records carry it empty.
    std::string worker_name_;
    std::chrono::steady_clock::duration request_deadline_;

private:
    // What one step keeps while it runs. Its request's completion and its
    // renewals share it: a poll step would otherwise copy four function
    // objects, each with what it holds, into every completion it passes on.
    struct step_t {
        request_function send;
        judge_function judge;
        renewal_t renewal;
        completion step_done;
        std::uint8_t attempt = 0;
    };

    static boost::system::error_code accepted(bool usable);
    void send_step(std::shared_ptr<step_t> step);
    void on_step_reply(const std::shared_ptr<step_t>& step, const std::string& reply,
                       const boost::system::error_code& ec);
    void log_failed_poll(const boost::system::error_code& ec) const;

    boost::asio::steady_timer poll_timer_;
    std::chrono::steady_clock::duration poll_interval_;
    transport_function transport_;
    bool stopped_ = false;
};

} // namespace plugin
