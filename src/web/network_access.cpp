#include "web/configurator_impl.hpp"

#include "utils/network/icmp/icmp.hpp"

namespace web {

network_access_t network_access_t::system() {
    network_access_t access;
    access.interfaces = [] { return utils::network::interface::enumerate_interfaces(); };
    access.addresses = [](const std::string& network) {
        return utils::network::interface::enumerate_ip_adresses(network);
    };
    access.ping = [](boost::asio::io_context& io_context, const std::string& address,
                     const std::function<void(bool)>& answered) {
        utils::icmp::async_ping(io_context, address, answered);
    };
    return access;
}

} // namespace web
