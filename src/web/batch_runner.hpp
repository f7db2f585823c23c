#pragma once

#include "utils/async_calls.hpp"

#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace web {

// Runs many asynchronous items with a bounded number in flight: the items are
// cut into batches of `items_per_batch` in their order, and the batches run
// one after the other, the batch of the last items first. Every item counts
// as done once it reports, whatever it reports; an item that throws while
// starting counts as done at once, and a second report of an item is dropped.
//
// Items are made batch by batch, when their batch starts, so a run over
// millions of items holds one batch at a time; a run can also end early,
// before any batch, when it is no longer wanted.
//
// Always held by a std::shared_ptr; the pending work of `run` keeps it alive
// until `done` has been called.
class batch_runner : public std::enable_shared_from_this<batch_runner> {
public:
    static constexpr std::size_t items_per_batch = 257;

    // Makes the item at `index`; may throw (the item then counts as done).
    using item_maker = std::function<utils::async_step(std::size_t index)>;

    explicit batch_runner(boost::asio::io_context& io_context);

    batch_runner(const batch_runner&) = delete;
    batch_runner& operator=(const batch_runner&) = delete;

    // An item known up front, for `run(done)`.
    void add(utils::async_step item);

    // Asked before every batch, the first included: false ends the run there,
    // and the items of the batches left are never made.
    void set_keep_going(std::function<bool()> keep_going);

    // Runs the added items. The first batch starts on the calling thread;
    // `done` is called once, after every started item has reported (before
    // `run` returns when no batch has an item). Call one `run` once.
    void run(std::function<void()> done);
    // The same over `count` items made by `make`.
    void run(std::size_t count, item_maker make, std::function<void()> done);

private:
    void run_next_batch();
    void finish();

    boost::asio::io_context& io_context_;
    std::vector<utils::async_step> added_;
    std::function<bool()> keep_going_;
    std::size_t count_ = 0;
    item_maker make_;
    std::function<void()> done_;
    // Batches not yet started; the next one is the last of them.
    std::size_t batches_left_ = 0;
    std::shared_ptr<utils::async_combiner> batch_;
};

} // namespace web
