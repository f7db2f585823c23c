/*
 * Binds network_access_t's callbacks to the real system: interface and host-range enumeration,
 * plain ICMP pings, and scan pings and neighbour permits that go through one pacer.
 */
#include "web/configurator_impl.hpp"

#include "utils/network/icmp/icmp.hpp"
#include "utils/network/icmp/paced_ping.hpp"
#include "utils/network/ipv4.hpp"

#include <memory>

namespace web {

// The vector moves into a shared_ptr held by the lookup, so every copy of the list keeps it alive
// while addresses are read by index on demand.
address_list_t address_list_t::of(std::vector<std::string> addresses) {
    auto held = std::make_shared<const std::vector<std::string>>(std::move(addresses));
    return {held->size(), [held](std::size_t index) { return (*held)[index]; }};
}

network_access_t
network_access_t::system(const std::shared_ptr<utils::network::neighbour_pacer>& pacer) {
    network_access_t access;
    access.interfaces = [] { return utils::network::interface::enumerate_interfaces(); };
    access.addresses = [](const std::string& network) {
        auto range = std::make_shared<const utils::network::interface::host_range>(
            utils::network::interface::enumerate_host_range(network));
        // Each host is turned into text only when its index is asked for, so a large range is
        // never held as strings.
        return address_list_t{static_cast<std::size_t>(range->size()), [range](std::size_t index) {
                                  return utils::network::to_string(range->at(index));
                              }};
    };
    access.ping = [](boost::asio::io_context& io_context, const std::string& address,
                     const std::function<void(bool)>& answered) {
        utils::icmp::async_ping(io_context, address, answered);
    };
    // scan_ping and pace capture the same pacer; the plain ping above does not use it.
    access.scan_ping = [pacer](boost::asio::io_context& io_context, const std::string& address,
                               const cancelled& cancelled,
                               const std::function<void(bool)>& answered) {
        utils::icmp::async_paced_ping(io_context, pacer, address, cancelled, answered);
    };
    access.pace = [pacer](const std::string& address, const cancelled& cancelled,
                          std::function<void(permit)> go) {
        pacer->async_acquire(address, cancelled, std::move(go));
    };
    return access;
}

} // namespace web
