#pragma once

#include <boost/system/error_code.hpp>

#include <future>
#include <memory>

namespace test_support {

// Runs `call` with a completion handler (one that takes an error code, such
// as a plugin's locate, reboot or detect is given) and waits for the code it
// reports.
template <typename call_t> boost::system::error_code wait_for_completion(call_t call) {
    auto done = std::make_shared<std::promise<boost::system::error_code>>();
    call([done](boost::system::error_code ec) { done->set_value(ec); });
    return done->get_future().get();
}

} // namespace test_support
