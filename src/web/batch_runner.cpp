#include "web/batch_runner.hpp"

#include "brv/log/logger.hpp"

#include <boost/asio/post.hpp>
#include <boost/system/errc.hpp>

#include <algorithm>
#include <atomic>
#include <exception>
#include <utility>

namespace web {

namespace {

boost::system::error_code success() {
    return boost::system::errc::make_error_code(boost::system::errc::success);
}

// Starts one item so that its batch hears from it exactly once. The first
// batch starts on the thread that runs the runner, often inside a caller's
// try block: an exception must not leave while other items are in flight.
void start_item(const utils::async_step& item, std::size_t index, const utils::completion& report) {
    std::shared_ptr<std::atomic<bool>> reported;
    try {
        reported = std::make_shared<std::atomic<bool>>(false);
        item([reported, report, index](const boost::system::error_code&) {
            if (reported->exchange(true)) {
                // The batch may be gone already: never pass this on.
                BRV_LOG_ERROR("Double callback call for item: " << index);
                return;
            }
            report(success());
        });
        return;
    } catch (const std::exception& e) {
        BRV_LOG_ERROR("Exception received: " << e.what());
    } catch (...) {
        BRV_LOG_ERROR("Unknown exception received: ");
    }
    if (!reported || !reported->exchange(true)) {
        report(success());
    }
}

} // namespace

batch_runner::batch_runner(boost::asio::io_context& io_context)
    : io_context_(io_context) {}

void batch_runner::add(utils::async_step item) {
    added_.push_back(std::move(item));
}

void batch_runner::set_keep_going(std::function<bool()> keep_going) {
    keep_going_ = std::move(keep_going);
}

void batch_runner::run(std::function<void()> done) {
    const std::size_t count = added_.size();
    run(
        count, [this](std::size_t index) { return std::move(added_[index]); }, std::move(done));
}

void batch_runner::run(std::size_t count, item_maker make, std::function<void()> done) {
    count_ = count;
    make_ = std::move(make);
    done_ = std::move(done);
    // A full last batch is followed by an empty one, which, running first,
    // finishes at once.
    batches_left_ = count_ / items_per_batch + 1;
    run_next_batch();
}

void batch_runner::run_next_batch() {
    if (batches_left_ == 0 || (keep_going_ && !keep_going_())) {
        finish();
        return;
    }
    const std::size_t first = --batches_left_ * items_per_batch;
    const std::size_t end = std::min(first + items_per_batch, count_);
    // Held here too until its `run` returns: its items may all report inside
    // `run`, and the run may end (or the next batch replace it) right then.
    const auto batch = std::make_shared<utils::async_combiner>(io_context_);
    batch_ = batch;
    for (std::size_t index = first; index < end; ++index) {
        utils::async_step item;
        try {
            item = make_(index);
        } catch (const std::exception& e) {
            // Left empty: starting it fails, so it counts as done at once.
            BRV_LOG_ERROR("Exception received: " << e.what());
        }
        batch->add([item = std::move(item), index](utils::completion report) {
            start_item(item, index, report);
        });
    }
    // The combiner reports on its strand; the next batch starts from the
    // event loop, never inside the last item's report.
    batch->run([self = shared_from_this()](const boost::system::error_code&) {
        if (self->batches_left_ == 0) {
            self->finish();
            return;
        }
        boost::asio::post(self->io_context_, [self] { self->run_next_batch(); });
    });
}

void batch_runner::finish() {
    auto done = std::move(done_);
    // What the run held goes before `done` answers.
    batch_.reset();
    make_ = nullptr;
    keep_going_ = nullptr;
    added_.clear();
    added_.shrink_to_fit();
    if (done) {
        done();
    }
}

} // namespace web
