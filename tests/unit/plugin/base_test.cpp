/*
 * Tests the poll loop of plugin::base through a stub plugin whose retrieve_data either completes
 * on the io_context at once or hands its completion to the test to call. The stub records, under
 * its own mutex, when each poll starts, when it is about to report and when publish_status runs.
 * The fixture runs the io_context on io_threads and reads those records through eventually. The
 * tests check the spacing of polls, that stop ends the loop both while waiting and during a poll,
 * that a failed poll reaches error_handler and is retried, and that user and worker names are
 * refused.
 */
#include "om_error.hpp"
#include "plugin/base.hpp"
#include "support/io_threads.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// A plugin whose poll the test completes by hand (or at once).
class stub_plugin final : public plugin::base {
public:
    // complete_at_once picks which of the two retrieve_data modes this stub uses; interval goes to
    // base unchanged.
    stub_plugin(boost::asio::io_context& io, clock_type::duration interval, bool complete_at_once)
        : base(io, interval)
        , complete_at_once_(complete_at_once) {}

    // These overrides complete at once with a default-constructed code, so only retrieve_data and
    // publish_status carry test behaviour.
    void detect(const completion& done) override { done({}); }
    bool can_reboot() const override { return false; }
    bool can_set_username() const override { return false; }
    bool can_set_worker() const override { return false; }
    bool can_locate() const override { return false; }
    void reboot(const operation_completion& done) override { done({}); }
    void locate(bool, const operation_completion& done) override { done({}); }
    const plugin::metadata_t& metadata() const override {
        // A function-local static, so the returned reference stays valid after the call returns.
        static const plugin::metadata_t descriptor{"stub", {}, {}, 1};
        return descriptor;
    }
    void retrieve_data(const completion& done) override {
        // The lock covers both branches, so the test never reads poll_starts or pending while they
        // are half-written.
        std::lock_guard lock(mutex);
        poll_starts.push_back(clock_type::now());
        if (complete_at_once_) {
            // Capturing shared_from_this keeps the stub alive until the posted handler has run,
            // even if the test has dropped its own pointer by then.
            boost::asio::post(io_context_, [self = shared_from_this(), this, done] {
                {
                    // The inner scope releases the mutex before done runs, because done may lead
                    // the base to call publish_status or retrieve_data, which lock this same
                    // non-recursive mutex.
                    std::lock_guard lock(mutex);
                    poll_ends.push_back(clock_type::now());
                }
                done({});
            });
        } else {
            // The stored completion keeps whatever it captured alive until the test takes it or
            // clears it.
            pending = done;
        }
    }
    void publish_status() override {
        std::lock_guard lock(mutex);
        publish_times.push_back(clock_type::now());
    }

    // These counters lock, so the test thread can poll them through eventually while io threads
    // append.
    std::size_t polls() {
        std::lock_guard lock(mutex);
        return poll_starts.size();
    }
    std::size_t publishes() {
        std::lock_guard lock(mutex);
        return publish_times.size();
    }

    // The fields are public so tests can read them directly, but only while holding mutex.
    std::mutex mutex;
    std::vector<clock_type::time_point> poll_starts;
    std::vector<clock_type::time_point> publish_times;
    std::vector<clock_type::time_point> poll_ends; // just before the poll reports
    completion pending;

private:
    bool complete_at_once_;
};

class poll_loop : public ::testing::Test {
protected:
    // The loop is stopped in the destructor body, before the members loop_ and io_ are destroyed.
    ~poll_loop() override { loop_.stop(); }

    // Checks p every 2 ms until it holds or the timeout passes, then checks once more, so a
    // condition met during the last sleep still counts; with the default timeout it returns false
    // only after about 5 s of p being false.
    template <typename predicate>
    static bool eventually(predicate p, clock_type::duration timeout = 5s) {
        const auto until = clock_type::now() + timeout;
        while (clock_type::now() < until) {
            if (p()) {
                return true;
            }
            std::this_thread::sleep_for(2ms);
        }
        return p();
    }

    // io_ is declared after loop_, so it is initialised from an already constructed loop_.
    test_support::io_threads loop_{3};
    boost::asio::io_context& io_ = loop_.io();
};

TEST_F(poll_loop, polls_at_once_then_one_interval_after_each_finished_poll) {
    // Polls complete at once, so each gap between polls is the 150 ms interval plus scheduling
    // delay.
    auto stub = std::make_shared<stub_plugin>(io_, 150ms, true);
    std::atomic<int> errors{0};
    stub->status_handler = [](data::mining::status_t&&) {};
    stub->error_handler = [&](const boost::system::error_code&) { ++errors; };
    const auto started = clock_type::now();
    stub->start();
    // Three polls give the two gaps that the loop below checks.
    ASSERT_TRUE(eventually([&] { return stub->polls() >= 3; }));
    stub->stop();
    // The lock keeps any io thread that is still running from appending while the vectors are
    // indexed.
    std::lock_guard lock(stub->mutex);
    // The first poll must start right after start, not one interval later; 50 ms is well under the
    // 150 ms interval.
    EXPECT_LT(stub->poll_starts[0] - started, 50ms);
    // From the end of a poll, not from its publish: the next wait is armed
    // before the status is published, which a busy machine may delay.
    for (std::size_t i = 1; i < 3; ++i) {
        const auto gap = stub->poll_starts[i] - stub->poll_ends[i - 1];
        // The 140 ms lower bound leaves 10 ms of slack under the interval, and 400 ms allows for a
        // slow machine.
        EXPECT_GE(gap, 140ms);
        EXPECT_LT(gap, 400ms);
    }
    EXPECT_EQ(errors, 0);
}

TEST_F(poll_loop, stop_while_waiting_ends_the_loop) {
    auto stub = std::make_shared<stub_plugin>(io_, 100ms, true);
    stub->status_handler = [](data::mining::status_t&&) {};
    stub->error_handler = [](const boost::system::error_code&) {};
    stub->start();
    // The first publish means the first poll has finished and the next wait is armed, so the stop
    // below lands during that wait.
    ASSERT_TRUE(eventually([&] { return stub->publishes() > 0; }));
    stub->stop();
    std::this_thread::sleep_for(300ms);
    // 300 ms is three intervals, so a loop that was still running would have polled again.
    EXPECT_EQ(stub->polls(), 1u);
}

TEST_F(poll_loop, stop_during_a_poll_drops_its_report_and_frees_the_plugin) {
    auto stub = std::make_shared<stub_plugin>(io_, 50ms, false);
    std::atomic<int> reports{0};
    stub->status_handler = [&](data::mining::status_t&&) { ++reports; };
    stub->error_handler = [&](const boost::system::error_code&) { ++reports; };
    stub->start();
    // pending is taken without waiting, so the test relies on start having run the first
    // retrieve_data before it returns.
    plugin::base::completion pending;
    {
        std::lock_guard lock(stub->mutex);
        pending = std::move(stub->pending);
    }
    ASSERT_TRUE(pending);
    stub->stop();
    std::this_thread::sleep_for(50ms);
    // The late failure arrives after stop; reports stays 0 only if the base drops it.
    pending(om::make_error_code(om::errc::generic));
    // After this, no completion holds the stub, and the test's pointer is the last owner it can
    // see.
    pending = nullptr;
    std::weak_ptr<stub_plugin> weak = stub;
    stub.reset();
    // The stub must be freed within eventually's timeout once the test lets go of it.
    ASSERT_TRUE(eventually([&] { return weak.expired(); }));
    EXPECT_EQ(reports, 0);
}

TEST_F(poll_loop, a_failed_poll_is_reported_and_retried) {
    auto stub = std::make_shared<stub_plugin>(io_, 50ms, false);
    std::atomic<int> errors{0};
    stub->status_handler = [](data::mining::status_t&&) {};
    stub->error_handler = [&](const boost::system::error_code& ec) {
        EXPECT_EQ(ec, om::make_error_code(om::errc::plugin_request_response));
        ++errors;
    };
    stub->start();
    plugin::base::completion pending;
    {
        std::lock_guard lock(stub->mutex);
        pending = std::move(stub->pending);
    }
    // The failure is passed in by hand, and error_handler checks that the same code comes out.
    pending(om::make_error_code(om::errc::plugin_request_response));
    // A second poll shows that the loop went on after the failure instead of stopping.
    ASSERT_TRUE(eventually([&] { return stub->polls() >= 2; }));
    EXPECT_EQ(errors, 1);
    stub->stop();
    // The second poll's completion holds the plugin.
    std::lock_guard lock(stub->mutex);
    stub->pending = nullptr;
}

TEST_F(poll_loop, user_and_worker_names_are_not_implemented) {
    // The plugin is not started; both calls must finish before returning, because the optionals
    // are read right away.
    auto stub = std::make_shared<stub_plugin>(io_, 1s, true);
    std::optional<boost::system::error_code> username, worker;
    stub->set_username("x", [&](boost::system::error_code ec) { username = ec; });
    stub->set_worker("y", [&](boost::system::error_code ec) { worker = ec; });
    ASSERT_TRUE(username && worker);
    EXPECT_EQ(*username, om::make_error_code(om::errc::not_implemented));
    EXPECT_EQ(*worker, om::make_error_code(om::errc::not_implemented));
}

} // namespace
