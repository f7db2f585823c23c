#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace utils {

using completion = std::function<void(const boost::system::error_code&)>;
// An asynchronous operation that receives its completion and calls it once.
using async_step = std::function<void(completion)>;

// Runs steps one after the other and reports once: the first failure, or
// success after the last step. The first step runs inside `run`; later steps
// are posted, never run inside the previous step's completion. A step that
// throws fails the sequence (state_not_recoverable, or the thrown error code);
// nothing leaves `run`. The sequencer does not keep itself alive: its owner holds it until `done`
// has run.
class async_sequencer {
public:
    explicit async_sequencer(boost::asio::io_context& io_context)
        : io_context_(io_context) {}

    void add(async_step step) { steps_.push_back(std::move(step)); }

    void run(const completion& done);
    void execute_next_item(const completion& done, const boost::system::error_code& ec);

private:
    void run_step(const completion& done, std::size_t index);

    boost::asio::io_context& io_context_;
    std::vector<async_step> steps_;
    std::size_t index_ = 0;
    bool started_ = false;
};

// Starts every item at once and reports once, after each item has reported:
// the first failure that arrived, or success. Reports are serialised on the
// combiner's strand. The owner holds the combiner until `done` has run.
class async_combiner {
public:
    explicit async_combiner(boost::asio::io_context& io_context)
        : strand_(boost::asio::make_strand(io_context)) {}

    void add(async_step item) { items_.push_back(std::move(item)); }

    void run(const completion& done);
    void item_finished(const completion& done, const boost::system::error_code& ec,
                       std::uint64_t index);

private:
    // A strand of its own: the io_context's legacy strands share a fixed pool
    // of implementations, so thousands of polls would queue behind each other.
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    std::vector<async_step> items_;
    std::vector<std::uint64_t> counts_;
    std::vector<boost::system::error_code> errors_;
    std::size_t pending_ = 0;
    bool started_ = false;
    bool finished_ = false;
};

} // namespace utils
