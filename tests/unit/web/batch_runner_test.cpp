#include "web/batch_runner.hpp"

#include "support/log_capture.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/errc.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// Items that note when they start and report later through the event loop,
// so a whole batch is in flight at once.
class batch_fixture : public ::testing::Test {
protected:
    utils::async_step item(std::size_t index) {
        return [this, index](utils::completion report) {
            {
                const std::lock_guard lock(mutex_);
                started_.push_back(index);
                ++in_flight_;
                max_in_flight_ = std::max(max_in_flight_, in_flight_);
            }
            boost::asio::post(io_, [this, report] {
                {
                    const std::lock_guard lock(mutex_);
                    --in_flight_;
                }
                report(boost::system::errc::make_error_code(boost::system::errc::io_error));
            });
        };
    }

    // Adds `count` items, runs them, and waits until the event loop is idle.
    void run(std::size_t count) {
        auto runner = std::make_shared<web::batch_runner>(io_);
        for (std::size_t index = 0; index < count; ++index) {
            runner->add(item(index));
        }
        runner->run([this] { ++done_; });
        runner.reset();
        drain();
    }

    // With one thread a batch's items all start before any report runs, so
    // the count in flight shows the batch size exactly.
    void drain() {
        std::vector<std::thread> threads;
        for (int i = 0; i < threads_; ++i) {
            threads.emplace_back([this] { io_.run(); });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        io_.restart();
    }

    std::vector<std::size_t> expected_order(std::size_t count) const {
        // The batch of the last items first, then the earlier batches.
        std::vector<std::size_t> order;
        const std::size_t full = count / web::batch_runner::items_per_batch;
        for (std::size_t index = full * web::batch_runner::items_per_batch; index < count;
             ++index) {
            order.push_back(index);
        }
        for (std::size_t batch = full; batch-- > 0;) {
            for (std::size_t index = batch * web::batch_runner::items_per_batch;
                 index < (batch + 1) * web::batch_runner::items_per_batch; ++index) {
                order.push_back(index);
            }
        }
        return order;
    }

    boost::asio::io_context io_;
    std::mutex mutex_;
    std::vector<std::size_t> started_;
    std::size_t in_flight_ = 0;
    std::size_t max_in_flight_ = 0;
    std::atomic<int> done_{0};
    int threads_ = 4;
};

TEST_F(batch_fixture, no_items_done_before_run_returns) {
    auto runner = std::make_shared<web::batch_runner>(io_);
    runner->run([this] { ++done_; });
    EXPECT_EQ(done_, 1);
    drain();
    EXPECT_EQ(done_, 1);
}

TEST_F(batch_fixture, one_partial_batch) {
    run(5);
    EXPECT_EQ(done_, 1);
    EXPECT_EQ(started_, expected_order(5));
}

TEST_F(batch_fixture, full_batch_leaves_an_empty_one_that_runs_first) {
    threads_ = 1;
    auto runner = std::make_shared<web::batch_runner>(io_);
    for (std::size_t index = 0; index < 257; ++index) {
        runner->add(item(index));
    }
    runner->run([this] { ++done_; });
    // The empty batch finished inside `run`; the full one starts only from
    // the event loop.
    EXPECT_TRUE(started_.empty());
    runner.reset();
    drain();
    EXPECT_EQ(done_, 1);
    EXPECT_EQ(started_, expected_order(257));
    EXPECT_EQ(max_in_flight_, 257U);
}

TEST_F(batch_fixture, last_items_run_first_and_at_most_one_batch_in_flight) {
    threads_ = 1;
    for (const std::size_t count : {258U, 300U, 514U, 1000U}) {
        started_.clear();
        max_in_flight_ = 0;
        done_ = 0;
        run(count);
        EXPECT_EQ(done_, 1) << count;
        EXPECT_EQ(started_, expected_order(count)) << count;
        EXPECT_EQ(max_in_flight_, 257U) << count;
    }
}

TEST_F(batch_fixture, many_threads_keep_the_order_of_batches) {
    run(1000);
    EXPECT_EQ(done_, 1);
    EXPECT_EQ(started_, expected_order(1000));
    EXPECT_LE(max_in_flight_, 257U);
}

// Items are made when their batch starts, and a run that is no longer wanted
// ends before its next batch: the items of the later batches are never made.
TEST_F(batch_fixture, items_are_made_per_batch_and_a_stopped_run_makes_no_more) {
    threads_ = 1;
    std::vector<std::size_t> made;
    std::atomic<int> asked{0};
    auto runner = std::make_shared<web::batch_runner>(io_);
    runner->set_keep_going([&] { return ++asked <= 2; });
    runner->run(
        1'000'000,
        [&](std::size_t index) {
            made.push_back(index);
            return item(index);
        },
        [this] { ++done_; });
    // The first batch (the last items) is made and started inside `run`.
    EXPECT_EQ(made.size(), 1'000'000 % 257);
    runner.reset();
    drain();
    EXPECT_EQ(done_, 1);
    EXPECT_EQ(asked, 3);
    EXPECT_EQ(made.size(), 1'000'000 % 257 + 257);
    EXPECT_EQ(started_, made);
    EXPECT_EQ(made.front(), 1'000'000 / 257 * 257);
}

TEST_F(batch_fixture, throwing_or_double_reporting_items_count_once) {
    test_support::log_capture log;
    auto runner = std::make_shared<web::batch_runner>(io_);
    std::atomic<int> ran{0};
    runner->add([&](utils::completion) { throw std::runtime_error("no socket"); });
    // Registers its report, then throws: the later report must be dropped.
    runner->add([&](utils::completion report) {
        boost::asio::post(io_, [&, report] {
            ++ran;
            report({});
        });
        throw 42;
    });
    runner->add([&](utils::completion report) {
        ++ran;
        report({});
        report({});
    });
    runner->add(item(3));
    runner->run([this] { ++done_; });
    runner.reset();
    drain();
    EXPECT_EQ(done_, 1);
    EXPECT_EQ(ran, 2);
    EXPECT_EQ(started_, std::vector<std::size_t>{3});
    EXPECT_TRUE(log.contains("Exception received: no socket"));
    EXPECT_TRUE(log.contains("Unknown exception received: "));
    EXPECT_TRUE(log.contains("Double callback call for item: 2"));
    EXPECT_TRUE(log.contains("Double callback call for item: 1"));
}

} // namespace
