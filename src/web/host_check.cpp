#include "web/host_check.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/ip/host_name.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>

namespace web {
namespace {

bool is_port(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The part after a host: nothing, or a colon and digits (the port may be
// empty, as the URI grammar allows).
bool is_port_suffix(std::string_view text) {
    return text.empty() || (text.front() == ':' && is_port(text.substr(1)));
}

bool is_ipv4(std::string_view text) {
    boost::system::error_code ec;
    boost::asio::ip::make_address_v4(std::string(text), ec);
    return !ec;
}

bool is_ipv6(std::string_view text) {
    boost::system::error_code ec;
    boost::asio::ip::make_address_v6(std::string(text), ec);
    return !ec;
}

bool names_machine(std::string_view name, std::string_view machine_name) {
    using boost::beast::iequals;
    if (name.size() > 1 && name.back() == '.') {
        name.remove_suffix(1); // the fully qualified form of the same name
    }
    if (iequals(name, "localhost")) {
        return true;
    }
    if (machine_name.empty() || name.size() < machine_name.size() ||
        !iequals(name.substr(0, machine_name.size()), machine_name)) {
        return false;
    }
    const auto rest = name.substr(machine_name.size());
    return rest.empty() || iequals(rest, ".local");
}

} // namespace

bool names_this_machine(std::string_view host, std::string_view machine_name) {
    if (host.empty()) {
        return false;
    }
    if (host.front() == '[') {
        const auto close = host.find(']');
        return close != std::string_view::npos && is_ipv6(host.substr(1, close - 1)) &&
               is_port_suffix(host.substr(close + 1));
    }
    const auto colon = host.rfind(':');
    const auto name = host.substr(0, colon);
    if (colon != std::string_view::npos && !is_port_suffix(host.substr(colon))) {
        return false;
    }
    // A colon left in the name is an IPv6 address without its brackets: no
    // client writes a Host so.
    if (name.empty() || name.find(':') != std::string_view::npos) {
        return false;
    }
    return is_ipv4(name) || names_machine(name, machine_name);
}

std::string machine_name() {
    boost::system::error_code ec;
    auto name = boost::asio::ip::host_name(ec);
    return ec ? std::string() : name;
}

} // namespace web
