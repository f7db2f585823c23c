#pragma once

#include "data/device/metadata.hpp"

#include <boost/system/error_code.hpp>

#include <functional>
#include <optional>
#include <string>

namespace miner {

// One configured miner while the service runs: where its plugin meets its
// remote session.
class device {
public:
    // What a device reports after each accepted poll.
    struct metadata_t {
        std::string mining_address;
        std::string worker_name;
        std::string ip;
    };

    virtual ~device() = default;

    // Completes before it returns.
    virtual void start(const std::function<void(const boost::system::error_code&)>& done) = 0;
    virtual void stop() = 0;
    virtual void set_metadata_handler(const std::function<void(const metadata_t&)>& handler) = 0;
    // A copy of the configured miner.
    virtual data::device::metadata_t metadata() = 0;
    // A copy of the miner's current problem, if it has one.
    virtual std::optional<std::string> error() = 0;
};

} // namespace miner
