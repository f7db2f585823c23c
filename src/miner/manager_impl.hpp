#pragma once

#include "data/device/metadata.hpp"
#include "miner/manager.hpp"
#include "service_provider.hpp"
#include "service_type.hpp"

#include <boost/asio/io_context_strand.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace miner {

class manager_impl final : public manager, public std::enable_shared_from_this<manager_impl> {
public:
    explicit manager_impl(service_provider<service_type>& provider);

    void start(const std::function<void(const boost::system::error_code&)>& done) override;
    void stop(const std::function<void()>& done) override;
    void restart(const std::function<void(const boost::system::error_code&)>& done) override;
    std::vector<std::shared_ptr<device>> devices() override;

private:
    // Loads the configured miners unless `stop` has been called since.
    void load(const std::function<void(const boost::system::error_code&)>& done);
    // Stops and drops every device, on the strand.
    void post_stop(const std::function<void()>& done);
    // Both run on the strand.
    void load_miners(const std::unordered_set<data::device::metadata_t>& miners);
    void on_device_metadata(const device::metadata_t& metadata);
    void stop_devices();

    service_provider<service_type>& provider_;
    boost::asio::io_context::strand strand_;
    // Set by `stop` (the service is stopping), cleared by `start`: in between
    // no load or restart starts a device.
    std::atomic<bool> stopped_{false};

    // Changed on the strand, read by the web configurator's threads.
    std::mutex mutex_;
    std::unordered_set<std::shared_ptr<device>> devices_;

    // On the strand: mining address -> worker name -> ips that reported it.
    std::unordered_map<std::string,
                       std::unordered_map<std::string, std::unordered_set<std::string>>>
        worker_index_;
};

} // namespace miner
