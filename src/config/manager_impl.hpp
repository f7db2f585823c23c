#pragma once

#include "config/manager.hpp"
#include "service_provider.hpp"
#include "service_type.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

namespace config {

// The configuration store: owns the configuration record, keeps it in step
// with the JSON file named by the start-up parameters, writes the file when
// the record is replaced and checks it every `reload_period` for changes.
//
// All state lives on the store's strand. Every public operation posts there
// holding a strong reference and returns at once; completions and callbacks
// run on the strand. Handed-out records are immutable snapshots: a load or a
// `set_settings` swaps the pointer, never changes a record in place.
class manager_impl final : public manager, public std::enable_shared_from_this<manager_impl> {
public:
    manager_impl(service_provider<service_type>& provider, const data::config::params& params,
                 std::chrono::steady_clock::duration reload_period = std::chrono::seconds(5));

    manager_impl(const manager_impl&) = delete;
    manager_impl& operator=(const manager_impl&) = delete;

    // Removes the temporary files of saves a crash cut short, loads the file
    // (creating it as "{}" when absent), writes it back in full and starts
    // the periodic check.
    void start(const std::function<void(const boost::system::error_code&)>& done) override;
    // Ends the periodic check; the record and the subscribers stay.
    void stop(const std::function<void()>& done) override;
    void params(std::function<void(std::shared_ptr<const data::config::params>)> callback) override;
    void
    settings(std::function<void(std::shared_ptr<const data::config::settings>)> callback) override;
    // Writes the given record to the file; it becomes the store's record only
    // when the write succeeded. The caller must not change it afterwards.
    void set_settings(std::shared_ptr<data::config::settings> settings,
                      std::function<void(const boost::system::error_code&)> done) override;
    void set_settings(std::shared_ptr<data::config::settings> settings) override;
    void unsubscribe(std::weak_ptr<subscriber> subscriber) override;
    void subscribe(std::weak_ptr<subscriber> subscriber) override;

private:
    // A save cut short by a crash leaves its temporary copy of the file (the
    // miners' passwords included) beside it; removed before the first save.
    void remove_leftovers();
    boost::system::error_code settings_load();
    boost::system::error_code settings_save(const data::config::settings& record);
    void arm_reload();
    void notify_subscribers();
    // A failed periodic check repeats every period; only a failure that
    // differs from the previous one is logged.
    bool first_report_of(std::string failure);

    service_provider<service_type>& provider_;
    boost::asio::io_context& io_context_;
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    boost::asio::steady_timer reload_timer_;
    const std::chrono::steady_clock::duration reload_period_;
    const std::shared_ptr<data::config::params> params_;
    std::shared_ptr<const data::config::settings> settings_;
    // FNV-1a 64 of the file text as last loaded or written; 0: nothing loaded.
    std::uint64_t content_hash_ = 0;
    std::set<std::weak_ptr<subscriber>, std::owner_less<>> subscribers_;
    // False outside start..stop: a check that was already due when `stop`
    // ran finds it and does nothing.
    bool running_ = false;
    std::string last_failure_;
};

} // namespace config
