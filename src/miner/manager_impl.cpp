#include "miner/manager_impl.hpp"

#include "brv/log/logger.hpp"
#include "config/manager.hpp"
#include "om_error.hpp"
#include "platform/linux/open_files.hpp"
#include "utils/open_file_budget.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <sstream>
#include <utility>

namespace miner {

manager_impl::manager_impl(service_provider<service_type>& provider)
    : provider_(provider)
    , strand_(boost::asio::make_strand(
          provider.get<boost::asio::io_context&>(service_type::io_context))) {}

namespace {

// Making a device and starting its first poll costs some tens of
// microseconds, mostly fresh memory; thousands of miners made one after the
// other on the strand kept the service from listening for seconds. Batches
// of this size spread the work over every thread of the event loop.
constexpr std::size_t devices_per_batch = 128;

boost::system::error_code success() {
    return om::make_error_code(om::errc::success);
}

} // namespace

void manager_impl::start(const completion& done) {
    stopped_ = false;
    load(done);
}

void manager_impl::load(const completion& done) {
    auto self = shared_from_this();
    auto store = provider_.get<std::shared_ptr<config::manager>>(service_type::config_manager);
    // The store calls back on its own strand: move onto ours.
    store->settings([self, done](std::shared_ptr<const data::config::settings> settings) {
        boost::asio::dispatch(self->strand_, [self, done, settings = std::move(settings)] {
            // The settings may come after the service began to stop: devices
            // started now would outlive the stop that should have ended them.
            if (self->stopped_ || !settings) {
                BRV_LOG_DEBUG("Miner manager stopped: miners not loaded");
                done(success());
                return;
            }
            self->load_miners(settings, done);
        });
    });
}

void manager_impl::stop(const std::function<void()>& done) {
    stopped_ = true;
    post_stop(done);
}

void manager_impl::post_stop(const std::function<void()>& done) {
    boost::asio::post(strand_, [self = shared_from_this(), done] {
        const bool idle = self->stop_devices(&done);
        // The index describes the devices that ran; new ones rebuild it with
        // their next polls, so a miner whose ip changed never meets itself.
        self->worker_index_.clear();
        if (idle) {
            done();
        }
    });
}

void manager_impl::restart(const completion& done) {
    if (stopped_) {
        // A new miner list that arrives while the service stops is saved, and
        // used at the next start.
        BRV_LOG_DEBUG("Miner manager stopped: restart ignored");
        done(success());
        return;
    }
    auto self = shared_from_this();
    post_stop([self, done] { self->load(done); });
}

std::vector<std::shared_ptr<device>> manager_impl::devices() {
    std::lock_guard lock(mutex_);
    return {devices_.begin(), devices_.end()};
}

bool manager_impl::stop_devices(const std::function<void()>* waiting) {
    std::unordered_set<std::shared_ptr<device>> stopping;
    {
        std::lock_guard lock(mutex_);
        // Batches still making devices for an earlier load stop early and
        // stop what they made.
        ++generation_;
        stopping.swap(devices_);
    }
    for (const auto& dev : stopping) {
        dev->stop();
    }
    // Only now may the last batch in flight report the stop: had the stop
    // waited before the table's devices were stopped, a batch coming in
    // meanwhile would report it while some of them still ran.
    std::lock_guard lock(mutex_);
    const bool idle = batches_in_flight_ == 0;
    if (!idle && waiting != nullptr) {
        stops_waiting_.push_back(*waiting);
    }
    return idle;
}

void manager_impl::load_miners(std::shared_ptr<const data::config::settings> settings,
                               const completion& done) {
    // Two restarts close together run stop, stop, load, load: whatever an
    // earlier load left in the table goes first, so each miner has one device.
    stop_devices(nullptr);
    check_open_file_limit(settings->miners.size());

    // The snapshot never changes, so the batches may walk it side by side.
    const auto& miners = settings->miners;
    std::vector<miner_iterator> firsts;
    firsts.reserve(miners.size() / devices_per_batch + 1);
    std::size_t index = 0;
    for (auto it = miners.begin(); it != miners.end(); ++it, ++index) {
        if (index % devices_per_batch == 0) {
            firsts.push_back(it);
        }
    }
    if (firsts.empty()) {
        done(success());
        return;
    }
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        generation = generation_;
        batches_in_flight_ += firsts.size();
        devices_.reserve(miners.size());
    }

    auto& io = provider_.get<boost::asio::io_context&>(service_type::io_context);
    auto remaining = std::make_shared<std::atomic<std::size_t>>(firsts.size());
    for (std::size_t batch = 0; batch < firsts.size(); ++batch) {
        const miner_iterator first = firsts[batch];
        const miner_iterator last = batch + 1 < firsts.size() ? firsts[batch + 1] : miners.end();
        boost::asio::post(
            io, [self = shared_from_this(), settings, first, last, generation, remaining, done] {
                std::vector<std::shared_ptr<device>> started;
                const auto hand_over = [&] {
                    self->adopt(std::move(started), generation);
                    if (remaining->fetch_sub(1) == 1) {
                        done(success());
                    }
                };
                try {
                    self->start_devices(first, last, generation, started);
                } catch (...) {
                    // A registry failure goes on to the pool's loop as before; the
                    // devices made so far still reach the table, and a stop
                    // waiting for this batch is not held for ever.
                    hand_over();
                    throw;
                }
                hand_over();
            });
    }
}

void manager_impl::check_open_file_limit(std::size_t miners) {
    const std::size_t previous = std::exchange(loaded_miners_, miners);
    if (miners <= previous) {
        return;
    }
    std::error_code ec;
    const auto limit = platform::open_file_limit(ec);
    const std::uint64_t needed = utils::descriptors_needed(miners);
    if (ec || limit.soft >= needed) {
        return;
    }
    // Polls that find no descriptor fail and are tried again; the operator
    // learns why here, once per start and per growth of the list.
    BRV_LOG_ERROR("Open-file limit " << limit.soft << " is below the " << needed << " descriptors "
                                     << miners << " miners need; raise LimitNOFILE");
}

void manager_impl::start_devices(miner_iterator first, miner_iterator last,
                                 std::uint64_t generation,
                                 std::vector<std::shared_ptr<device>>& started) {
    started.reserve(devices_per_batch);
    const std::weak_ptr<manager_impl> weak = weak_from_this();
    // A stop or a newer load makes the rest of this batch pointless.
    for (auto it = first; it != last && generation_ == generation; ++it) {
        auto dev = provider_.get<std::shared_ptr<device>, const data::device::metadata_t&>(
            service_type::miner_device, *it);
        dev->set_metadata_handler([weak, strand = strand_](const device::metadata_t& metadata) {
            boost::asio::dispatch(strand, [weak, metadata] {
                if (auto self = weak.lock()) {
                    self->on_device_metadata(metadata);
                }
            });
        });
        // A device reports before `start` returns, so a failed one never
        // enters the table.
        bool failed = false;
        dev->start([&failed](const boost::system::error_code& ec) {
            if (ec) {
                BRV_LOG_ERROR("Failed to start miner! " << ec.message());
                failed = true;
            }
        });
        if (!failed) {
            started.push_back(std::move(dev));
        }
    }
}

void manager_impl::adopt(std::vector<std::shared_ptr<device>> started, std::uint64_t generation) {
    // Under the table's lock rather than on the strand: a hop to the strand
    // waits behind everything the batches' first polls have queued, and the
    // last batch would hold up the end of the load by that much.
    bool current = false;
    {
        std::lock_guard lock(mutex_);
        current = generation == generation_;
        if (current) {
            devices_.insert(started.begin(), started.end());
        }
    }
    if (!current) {
        for (const auto& dev : started) {
            dev->stop();
        }
    }
    // Counted in only now, so a stop that waits for this batch reports after
    // its devices have been stopped.
    std::vector<std::function<void()>> waiting;
    {
        std::lock_guard lock(mutex_);
        if (--batches_in_flight_ == 0) {
            waiting.swap(stops_waiting_);
        }
    }
    for (const auto& done : waiting) {
        done();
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
