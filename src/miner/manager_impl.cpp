#include "miner/manager_impl.hpp"

#include "brv/log/logger.hpp"
#include "config/manager.hpp"
#include "om_error.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <sstream>

namespace miner {

manager_impl::manager_impl(service_provider<service_type>& provider)
    : provider_(provider)
    , strand_(provider.get<boost::asio::io_context&>(service_type::io_context)) {}

void manager_impl::start(const std::function<void(const boost::system::error_code&)>& done) {
    stopped_ = false;
    load(done);
}

void manager_impl::load(const std::function<void(const boost::system::error_code&)>& done) {
    auto self = shared_from_this();
    auto store = provider_.get<std::shared_ptr<config::manager>>(service_type::config_manager);
    // The store calls back on its own strand: move onto ours.
    store->settings(
        strand_.wrap([self, done](std::shared_ptr<const data::config::settings> settings) {
            // The settings may come after the service began to stop: devices
            // started now would outlive the stop that should have ended them.
            if (self->stopped_) {
                BRV_LOG_DEBUG("Miner manager stopped: miners not loaded");
            } else {
                self->load_miners(settings->miners);
            }
            done(om::make_error_code(om::errc::success));
        }));
}

void manager_impl::stop(const std::function<void()>& done) {
    stopped_ = true;
    post_stop(done);
}

void manager_impl::post_stop(const std::function<void()>& done) {
    boost::asio::post(strand_, [self = shared_from_this(), done] {
        self->stop_devices();
        // The index describes the devices that ran; new ones rebuild it with
        // their next polls, so a miner whose ip changed never meets itself.
        self->worker_index_.clear();
        done();
    });
}

void manager_impl::restart(const std::function<void(const boost::system::error_code&)>& done) {
    if (stopped_) {
        // A new miner list that arrives while the service stops is saved, and
        // used at the next start.
        BRV_LOG_DEBUG("Miner manager stopped: restart ignored");
        done(om::make_error_code(om::errc::success));
        return;
    }
    auto self = shared_from_this();
    post_stop([self, done] { self->load(done); });
}

std::vector<std::shared_ptr<device>> manager_impl::devices() {
    std::lock_guard lock(mutex_);
    return {devices_.begin(), devices_.end()};
}

void manager_impl::stop_devices() {
    std::unordered_set<std::shared_ptr<device>> stopping;
    {
        std::lock_guard lock(mutex_);
        stopping.swap(devices_);
    }
    for (const auto& dev : stopping) {
        dev->stop();
    }
}

void manager_impl::load_miners(const std::unordered_set<data::device::metadata_t>& miners) {
    // Two restarts close together run stop, stop, load, load: whatever an
    // earlier load left in the table goes first, so each miner has one device.
    stop_devices();

    const std::weak_ptr<manager_impl> weak = weak_from_this();
    for (const auto& miner : miners) {
        auto dev = provider_.get<std::shared_ptr<device>, const data::device::metadata_t&>(
            service_type::miner_device, miner);
        dev->set_metadata_handler(strand_.wrap([weak](const device::metadata_t& metadata) {
            if (auto self = weak.lock()) {
                self->on_device_metadata(metadata);
            }
        }));
        {
            std::lock_guard lock(mutex_);
            devices_.insert(dev);
        }
        // The device reports before `start` returns; on our strand the
        // completion runs inline, so a failed device has left the table by then.
        dev->start(
            strand_.wrap([self = shared_from_this(), dev](const boost::system::error_code& ec) {
                if (!ec) {
                    return;
                }
                BRV_LOG_ERROR("Failed to start miner! " << ec.message());
                std::lock_guard lock(self->mutex_);
                self->devices_.erase(dev);
            }));
    }
}

void manager_impl::on_device_metadata(const device::metadata_t& metadata) {
    auto& ips = worker_index_[metadata.mining_address][metadata.worker_name];
    ips.insert(metadata.ip);
    if (ips.size() <= 1) {
        return;
    }
    BRV_LOG_ERROR("Duplicate worker_name: "
                  << brv::log::outside(metadata.worker_name) << " used with mining address: "
                  << brv::log::outside(metadata.mining_address) << " on devices:\n"
                  << [&ips] {
                         std::string list;
                         for (const auto& ip : ips) {
                             list += ip;
                             list += '\n';
                         }
                         return list;
                     }());
}

} // namespace miner
