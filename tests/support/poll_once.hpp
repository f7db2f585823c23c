#pragma once

#include "plugin/base.hpp"

#include <boost/system/error_code.hpp>

#include <future>
#include <memory>
#include <utility>

namespace test_support {

// Starts a configured plugin, waits for the report of its first poll, stops
// it, and gives the status (or an empty one) and the error (or success).
inline std::pair<data::mining::status_t, boost::system::error_code>
poll_once(const std::shared_ptr<plugin::base>& p) {
    auto result = std::make_shared<
        std::promise<std::pair<data::mining::status_t, boost::system::error_code>>>();
    p->status_handler = [result](data::mining::status_t&& s) {
        result->set_value({std::move(s), {}});
    };
    p->error_handler = [result](const boost::system::error_code& ec) {
        result->set_value({{}, ec});
    };
    p->start();
    auto out = result->get_future().get();
    p->stop();
    return out;
}

} // namespace test_support
