// The miner manager with thousands of miners: every one gets exactly one
// device, and a stop or a new load that comes while devices are still being
// made leaves none of them running.

#include "config/manager_impl.hpp"
#include "miner/manager_impl.hpp"
#include "om_error.hpp"
#include "service_provider.hpp"
#include "service_type.hpp"
#include "support/io_threads.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A device that only counts: its start reports at once, and fails for the
// plugin type "unknown" as a device with no plugin does.
class counting_device final : public miner::device {
public:
    explicit counting_device(data::device::metadata_t metadata)
        : metadata_(std::move(metadata)) {}

    // done runs inside start on the caller's thread, so the manager gets the result before start
    // returns.
    void start(const std::function<void(const boost::system::error_code&)>& done) override {
        ++starts;
        done(om::make_error_code(metadata_.plugin == "unknown" ? om::errc::plugin_instantiate
                                                               : om::errc::success));
    }
    // Counted so tests can check that each device was stopped exactly as often as it was started.
    void stop() override { ++stops; }
    void set_metadata_handler(const std::function<void(const metadata_t&)>&) override {}
    data::device::metadata_t metadata() override { return metadata_; }
    // Never reports an error, so the only failure in these tests comes from start's error code.
    std::optional<std::string> error() override { return std::nullopt; }

    // Atomic because the manager may start and stop devices from any of the loop threads while the
    // test reads.
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};

private:
    const data::device::metadata_t metadata_;
};

// `count` miners of one type from 10.<first / 256>.<first % 256>.0 on.
std::string miner_entries(int count, const std::string& plugin = "canaan_avalon", int first = 0) {
    std::string text;
    for (int i = first; i < first + count; ++i) {
        // No comma before the first entry. A caller joining two lists adds the comma itself, as
        // the failing-start test does.
        text += (i == first ? "" : ",");
        text += R"({"plugin":")" + plugin + R"(","ip":"10.)" + std::to_string(i / 65536) + "." +
                std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + R"(","port":4028})";
    }
    return text;
}

std::string miner_list(const std::string& entries) {
    return R"({"miners":[)" + entries + "]}";
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    // Each search restarts one past the previous hit, so overlapping matches are counted too.
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

class manager_load : public ::testing::Test {
protected:
    // The directory name holds the process id and the test name, so separate processes and tests
    // do not share a config file.
    manager_load() {
        dir_ = std::filesystem::temp_directory_path() /
               ("oremind-manager-load-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        registry_.add<boost::asio::io_context&>(
            service_type::io_context, [this]() -> boost::asio::io_context& { return loop_.io(); });
        // The device factory the manager uses. It records each device under the mutex, then calls
        // on_make_ outside the lock with the running count, so a hook that calls back into the
        // manager does not hold mutex_.
        registry_.add<std::shared_ptr<miner::device>, const data::device::metadata_t&>(
            service_type::miner_device, [this](const data::device::metadata_t& metadata) {
                auto device = std::make_shared<counting_device>(metadata);
                std::size_t count = 0;
                {
                    std::lock_guard lock(mutex_);
                    made_.push_back(device);
                    count = made_.size();
                }
                if (on_make_) {
                    on_make_(count);
                }
                return std::static_pointer_cast<miner::device>(device);
            });
        // The lambda reads store_ at call time, so start_store must have run before the manager
        // asks for the configuration manager.
        registry_.add<std::shared_ptr<config::manager>>(service_type::config_manager,
                                                        [this] { return store_; });
        // Made before start_store sets store_, which the registry lambda above reads only when
        // called.
        miners_ = std::make_shared<miner::manager_impl>(registry_);
    }

    ~manager_load() override {
        // Stops the loop threads before the directory is removed. remove_all takes an error_code
        // so that a failure cannot throw from the destructor.
        loop_.stop();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    void start_store(const std::string& configuration) {
        const auto path = dir_ / "cfg.json";
        std::ofstream(path) << configuration;
        data::config::params params;
        params.configuration = path.string();
        store_ = std::make_shared<config::manager_impl>(registry_, params);
        std::promise<boost::system::error_code> started;
        store_->start([&](const boost::system::error_code& ec) { started.set_value(ec); });
        // An ASSERT in a void helper returns only from the helper, and the test goes on after it.
        ASSERT_FALSE(started.get_future().get());
    }

    void start_miners() {
        std::promise<boost::system::error_code> loaded;
        miners_->start([&](const boost::system::error_code& ec) { loaded.set_value(ec); });
        ASSERT_FALSE(loaded.get_future().get());
    }

    // Returns a copy under the lock, since the factory can push from loop threads while the test
    // reads.
    std::vector<std::shared_ptr<counting_device>> made() {
        std::lock_guard lock(mutex_);
        return made_;
    }

    // Four threads run the io_context, so device making and manager work can interleave with the
    // test thread.
    test_support::io_threads loop_{4};
    service_provider<service_type> registry_;
    std::filesystem::path dir_;
    std::shared_ptr<config::manager_impl> store_;
    std::shared_ptr<miner::manager_impl> miners_;
    // Called on the thread that made a device, with the number made so far;
    // set before the manager starts.
    std::function<void(std::size_t)> on_make_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<counting_device>> made_;
};

TEST_F(manager_load, every_miner_of_a_big_list_has_one_started_device_when_start_reports) {
    start_store(miner_list(miner_entries(5000)));
    // start_miners waits for start to report, so the table is complete at this point.
    start_miners();

    const auto table = miners_->devices();
    ASSERT_EQ(table.size(), 5000u);
    // 5000 distinct IPs mean no miner got two table entries and none was left out.
    std::set<std::string> ips;
    for (const auto& device : table) {
        ips.insert(device->metadata().ip);
    }
    EXPECT_EQ(ips.size(), 5000u);
    ASSERT_EQ(made().size(), 5000u);
    // Each device made was started once and never stopped, so no extra device was made and thrown
    // away.
    for (const auto& device : made()) {
        EXPECT_EQ(device->starts, 1);
        EXPECT_EQ(device->stops, 0);
    }
}

TEST_F(manager_load, devices_that_fail_to_start_are_logged_and_left_out) {
    start_store(
        miner_list(miner_entries(300, "unknown") + "," + miner_entries(1, "canaan_avalon", 300)));
    test_support::log_capture log;
    start_miners();

    const auto table = miners_->devices();
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table[0]->metadata().plugin, "canaan_avalon");
    // All 301 devices are made, including the ones whose start then fails and which are left out
    // of the table.
    EXPECT_EQ(made().size(), 301u);
    // Exactly one log line per failed device.
    EXPECT_EQ(occurrences(log.text(), "[error] Failed to start miner! Plugin instantiate error"),
              300u)
        << log.text();
}

// Whatever a stop meets, once it reports no device it did not stop is left.
TEST_F(manager_load, a_stop_during_a_big_load_leaves_no_device_running) {
    start_store(miner_list(miner_entries(8000)));
    std::promise<void> stopped;
    // The hook runs on the thread making the 1000th device, so stop arrives from inside the load
    // with up to 7000 devices still to make.
    on_make_ = [&](std::size_t made) {
        if (made == 1000) {
            miners_->stop([&] { stopped.set_value(); });
        }
    };
    std::promise<boost::system::error_code> loaded;
    miners_->start([&](const boost::system::error_code& ec) { loaded.set_value(ec); });
    stopped.get_future().wait();

    // Once stop reports, the table is empty, and each made device was stopped as often as it was
    // started. A device made but never started counts as 0 and 0.
    EXPECT_TRUE(miners_->devices().empty());
    const auto devices = made();
    for (const auto& device : devices) {
        EXPECT_EQ(device->stops, device->starts);
    }
    // The interrupted start still reports, and without an error.
    EXPECT_FALSE(loaded.get_future().get());
    // Nothing was made after the stop reported.
    EXPECT_EQ(made().size(), devices.size());
}

TEST_F(manager_load, restarts_during_a_big_load_end_with_one_running_device_per_miner) {
    start_store(miner_list(miner_entries(4000)));
    // done[0] is for the first start, and done[1] and done[2] are for the two restarts.
    std::vector<std::promise<boost::system::error_code>> done(3);
    // One restart while the first load makes its devices, another while the
    // second one does.
    on_make_ = [&](std::size_t made) {
        // made counts every device ever made across loads. 1000 falls inside the first load of
        // 4000, and 5000 falls inside a later one.
        if (made == 1000 || made == 5000) {
            // slot is captured by value: 1 for the restart at 1000 and 2 for the one at 5000.
            miners_->restart([&, slot = made == 1000 ? 1 : 2](const boost::system::error_code& ec) {
                done[slot].set_value(ec);
            });
        }
    };
    miners_->start([&](const boost::system::error_code& ec) { done[0].set_value(ec); });
    for (auto& d : done) {
        EXPECT_FALSE(d.get_future().get());
    }

    const auto table = miners_->devices();
    ASSERT_EQ(table.size(), 4000u);
    // The pointers of the devices in the final table, used to tell which made devices survived.
    const std::set<miner::device*> running = [&] {
        std::set<miner::device*> set;
        for (const auto& device : table) {
            set.insert(device.get());
        }
        return set;
    }();
    std::size_t stopped = 0;
    for (const auto& device : made()) {
        const bool in_table = running.count(device.get()) != 0;
        // A device in the final table was never stopped, and every other device was stopped
        // exactly once.
        EXPECT_EQ(device->stops, in_table ? 0 : 1);
        stopped += in_table ? 0 : 1;
    }
    // Every device made is either one of the 4000 running or one that was stopped.
    EXPECT_EQ(made().size(), 4000u + stopped);
}

// The soft open-file limit of this process, lowered for one test.
class soft_open_file_limit {
public:
    // Keeps the old limits for the destructor and lowers only the soft limit. The hard limit stays
    // unchanged, so the soft limit can later be raised back.
    explicit soft_open_file_limit(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &previous_);
        rlimit lowered = previous_;
        lowered.rlim_cur = soft;
        EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    }
    ~soft_open_file_limit() { ::setrlimit(RLIMIT_NOFILE, &previous_); }

    soft_open_file_limit(const soft_open_file_limit&) = delete;
    soft_open_file_limit& operator=(const soft_open_file_limit&) = delete;

private:
    rlimit previous_{};
};

TEST_F(manager_load, a_limit_below_what_the_miners_need_is_logged_at_start_and_as_the_list_grows) {
    // 2 per miner and 320 for the service: 96 miners fit in 512, 97 do not.
    const soft_open_file_limit limit(512);
    // Stores a list of the given number of miners at 10.0.x.y through the store. It then starts
    // the manager (first step) or restarts it, and waits for it to report.
    const auto load = [&](int miners, bool start) {
        std::promise<boost::system::error_code> saved;
        auto settings = std::make_shared<data::config::settings>();
        for (int i = 0; i < miners; ++i) {
            settings->miners.insert(
                {"canaan_avalon", "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256),
                 4028, "", ""});
        }
        store_->set_settings(settings,
                             [&](const boost::system::error_code& ec) { saved.set_value(ec); });
        ASSERT_FALSE(saved.get_future().get());
        std::promise<boost::system::error_code> loaded;
        const auto done = [&](const boost::system::error_code& ec) { loaded.set_value(ec); };
        start ? miners_->start(done) : miners_->restart(done);
        ASSERT_FALSE(loaded.get_future().get());
    };
    const std::string line = "[error] Open-file limit 512 is below the ";
    struct step_t {
        int miners;
        std::string logged; // empty: no line
    };
    // 96 miners need 2*96 + 320 = 512, which fits. 97 need 514, so a line is logged. The same 97
    // again and a shorter list of 50 log nothing. 200 need 2*200 + 320 = 720.
    const std::vector<step_t> steps{
        {96, ""},
        {97, line + "514 descriptors 97 miners need; raise LimitNOFILE"},
        {97, ""}, // the same list again
        {50, ""}, // fewer
        {200, line + "720 descriptors 200 miners need; raise LimitNOFILE"},
    };
    start_store(miner_list(""));
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(steps[i].miners);
        test_support::log_capture log;
        // Only step 0 calls start; every later step restarts with the new list.
        load(steps[i].miners, i == 0);
        // Each step logs at most one limit line.
        EXPECT_EQ(occurrences(log.text(), "Open-file limit"), steps[i].logged.empty() ? 0u : 1u)
            << log.text();
        if (!steps[i].logged.empty()) {
            EXPECT_TRUE(log.contains(steps[i].logged)) << log.text();
        }
    }

    // Logged at the very first load too, not only on growth.
    auto fresh = std::make_shared<miner::manager_impl>(registry_);
    test_support::log_capture log;
    std::promise<boost::system::error_code> loaded;
    fresh->start([&](const boost::system::error_code& ec) { loaded.set_value(ec); });
    ASSERT_FALSE(loaded.get_future().get());
    EXPECT_TRUE(log.contains(line + "720 descriptors 200 miners need")) << log.text();
}

} // namespace
