/*
 * Tests for utils::async_sequencer and utils::async_combiner. The sequencer runs added steps one
 * after another and stops at the first error. The combiner starts every added item and reports
 * once, after all of them have answered. Both are built on the fixture's two-thread io_context and
 * finish through a utils::completion taking an error_code. The report helper keeps only the first
 * completion in a future, so tests can wait with a timeout and count extra calls. Edge cases
 * covered: empty runs finishing inside run, exceptions becoming state_not_recoverable, second runs
 * refused, and duplicate reports logged and ignored.
 */
#include "support/io_threads.hpp"
#include "support/log_capture.hpp"
#include "utils/async_calls.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/errc.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using boost::system::error_code;
namespace errc = boost::system::errc;

// Gives each test an io_context served by two threads and stops the loop when the test ends.
class loop_fixture : public ::testing::Test {
protected:
    ~loop_fixture() override { loop_.stop(); }

    test_support::io_threads loop_{2};
    // io_ is initialised from loop_, which depends on loop_ being declared first.
    boost::asio::io_context& io_ = loop_.io();
};

// Waits for one report and keeps it.
struct report {
    std::promise<error_code> promise;
    std::future<error_code> future = promise.get_future();
    // calls counts every invocation. Only the first sets the promise, because a second set_value
    // on a std::promise throws.
    std::atomic<int> calls{0};

    utils::completion callback() {
        return [this](const error_code& ec) {
            if (calls++ == 0) {
                promise.set_value(ec);
            }
        };
    }
    error_code get() {
        // Waiting at most five seconds makes a missing completion fail the expectation instead of
        // stalling silently.
        EXPECT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        return future.get();
    }
};

using sequencer_test = loop_fixture;

// With nothing added, the completion runs synchronously, so the future is ready with a zero wait
// as soon as run returns.
TEST_F(sequencer_test, no_steps_reports_success_before_run_returns) {
    auto sequencer = std::make_shared<utils::async_sequencer>(io_);
    report done;
    sequencer->run(done.callback());
    ASSERT_EQ(done.future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_FALSE(done.get());
}

TEST_F(sequencer_test, first_step_inline_later_steps_posted) {
    auto sequencer = std::make_shared<utils::async_sequencer>(io_);
    const auto caller = std::this_thread::get_id();
    std::thread::id first, second;
    sequencer->add([&](utils::completion step_done) {
        first = std::this_thread::get_id();
        step_done(error_code());
    });
    // Run inline, the second step would be on the caller's thread; posted, it
    // runs on a loop thread, possibly while the first is still returning.
    sequencer->add([&](utils::completion step_done) {
        second = std::this_thread::get_id();
        step_done(error_code());
    });
    report done;
    sequencer->run(done.callback());
    EXPECT_FALSE(done.get());
    // The first step is called from run on the caller's thread; the second is posted and so lands
    // on a loop thread.
    EXPECT_EQ(first, caller);
    EXPECT_NE(second, caller);
}

// A non-empty error_code from a step skips the remaining steps and becomes the sequence's result.
TEST_F(sequencer_test, first_failure_ends_the_sequence) {
    auto sequencer = std::make_shared<utils::async_sequencer>(io_);
    std::atomic<bool> third_ran{false};
    sequencer->add([](utils::completion step_done) { step_done(error_code()); });
    sequencer->add(
        [](utils::completion step_done) { step_done(errc::make_error_code(errc::io_error)); });
    sequencer->add([&](utils::completion step_done) {
        third_ran = true;
        step_done(error_code());
    });
    report done;
    sequencer->run(done.callback());
    EXPECT_EQ(done.get(), errc::make_error_code(errc::io_error));
    EXPECT_FALSE(third_ran);
}

TEST_F(sequencer_test, exception_in_any_step_is_state_not_recoverable) {
    // The first step runs inside `run`: its exception must not reach the
    // caller either.
    for (const bool first : {true, false}) {
        SCOPED_TRACE(first ? "first step" : "later step");
        test_support::log_capture log;
        auto sequencer = std::make_shared<utils::async_sequencer>(io_);
        if (!first) {
            sequencer->add([](utils::completion step_done) { step_done(error_code()); });
        }
        sequencer->add([](utils::completion) { throw std::runtime_error("boom"); });
        report done;
        EXPECT_NO_THROW(sequencer->run(done.callback()));
        EXPECT_EQ(done.get(), errc::make_error_code(errc::state_not_recoverable));
        // The exception's message is also logged at error level.
        EXPECT_TRUE(log.contains("[error] Exception received: boom")) << log.text();
    }
}

// A step may throw an error_code instead of calling its completion. A thrown empty code counts as
// success and moves on; a thrown failure ends the sequence with that code.
TEST_F(sequencer_test, thrown_error_code_is_reported_and_a_thrown_success_goes_on) {
    auto sequencer = std::make_shared<utils::async_sequencer>(io_);
    std::atomic<bool> third_ran{false};
    sequencer->add([](utils::completion step_done) { step_done(error_code()); });
    sequencer->add([](utils::completion) { throw error_code(); });
    sequencer->add([&](utils::completion) {
        third_ran = true;
        throw errc::make_error_code(errc::timed_out);
    });
    report done;
    sequencer->run(done.callback());
    EXPECT_EQ(done.get(), errc::make_error_code(errc::timed_out));
    EXPECT_TRUE(third_ran);
}

// held keeps the only step's completion, so the first run is still pending when the second starts.
// The second run gets operation_in_progress, and the first finishes only once held is called.
TEST_F(sequencer_test, second_run_is_refused_and_the_first_goes_on) {
    auto sequencer = std::make_shared<utils::async_sequencer>(io_);
    utils::completion held;
    sequencer->add([&](utils::completion step_done) { held = step_done; });
    report first, second;
    sequencer->run(first.callback());
    sequencer->run(second.callback());
    EXPECT_EQ(second.get(), errc::make_error_code(errc::operation_in_progress));
    EXPECT_EQ(first.future.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    held(error_code());
    EXPECT_FALSE(first.get());
}

using combiner_test = loop_fixture;

TEST_F(combiner_test, no_items_reports_success_before_run_returns) {
    auto combiner = std::make_shared<utils::async_combiner>(io_);
    report done;
    combiner->run(done.callback());
    ASSERT_EQ(done.future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_FALSE(done.get());
}

// Completions arrive out of order. The result is the first failure reported (io_error from item
// 1), not item 0's timed_out, and it is delivered only after the last item answers.
TEST_F(combiner_test, reports_once_after_every_item_with_the_first_failure) {
    auto combiner = std::make_shared<utils::async_combiner>(io_);
    std::vector<utils::completion> held(3);
    for (auto& slot : held) {
        combiner->add([&slot](utils::completion item_done) { slot = item_done; });
    }
    report done;
    combiner->run(done.callback());
    // Every item was started inside run.
    for (const auto& slot : held) {
        ASSERT_TRUE(slot);
    }
    held[2](error_code());
    held[1](errc::make_error_code(errc::io_error));
    // The 20 ms pause gives a wrongly early completion time to show up before the check that none
    // has.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(done.future.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    held[0](errc::make_error_code(errc::timed_out));
    EXPECT_EQ(done.get(), errc::make_error_code(errc::io_error));
    EXPECT_EQ(done.calls, 1);
}

TEST_F(combiner_test, duplicate_reports_are_logged_and_never_complete_twice) {
    test_support::log_capture log;
    auto combiner = std::make_shared<utils::async_combiner>(io_);
    std::vector<utils::completion> held(2);
    for (auto& slot : held) {
        combiner->add([&slot](utils::completion item_done) { slot = item_done; });
    }
    report done;
    combiner->run(done.callback());
    held[0](error_code());
    held[0](error_code());
    held[1](error_code());
    EXPECT_FALSE(done.get());
    // A report after the combiner finished is ignored too.
    held[1](errc::make_error_code(errc::io_error));
    // Posting a marker and waiting for it, plus a pause, lets any stray completion from the late
    // report run before calls is checked.
    std::promise<void> drained;
    boost::asio::post(io_, [&] { drained.set_value(); });
    drained.get_future().wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(done.calls, 1);
    // Items are numbered in add order, starting at 0.
    EXPECT_TRUE(log.contains("[error] Double callback call for item: 0")) << log.text();
    EXPECT_TRUE(log.contains("[error] Double callback call for item: 1")) << log.text();
}

// A combiner accepts one run: the second is refused with operation_in_progress, while the first
// still reports success.
TEST_F(combiner_test, second_run_is_refused) {
    auto combiner = std::make_shared<utils::async_combiner>(io_);
    combiner->add([](utils::completion item_done) { item_done(error_code()); });
    report first, second;
    combiner->run(first.callback());
    combiner->run(second.callback());
    EXPECT_EQ(second.get(), errc::make_error_code(errc::operation_in_progress));
    EXPECT_FALSE(first.get());
}

} // namespace
