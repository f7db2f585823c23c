/*
 * Tests the workers thread pool: a handler that throws is logged and leaves every thread still
 * running handlers, and stop called from a pool thread ends wait.
 */
#include "support/log_capture.hpp"
#include "workers/workers.hpp"

#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace {

TEST(workers, a_throwing_handler_is_logged_and_the_pool_goes_on) {
    test_support::log_capture log;
    auto pool = std::make_shared<workers>(4);
    boost::asio::post(pool->io_context(), [] { throw std::runtime_error("handler failed"); });

    // All four threads keep running the loop afterwards.
    std::mutex mutex;
    std::set<std::thread::id> seen;
    std::promise<void> all_four;
    std::atomic<bool> reported{false};
    std::atomic<int> waiting{0};
    // Each of these handlers waits until four are running at once, so all four can only start
    // together if four distinct threads survived the exception.
    for (int i = 0; i < 4; ++i) {
        boost::asio::post(pool->io_context(), [&] {
            {
                std::lock_guard lock(mutex);
                seen.insert(std::this_thread::get_id());
                // The exchange makes sure set_value runs at most once, since a second call on the
                // promise would throw.
                if (seen.size() == 4 && !reported.exchange(true)) {
                    all_four.set_value();
                }
            }
            // Hold the thread until all four handlers are running at once.
            ++waiting;
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            // The five-second cap lets handlers return even when fewer threads are alive, so the
            // test fails on the future instead of hanging.
            while (waiting < 4 && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    EXPECT_EQ(all_four.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    pool.reset();
    EXPECT_TRUE(log.contains("[fatal] Exception 'handler failed'")) << log.text();
}

TEST(workers, stop_from_a_pool_thread_ends_wait) {
    auto pool = std::make_shared<workers>(2);
    // The lambda captures pool by reference, so stop runs on a pool thread while the test thread
    // is blocked in wait.
    boost::asio::post(pool->io_context(), [&pool] { pool->stop(); });
    const auto start = std::chrono::steady_clock::now();
    pool->wait();
    // The two-second bound catches wait failing to return after stop.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_TRUE(pool->io_context().stopped());
}

} // namespace
