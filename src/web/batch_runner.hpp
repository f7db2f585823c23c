#pragma once

#include "utils/async_calls.hpp"

#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>

namespace web {

// Runs many asynchronous items with a bounded number in flight: the items are
// cut into batches of `items_per_batch` in the order they are added, and the
// batches run one after the other, the batch of the last items first. Every
// item counts as done once it reports, whatever it reports; an item that
// throws while starting counts as done at once, and a second report of an
// item is dropped.
//
// Always held by a std::shared_ptr; the pending work of `run` keeps it alive
// until `done` has been called.
class batch_runner : public std::enable_shared_from_this<batch_runner> {
public:
    static constexpr std::size_t items_per_batch = 257;

    explicit batch_runner(boost::asio::io_context& io_context);

    batch_runner(const batch_runner&) = delete;
    batch_runner& operator=(const batch_runner&) = delete;

    void add(utils::async_step item);

    // Starts the first batch on the calling thread; `done` is called once,
    // after every item has reported (before `run` returns when no batch has
    // an item). Call once.
    void run(std::function<void()> done);

private:
    boost::asio::io_context& io_context_;
    std::deque<std::shared_ptr<utils::async_combiner>> batches_;
    std::size_t counter_ = 0;
    std::size_t added_ = 0;
    std::shared_ptr<utils::async_sequencer> sequencer_;
};

} // namespace web
