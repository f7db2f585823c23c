#include "scan/scan.hpp"

#include "utils/network/icmp/paced_ping.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/icmp.hpp>

#include <algorithm>
#include <iostream>
#include <utility>

namespace scan {

void scan_next_ping(const address_list_t& addresses, std::size_t& index, std::mutex& ping_mutex,
                    boost::asio::io_context& io, const pacer_ptr& pacer, address_list_t& live,
                    const std::function<void()>& chain_done) {
    std::lock_guard lock(ping_mutex);
    if (index == 0) {
        // Still under the ping mutex: the chain count and the start of the
        // HTTP phase are guarded by it.
        chain_done();
        return;
    }
    --index;
    const std::string& address = addresses[index];
    // The ping never calls back inside this call, so holding the mutex here
    // cannot deadlock. The tool has no deadline: only a pacer that gave up
    // ends its wait for room, and then the addresses left are not pinged.
    utils::icmp::async_paced_ping(
        io, pacer, address, [pacer] { return pacer->given_up(); },
        [&addresses, &index, &ping_mutex, &io, pacer, &live, address, chain_done](bool answered) {
            on_ping_result(answered, address, addresses, index, ping_mutex, io, pacer, live,
                           chain_done);
        });
}

void on_ping_result(bool answered, const std::string& address, const address_list_t& addresses,
                    std::size_t& index, std::mutex& ping_mutex, boost::asio::io_context& io,
                    const pacer_ptr& pacer, address_list_t& live,
                    const std::function<void()>& chain_done) {
    if (answered) {
        std::lock_guard lock(ping_mutex);
        live.push_back(address);
    }
    // Released before the next step takes it again: the mutex is not recursive.
    scan_next_ping(addresses, index, ping_mutex, io, pacer, live, chain_done);
}

void on_ping_chains_done(int& chain_count, const address_list_t& live, std::size_t& index,
                         std::mutex& http_mutex, boost::asio::io_context& io,
                         const pacer_ptr& pacer, address_list_t& found) {
    if (chain_count <= 0) {
        return;
    }
    if (--chain_count != 0) {
        return;
    }
    // Every ping chain has ended: the index is free for the HTTP phase, and
    // the live list no longer changes.
    index = live.size();
    std::cout << "Instance scan ..." << std::endl;
    const auto chains = std::min(max_chains, live.size());
    for (std::size_t i = 0; i < chains; ++i) {
        scan_next_http(live, index, http_mutex, io, pacer, found);
        ++chain_count;
    }
}

void scan_next_http(const address_list_t& live, std::size_t& index, std::mutex& http_mutex,
                    boost::asio::io_context& io, const pacer_ptr& pacer, address_list_t& found) {
    std::lock_guard lock(http_mutex);
    if (index == 0) {
        return;
    }
    --index;
    const std::string& address = live[index];
    // The host's neighbour entry may have been collected since its ping: the
    // connection may need a new one, so it waits for room like a ping. The
    // permit is held until the call has answered. Once the pacer has given
    // up, a host with an entry is asked at once, and one without waits a
    // while, not another stall limit.
    pacer->async_acquire(
        address,
        [pacer, since = utils::network::neighbour_pacer::clock::now()] {
            return pacer->given_up() &&
                   utils::network::neighbour_pacer::clock::now() - since >= status_wait_after_stall;
        },
        [address, &live, &index, &http_mutex, &io, pacer,
         &found](utils::network::neighbour_pacer::permit permit) {
            if (!permit) {
                // No room for the host's entry: it is not asked.
                on_status_result({}, {}, boost::asio::error::operation_aborted, address, live,
                                 index, http_mutex, io, pacer, found);
                return;
            }
            auto client = make_status_client(io, address);
            // The completion holds the client until it has answered; the client
            // never calls back inside `get`.
            client->get(status_target,
                        [client, permit, address, &live, &index, &http_mutex, &io, pacer,
                         &found](std::string&& set_cookie, std::string&& body,
                                 const boost::system::error_code& ec) mutable {
                            permit.reset();
                            on_status_result(std::move(set_cookie), std::move(body), ec, address,
                                             live, index, http_mutex, io, pacer, found);
                        });
        });
}

std::shared_ptr<common::http::request_response_client>
make_status_client(boost::asio::io_context& io, const std::string& address) {
    return std::make_shared<common::http::request_response_client>(io, address, status_port,
                                                                   std::string{}, std::string{});
}

void on_status_result(std::string&& /*set_cookie*/, std::string&& /*body*/,
                      const boost::system::error_code& ec, const std::string& address,
                      const address_list_t& live, std::size_t& index, std::mutex& http_mutex,
                      boost::asio::io_context& io, const pacer_ptr& pacer, address_list_t& found) {
    // 200 or 302, or 200 after one Digest answer; what the page says does not
    // matter.
    if (!ec) {
        std::lock_guard lock(http_mutex);
        found.push_back(address);
    }
    scan_next_http(live, index, http_mutex, io, pacer, found);
}

boost::system::error_code probe_raw_icmp(boost::asio::io_context& io) {
    boost::asio::ip::icmp::socket socket(io);
    boost::system::error_code ec;
    socket.open(boost::asio::ip::icmp::v4(), ec);
    if (ec) {
        return ec;
    }
    boost::system::error_code ignored;
    socket.close(ignored);
    return {};
}

void print_report(std::ostream& out, const address_list_t& found) {
    if (found.empty()) {
        return;
    }
    const bool one = found.size() == 1;
    out << "Error: Oremind " << (one ? "instance" : "instances") << " found!\n";
    out << "Present on the following " << (one ? "device" : "devices") << ":\n";
    for (const auto& address : found) {
        out << address << '\n';
    }
    out.flush();
}

void print_stall(std::ostream& out, const utils::network::neighbour_pacer::stall_t& stall) {
    const bool table = stall.table_full || !stall.refusal;
    if (table) {
        out << "Error: the kernel's neighbour table had no room for new addresses for "
            << stall_limit.count() << " s";
    } else {
        out << "Error: the kernel refused what the scan sent for " << stall_limit.count()
            << " s: " << stall.refusal.message();
    }
    if (const auto& reading = stall.reading) {
        out << " (" << (table ? "" : "neighbour table: ") << reading->entries
            << " entries, gc_thresh3 " << reading->thresh3 << ")";
    }
    out << "; the scan is incomplete" << std::endl;
}

} // namespace scan
