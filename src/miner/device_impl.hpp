#pragma once

#include "brvmws/session.hpp"
#include "miner/device.hpp"
#include "plugin/base.hpp"
#include "service_provider.hpp"
#include "service_type.hpp"

#include <memory>
#include <mutex>

namespace miner {

class device_impl final : public device, public std::enable_shared_from_this<device_impl> {
public:
    device_impl(service_provider<service_type>& provider, const data::device::metadata_t& metadata);

    void start(const std::function<void(const boost::system::error_code&)>& done) override;
    void stop() override;
    void set_metadata_handler(const std::function<void(const metadata_t&)>& handler) override;
    data::device::metadata_t metadata() override;
    std::optional<std::string> error() override;

    void on_plugin_status(data::mining::status_t&& status);
    void on_plugin_error(const boost::system::error_code& ec);
    void on_session_error(std::string text);
    void on_session_clear();

private:
    void set_error(std::optional<std::string> text);
    bool stopped();
    void hand_session_the_plugin_operations();

    service_provider<service_type>& provider_;
    const data::device::metadata_t metadata_;
    std::shared_ptr<plugin::base> plugin_;
    const std::shared_ptr<brvmws::session> session_;

    // The error text is written from plugin and session threads and read from
    // the web configurator's; the handler is set once before start.
    std::mutex mutex_;
    std::function<void(const metadata_t&)> metadata_handler_;
    std::optional<std::string> error_;
    // Set by stop(): a poll that finishes afterwards reaches nothing.
    bool stopped_ = false;
};

} // namespace miner
