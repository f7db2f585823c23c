#include "utils/async_calls.hpp"

#include "brv/log/logger.hpp"

#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/system/errc.hpp>

#include <exception>

namespace utils {

namespace {

boost::system::error_code generic(boost::system::errc::errc_t code) {
    return boost::system::errc::make_error_code(code);
}

} // namespace

void async_sequencer::run(const completion& done) {
    if (started_) {
        done(generic(boost::system::errc::operation_in_progress));
        return;
    }
    started_ = true;
    if (steps_.empty()) {
        done(generic(boost::system::errc::success));
        return;
    }
    index_ = 0;
    // The first step runs on the caller's thread, guarded like every later
    // one: a throwing step is a failed sequence, whoever called `run`.
    run_step(done, 0);
}

void async_sequencer::execute_next_item(const completion& done,
                                        const boost::system::error_code& ec) {
    if (ec) {
        done(ec);
        return;
    }
    ++index_;
    if (index_ < steps_.size()) {
        // The next step continues this sequence: deferred, it runs on this
        // worker after the current handler instead of waking another one.
        boost::asio::defer(io_context_, [this, done, index = index_] { run_step(done, index); });
        return;
    }
    done(generic(boost::system::errc::success));
}

void async_sequencer::run_step(const completion& done, std::size_t index) {
    // Exactly one of the branches below reports; the report may release the
    // sequencer, so nothing touches `this` after it.
    boost::system::error_code failure;
    try {
        steps_[index](
            [this, done](const boost::system::error_code& ec) { execute_next_item(done, ec); });
        return;
    } catch (const boost::system::error_code& ec) {
        BRV_LOG_ERROR("Exception received: " << ec.to_string() << ":" << ec.message());
        failure = ec;
    } catch (const std::exception& e) {
        BRV_LOG_ERROR("Exception received: " << e.what());
        failure = generic(boost::system::errc::state_not_recoverable);
    } catch (...) {
        BRV_LOG_ERROR("Unknown exception received: ");
        failure = generic(boost::system::errc::state_not_recoverable);
    }
    execute_next_item(done, failure);
}

void async_combiner::run(const completion& done) {
    if (started_) {
        done(generic(boost::system::errc::operation_in_progress));
        return;
    }
    started_ = true;
    if (items_.empty()) {
        finished_ = true;
        done(generic(boost::system::errc::success));
        return;
    }
    counts_.assign(items_.size(), 0);
    pending_ = items_.size();
    for (std::uint64_t index = 0; index < items_.size(); ++index) {
        items_[index]([this, done, index](const boost::system::error_code& ec) {
            boost::asio::dispatch(strand_,
                                  [this, done, index, ec] { item_finished(done, ec, index); });
        });
    }
}

void async_combiner::item_finished(const completion& done, const boost::system::error_code& ec,
                                   std::uint64_t index) {
    if (index >= counts_.size()) {
        return;
    }
    if (finished_ || counts_[index] > 0) {
        ++counts_[index];
        // Every item of the system reports exactly once; a second report, and
        // any report after the combiner finished, is a bug worth seeing but
        // must not call `done` twice.
        BRV_LOG_ERROR("Double callback call for item: " << index);
        return;
    }
    if (ec) {
        errors_.push_back(ec);
    }
    ++counts_[index];
    if (--pending_ > 0) {
        return;
    }
    finished_ = true;
    done(errors_.empty() ? generic(boost::system::errc::success) : errors_.front());
}

} // namespace utils
