#pragma once

#include "plugin/plugins/common/http_request_response.hpp"
#include "utils/network/neighbour_pacer.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

// The two phases of oremind-scan. A chain takes one address after the other
// from the back of a shared list until the list is exhausted; every piece of
// state it works on belongs to `main` and outlives the event loop's threads.
// Pings and status calls wait for the pacer of new neighbours, so that a
// wide local network never fills the kernel's neighbour table.
namespace scan {

using pacer_ptr = std::shared_ptr<utils::network::neighbour_pacer>;

// Chains per phase: also caps the raw and the TCP sockets open at once.
inline constexpr std::size_t max_chains = 256;
// A scan during which the kernel took nothing sent for this long gives up
// waiting for new room: the addresses not yet pinged are left, and the hosts
// that answered are still asked.
inline constexpr std::chrono::seconds stall_limit{60};
// After that, how long a status call waits for room when its host's
// neighbour entry is gone: long enough for a probe of the table.
inline constexpr std::chrono::seconds status_wait_after_stall{5};
// Fixed, whatever web port the services were given.
inline constexpr std::uint16_t status_port = 8080;
inline constexpr const char* status_target = "/v1/status";

using address_list_t = std::vector<std::string>;

// Ping phase. Takes the next address under `ping_mutex` and pings it; with
// none left, calls `chain_done` while still holding `ping_mutex`.
void scan_next_ping(const address_list_t& addresses, std::size_t& index, std::mutex& ping_mutex,
                    boost::asio::io_context& io, const pacer_ptr& pacer, address_list_t& live,
                    const std::function<void()>& chain_done);

// Completion of one ping: records a live host, then goes on with the chain.
void on_ping_result(bool answered, const std::string& address, const address_list_t& addresses,
                    std::size_t& index, std::mutex& ping_mutex, boost::asio::io_context& io,
                    const pacer_ptr& pacer, address_list_t& live,
                    const std::function<void()>& chain_done);

// The completion every ping chain shares, called under the ping mutex. The
// last one starts the HTTP phase from inside that call, so the event loop
// never runs out of work between the phases.
void on_ping_chains_done(int& chain_count, const address_list_t& live, std::size_t& index,
                         std::mutex& http_mutex, boost::asio::io_context& io,
                         const pacer_ptr& pacer, address_list_t& found);

// HTTP phase. Takes the next live host under `http_mutex` and asks it for the
// status page; with none left the chain ends.
void scan_next_http(const address_list_t& live, std::size_t& index, std::mutex& http_mutex,
                    boost::asio::io_context& io, const pacer_ptr& pacer, address_list_t& found);

std::shared_ptr<common::http::request_response_client>
make_status_client(boost::asio::io_context& io, const std::string& address);

// Completion of one status call: any answer the client takes as success
// counts as a running instance.
void on_status_result(std::string&& set_cookie, std::string&& body,
                      const boost::system::error_code& ec, const std::string& address,
                      const address_list_t& live, std::size_t& index, std::mutex& http_mutex,
                      boost::asio::io_context& io, const pacer_ptr& pacer, address_list_t& found);

// Opens and closes one raw ICMPv4 socket: without that right every ping
// would fail and the run would read as "nothing found".
boost::system::error_code probe_raw_icmp(boost::asio::io_context& io);

// The lines after the scan: nothing when nothing was found.
void print_report(std::ostream& out, const address_list_t& found);

// The one line of a scan that gave up because the kernel took nothing it sent:
// it names the neighbour table when its reading showed no room, else the
// error the kernel refused with; the table's last reading when there was one.
void print_stall(std::ostream& out, const utils::network::neighbour_pacer::stall_t& stall);

} // namespace scan
