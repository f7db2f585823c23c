#pragma once

#include "miner/device.hpp"

#include <boost/system/error_code.hpp>

#include <functional>
#include <memory>
#include <vector>

namespace miner {

// Owns one running device per configured miner.
class manager {
public:
    virtual ~manager() = default;
    virtual void start(const std::function<void(const boost::system::error_code&)>& done) = 0;
    virtual void stop(const std::function<void()>& done) = 0;
    // Stops every device and builds them anew from the current settings.
    virtual void restart(const std::function<void(const boost::system::error_code&)>& done) = 0;
    // A copy of the device table; safe from any thread.
    virtual std::vector<std::shared_ptr<device>> devices() = 0;
};

} // namespace miner
