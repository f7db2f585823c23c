#include "web/batch_runner.hpp"

#include "brv/log/logger.hpp"

#include <boost/system/errc.hpp>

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
    : io_context_(io_context) {
    batches_.push_back(std::make_shared<utils::async_combiner>(io_context_));
}

void batch_runner::add(utils::async_step item) {
    batches_.back()->add([item = std::move(item), index = added_](utils::completion report) {
        start_item(item, index, report);
    });
    ++added_;
    // A full batch always gets a successor, so a multiple of the batch size
    // leaves an empty last batch (which, running first, finishes at once).
    if (++counter_ >= items_per_batch) {
        counter_ = 0;
        batches_.push_back(std::make_shared<utils::async_combiner>(io_context_));
    }
}

void batch_runner::run(std::function<void()> done) {
    sequencer_ = std::make_shared<utils::async_sequencer>(io_context_);
    // The deque owns the combiners and this runner owns the deque; the steps
    // and the combiners' completions point at them without owning them.
    for (auto batch = batches_.rbegin(); batch != batches_.rend(); ++batch) {
        sequencer_->add([combiner = batch->get()](utils::completion step_done) {
            combiner->run([step_done](const boost::system::error_code&) { step_done(success()); });
        });
    }
    sequencer_->run([self = shared_from_this(),
                     done = std::move(done)](const boost::system::error_code&) { done(); });
}

} // namespace web
