// oremind-scan: lists the hosts of the local IPv4 networks where oremind runs.
// Exit status 1 when at least one was found, 0 when none was, 2 when it cannot
// scan at all, 3 when the scan is incomplete: for a minute the kernel took
// nothing it sent (what was found is listed all the same).

#include "scan/scan.hpp"
#include "utils/network/interface.hpp"

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

constexpr int loop_threads = 4;

scan::address_list_t local_host_addresses() {
    std::vector<std::string> subnets;
    for (auto& network : utils::network::interface::enumerate_interfaces()) {
        subnets.push_back(std::move(network.subnet));
    }
    // A /8 is 16.7 million texts: move them, never copy.
    scan::address_list_t addresses;
    for (const auto& subnet : subnets) {
        auto hosts = utils::network::interface::enumerate_ip_adresses(subnet);
        if (addresses.empty()) {
            addresses = std::move(hosts);
        } else {
            addresses.insert(addresses.end(), std::make_move_iterator(hosts.begin()),
                             std::make_move_iterator(hosts.end()));
        }
    }
    return addresses;
}

} // namespace

int main() {
    boost::asio::io_context io;
    const scan::address_list_t addresses = local_host_addresses();

    if (!addresses.empty()) {
        if (const auto ec = scan::probe_raw_icmp(io)) {
            std::cerr << "Error: cannot open raw ICMP sockets (" << ec.message()
                      << "); run oremind-scan as root or give it CAP_NET_RAW" << std::endl;
            return 2;
        }
    }

    const auto pacer = std::make_shared<utils::network::neighbour_pacer>(io);
    // Written on a thread of the loop, read once every thread has ended.
    std::optional<utils::network::neighbour_pacer::stall_t> stall;
    pacer->give_up_after(
        scan::stall_limit,
        [&](const utils::network::neighbour_pacer::stall_t& seen) { stall = seen; });
    std::size_t index = addresses.size();
    int chain_count = 0;
    std::mutex ping_mutex;
    scan::address_list_t live;
    std::mutex http_mutex;
    scan::address_list_t found;

    std::cout << "Range scan ..." << std::endl;

    const std::function<void()> ping_chains_done = [&] {
        scan::on_ping_chains_done(chain_count, live, index, http_mutex, io, pacer, found);
    };
    // Every chain starts before any thread runs the loop, and there is no work
    // guard: the loop ends by itself once the last status call has answered.
    const auto chains = std::min(scan::max_chains, addresses.size());
    for (std::size_t i = 0; i < chains; ++i) {
        scan::scan_next_ping(addresses, index, ping_mutex, io, pacer, live, ping_chains_done);
        ++chain_count;
    }

    std::vector<std::thread> threads;
    try {
        for (int i = 0; i < loop_threads; ++i) {
            threads.emplace_back([&io] { io.run(); });
        }
    } catch (const std::system_error& e) {
        // Fewer threads only make the run slower; with none, this one runs the loop.
        std::cerr << "Warning: cannot start a thread (" << e.what()
                  << "); the scan goes on with fewer" << std::endl;
        if (threads.empty()) {
            io.run();
        }
    }
    for (auto& thread : threads) {
        thread.join();
    }

    scan::print_report(std::cout, found);
    if (stall) {
        scan::print_stall(std::cerr, *stall);
        return 3;
    }
    return found.empty() ? 0 : 1;
}
