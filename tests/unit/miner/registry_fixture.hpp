/*
 * Builds the service registry that the miner tests run against: a four-thread event loop, a plugin
 * manager, a factory for real devices, and a session factory that records every session it hands
 * out. A test calls start_with, which writes the config file, registers and starts the store, then
 * does the same for the miner manager, and returns only after both have reported. restart and
 * sessions() then act on that running pair. Teardown stops the miner manager first and waits up to
 * five seconds, then drops the managers and stops the loop before removing the temp directory.
 */
#pragma once

#include "config/manager_impl.hpp"
#include "fakes/recording_session.hpp"
#include "miner/device_impl.hpp"
#include "miner/manager_impl.hpp"
#include "plugin/manager_impl.hpp"
#include "service_provider.hpp"
#include "service_type.hpp"
#include "support/io_threads.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace test_support {

// The service registry as the service assembles it, with a real event loop,
// configuration store, plugin manager, miner manager and device factory, and
// a recording session per device.
class registry_fixture : public ::testing::Test {
protected:
    registry_fixture() {
        // The pid plus a counter that grows with each fixture keeps each test's directory
        // distinct, even within one process.
        dir_ = std::filesystem::temp_directory_path() /
               ("oremind-miner-test-" + std::to_string(::getpid()) + "-" +
                std::to_string(counter()++));
        std::filesystem::create_directories(dir_);
        registry_.add<boost::asio::io_context&>(
            service_type::io_context, [this]() -> boost::asio::io_context& { return io_; });
        // Every session made is kept in sessions_ under mutex_, because the factory may be called
        // from loop threads.
        registry_.add<std::shared_ptr<brvmws::session>>(service_type::remote_session, [this] {
            auto session = std::make_shared<fakes::recording_session>();
            std::lock_guard lock(mutex_);
            sessions_.push_back(session);
            return std::static_pointer_cast<brvmws::session>(session);
        });
        plugins_ = std::make_shared<plugin::manager_impl>();
        registry_.add<std::shared_ptr<plugin::manager>>(service_type::plugin_manager,
                                                        [this] { return plugins_; });
        // Devices are device_impl on this same registry, so they find the plugin manager and
        // session factory registered here.
        registry_.add<std::shared_ptr<miner::device>, const data::device::metadata_t&>(
            service_type::miner_device, [this](const data::device::metadata_t& metadata) {
                return std::static_pointer_cast<miner::device>(
                    std::make_shared<miner::device_impl>(registry_, metadata));
            });
    }

    ~registry_fixture() override {
        if (miners_) {
            std::promise<void> stopped;
            miners_->stop([&] { stopped.set_value(); });
            // The wait is bounded at five seconds, and teardown goes on whether or not stop has
            // reported.
            stopped.get_future().wait_for(std::chrono::seconds(5));
        }
        miners_.reset();
        store_.reset();
        loop_.stop();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // Writes the configuration file, starts the store and the miner manager.
    void start_with(const std::string& configuration) {
        const auto path = dir_ / "cfg.json";
        std::ofstream(path) << configuration;
        data::config::params params;
        params.configuration = path.string();
        store_ = std::make_shared<config::manager_impl>(registry_, params);
        // The config_manager and miner_manager entries are registered on each call, and only after
        // their objects exist.
        registry_.add<std::shared_ptr<config::manager>>(service_type::config_manager,
                                                        [this] { return store_; });
        miners_ = std::make_shared<miner::manager_impl>(registry_);
        registry_.add<std::shared_ptr<miner::manager>>(service_type::miner_manager,
                                                       [this] { return miners_; });
        std::promise<boost::system::error_code> started;
        store_->start([&](const boost::system::error_code& ec) { started.set_value(ec); });
        // An ASSERT here returns only from start_with, not from the test.
        ASSERT_FALSE(started.get_future().get());
        std::promise<boost::system::error_code> loaded;
        miners_->start([&](const boost::system::error_code& ec) { loaded.set_value(ec); });
        ASSERT_FALSE(loaded.get_future().get());
    }

    void restart() {
        std::promise<boost::system::error_code> done;
        miners_->restart([&](const boost::system::error_code& ec) { done.set_value(ec); });
        ASSERT_FALSE(done.get_future().get());
    }

    std::vector<std::shared_ptr<fakes::recording_session>> sessions() {
        std::lock_guard lock(mutex_);
        return sessions_;
    }

    static int& counter() {
        static int value = 0;
        return value;
    }

    test_support::io_threads loop_{4};
    boost::asio::io_context& io_ = loop_.io();
    service_provider<service_type> registry_;
    std::filesystem::path dir_;
    std::shared_ptr<plugin::manager_impl> plugins_;
    std::shared_ptr<config::manager_impl> store_;
    std::shared_ptr<miner::manager_impl> miners_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<fakes::recording_session>> sessions_;
};

} // namespace test_support
