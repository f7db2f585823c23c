/*
 * Runs om_services through configure, start and stop with a configuration path that is a
 * directory, and expects start to report the configuration error. Each step finishes by calling
 * back, and the callback fulfils a promise. The test waits at most five seconds on each future, so
 * a callback that never arrives fails the test instead of hanging it. The pool returned by
 * configure is stopped and dropped only after the services object has been released.
 */
#include "om_error.hpp"
#include "om_services.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>

namespace {

namespace fs = std::filesystem;

class temp_dir {
public:
    temp_dir()
        : path_(fs::temp_directory_path() / ("om_services_test." + std::to_string(::getpid()))) {
        fs::create_directories(path_);
    }
    ~temp_dir() {
        // The error_code overload of remove_all reports failure without throwing, which keeps the
        // destructor from throwing.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

TEST(om_services, a_failing_start_step_stops_the_sequence_and_reports_its_error) {
    temp_dir dir;
    // A folder where the configuration file should be: the store's start fails.
    fs::create_directories(dir.path() / "cfg.json");

    data::config::params params;
    params.configuration = (dir.path() / "cfg.json").string();
    params.verbosity = "debug";

    auto services = std::make_shared<om_services>();
    std::promise<void> configured;
    auto pool = services->configure(params, [&configured] { configured.set_value(); });
    ASSERT_EQ(configured.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);

    std::promise<boost::system::error_code> started;
    services->start([&started](const boost::system::error_code& ec) { started.set_value(ec); });
    auto result = started.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(result.get(), om::make_error_code(om::errc::configuration));

    std::promise<void> stopped;
    services->stop([&stopped] { stopped.set_value(); });
    // Stop must still call back after a start that failed.
    EXPECT_EQ(stopped.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);

    services.reset();
    pool->stop();
    pool.reset();
}

} // namespace
