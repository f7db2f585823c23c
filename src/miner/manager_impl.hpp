#pragma once

#include "data/config/settings.hpp"
#include "data/device/metadata.hpp"
#include "miner/manager.hpp"
#include "service_provider.hpp"
#include "service_type.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace miner {

class manager_impl final : public manager, public std::enable_shared_from_this<manager_impl> {
public:
    using completion = std::function<void(const boost::system::error_code&)>;

    explicit manager_impl(service_provider<service_type>& provider);

    void start(const completion& done) override;
    void stop(const std::function<void()>& done) override;
    void restart(const completion& done) override;
    std::vector<std::shared_ptr<device>> devices() override;

private:
    using miner_iterator = std::unordered_set<data::device::metadata_t>::const_iterator;

    // Loads the configured miners unless `stop` has been called since.
    void load(const completion& done);
    // Stops and drops every device, on the strand; `done` once no batch of
    // an earlier load is still making devices.
    void post_stop(const std::function<void()>& done);
    // On the strand: makes and starts a device per miner of the snapshot, in
    // batches on the event loop's threads; `done` once all are in the table.
    void load_miners(std::shared_ptr<const data::config::settings> settings,
                     const completion& done);
    // Off the strand: starts the devices of one batch into `started`. Gives
    // up early when the load it belongs to has been superseded.
    void start_devices(miner_iterator first, miner_iterator last, std::uint64_t generation,
                       std::vector<std::shared_ptr<device>>& started);
    // From a batch: its devices join the table, or are stopped at once when
    // a stop or a newer load came after the load they belong to.
    void adopt(std::vector<std::shared_ptr<device>> started, std::uint64_t generation);
    void on_device_metadata(const device::metadata_t& metadata);
    // On the strand: logs an error when the open-file limit is below what
    // `miners` need, at the first load and whenever the list has grown.
    void check_open_file_limit(std::size_t miners);
    // Ends the current load and stops every device of the table. True when
    // no batch is making devices any more; otherwise `waiting`, when given,
    // is called once the last batch has come in.
    bool stop_devices(const std::function<void()>* waiting);

    service_provider<service_type>& provider_;
    // A strand of its own: the io_context's legacy strands share a fixed
    // pool of implementations, so the manager's handlers would queue behind
    // the handlers of unrelated objects that happen to share one.
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    // Set by `stop` (the service is stopping), cleared by `start`: in between
    // no load or restart starts a device.
    std::atomic<bool> stopped_{false};
    // The device table and the loads that fill it; the table is read by the
    // web configurator's threads and filled by the batches of a load.
    std::mutex mutex_;
    std::unordered_set<std::shared_ptr<device>> devices_;
    // Counts the loads and stops: a batch whose load is no longer the
    // current one stops early. Changed under the lock, read by the batches.
    std::atomic<std::uint64_t> generation_{0};
    // Batches posted and not yet in, and the stops that wait for them.
    std::size_t batches_in_flight_ = 0;
    std::vector<std::function<void()>> stops_waiting_;

    // On the strand: the number of miners of the last load.
    std::size_t loaded_miners_ = 0;
    // On the strand: mining address -> worker name -> ips that reported it.
    std::unordered_map<std::string,
                       std::unordered_map<std::string, std::unordered_set<std::string>>>
        worker_index_;
};

} // namespace miner
