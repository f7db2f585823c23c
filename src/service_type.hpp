#pragma once

#include <cstdint>

// Keys of the service registry.
enum class service_type : std::int32_t {
    io_context = 0,     // boost::asio::io_context&
    config_manager = 1, // std::shared_ptr<config::manager>
    plugin_manager = 2, // std::shared_ptr<plugin::manager>
    miner_manager = 3,  // std::shared_ptr<miner::manager>
    miner_device = 4,   // std::shared_ptr<miner::device>(const data::device::metadata_t&)
    remote_session = 5, // std::shared_ptr<brvmws::session>()
};
