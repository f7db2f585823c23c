#pragma once

#include "service_provider.hpp"
#include "service_type.hpp"
#include "utils/network/interface.hpp"
#include "utils/network/neighbour_pacer.hpp"
#include "web/configurator.hpp"
#include "web/data.hpp"
#include "web/request_watch.hpp"
#include "web/scan_gate.hpp"

#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace plugin {
class manager;
}

namespace web {

// Addresses to scan, made one at a time: a large network has millions.
struct address_list_t {
    std::size_t size = 0;
    std::function<std::string(std::size_t index)> at;

    static address_list_t of(std::vector<std::string> addresses);
};

// What the configurator asks of the computer's networks. The defaults are the
// system's own; tests put stand-ins in.
struct network_access_t {
    // Held until the work it was given for is over; null when the wait for it
    // was given up.
    using permit = std::shared_ptr<void>;
    using cancelled = std::function<bool()>;

    std::function<std::vector<utils::network::interface::interface_t>()> interfaces;
    std::function<address_list_t(const std::string& network)> addresses;
    // Calls `answered` exactly once, later, on a thread of the event loop.
    std::function<void(boost::asio::io_context&, const std::string& address,
                       const std::function<void(bool)>& answered)>
        ping;
    // The ping of a scan: first waits until the address may take a new entry
    // in the kernel's neighbour table, a wait `cancelled` ends (the answer is
    // then false). Calls `answered` exactly once, later, on a thread of the
    // event loop.
    std::function<void(boost::asio::io_context&, const std::string& address,
                       const cancelled& cancelled, const std::function<void(bool)>& answered)>
        scan_ping;
    // Waits the same way before other work that may need a new entry (a
    // detect): calls `go` exactly once, later, with a permit, or with none
    // once `cancelled` says true.
    std::function<void(const std::string& address, const cancelled& cancelled,
                       std::function<void(permit)> go)>
        pace;

    // The system's networks; scans wait for `pacer`, which every connection
    // of the web server shares.
    static network_access_t system(const std::shared_ptr<utils::network::neighbour_pacer>& pacer);
};

// The configurator of one HTTP connection. Reaches the other services through
// the registry; callbacks of the services, pings and detects arrive on any
// thread of the event loop, so the result lists of a running operation are
// only appended to under `mutex_`, and read once every item has reported.
// Replies are posted to the event loop, never made on a service's strand.
//
// Scans run one at a time through `scans`, which the configurators of every
// connection share; a scan stops before its next batch once `request` says
// that nobody waits for its answer any more, and then answers why and how far
// it got, never a list that would look complete.
class configurator_impl final : public configurator,
                                public std::enable_shared_from_this<configurator_impl> {
public:
    // Without a gate the configurator makes one of its own; without a watch
    // its requests are never abandoned.
    configurator_impl(service_provider<service_type>& provider, network_access_t network,
                      std::shared_ptr<scan_gate> scans = nullptr,
                      std::shared_ptr<const request_watch> request = nullptr);

    configurator_impl(const configurator_impl&) = delete;
    configurator_impl& operator=(const configurator_impl&) = delete;

    void status(const reply& done) override;
    void get_miners(const reply& done) override;
    void set_miners(const std::string& body, const reply& done) override;
    void scan_miners(const std::string& network, std::uint16_t port, const std::string& plugin,
                     const std::string& username, const std::string& password,
                     const reply& done) override;

private:
    struct scan_request_t {
        std::uint16_t port = 0;
        std::string username;
        std::string password;
        std::vector<std::string> types;
    };
    struct scan_run_t;

    void ping_hosts(boost::asio::io_context& io_context,
                    const std::shared_ptr<plugin::manager>& plugins,
                    const std::shared_ptr<const scan_request_t>& request,
                    const std::string& network, const scan_gate::ticket& ticket,
                    const std::shared_ptr<scan_run_t>& run);
    void detect_miners(boost::asio::io_context& io_context,
                       const std::shared_ptr<plugin::manager>& plugins,
                       const std::shared_ptr<const scan_request_t>& request,
                       std::vector<std::string> hosts, const scan_gate::ticket& ticket,
                       const std::shared_ptr<scan_run_t>& run);
    // True once nobody waits for the scan's answer or it was cut short.
    network_access_t::cancelled stopped(const std::shared_ptr<scan_run_t>& run) const;
    // The answer of a scan that stopped before its end: an error that says why.
    std::string stopped_reply(const scan_run_t& run) const;
    // Arms the cut of a scan that cannot end before its request's deadline.
    void arm_cut(const std::shared_ptr<scan_run_t>& run);
    bool abandoned() const noexcept { return request_ && request_->abandoned(); }

    // Runs `build` and posts its text to `done`; an exception becomes an
    // error reply. For completions, where nothing may leave the handler.
    void finish(boost::asio::io_context& io_context, const reply& done,
                const std::function<std::string()>& build);

    template <typename T> std::vector<T> take(std::vector<T>& list) {
        const std::lock_guard lock(mutex_);
        return std::move(list);
    }

    std::mutex mutex_;
    service_provider<service_type>& provider_;
    const network_access_t network_;
    std::shared_ptr<scan_gate> scans_;
    const std::shared_ptr<const request_watch> request_;
};

} // namespace web
