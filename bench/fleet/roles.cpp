/*
 * Runs the two helper roles as processes that the driver steers line by line over standard input
 * and output. run_simulator puts the miner simulator and the remote server on one shared event
 * loop, prints "ready" and answers commands until "quit" or end of input. run_floor starts the
 * floor client on a single thread and answers "ok" to every line until "quit". Both end through
 * finish, which exits without running destructors, so objects still referenced by queued handlers
 * are never torn down under them.
 */
#include "roles.hpp"

#include "figures.hpp"
#include "floor_client.hpp"
#include "remote_server.hpp"
#include "simulator.hpp"

#include "build_config.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <boost/asio/post.hpp>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fleet {

namespace {

namespace asio = boost::asio;

// The event loop on `threads` threads. A role ends with `finish`, never by
// unwinding: handlers still queued refer to the objects the role made.
class loop {
public:
    // The work guard keeps io.run() from returning while the queue is empty. The threads are never
    // joined, and destroying a loop with joinable threads would call std::terminate, which is
    // another reason roles end through finish.
    explicit loop(std::size_t threads)
        : guard_(asio::make_work_guard(io)) {
        for (std::size_t i = 0; i < threads; ++i) {
            threads_.emplace_back([this] { io.run(); });
        }
    }

    // Declared before guard_, so it is constructed before the work guard that the constructor
    // builds from it.
    asio::io_context io;

private:
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

// Ends the process at once, its sockets closed by the kernel.
[[noreturn]] void finish() {
    // std::_Exit does not flush stdio buffers, so buffered output is pushed out first.
    std::cout.flush();
    std::_Exit(0);
}

// Writes one flat JSON object per report. lateness_max is taken as the 1.0 quantile.
std::string report_json(simulator_report_t simulated, server_report_t served) {
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> json(text);
    json.StartObject();
    json.Key("miners");
    json.Uint64(simulated.miners);
    json.Key("miners_polled");
    json.Uint64(simulated.miners_polled);
    json.Key("polls_min");
    json.Uint(simulated.polls_min);
    json.Key("polls_max");
    json.Uint(simulated.polls_max);
    json.Key("polls");
    json.Uint64(simulated.polls);
    json.Key("lateness_samples");
    json.Uint64(simulated.lateness.size());
    json.Key("lateness_p50");
    json.Double(quantile(simulated.lateness, 0.50));
    json.Key("lateness_p99");
    json.Double(quantile(simulated.lateness, 0.99));
    json.Key("lateness_max");
    json.Double(quantile(simulated.lateness, 1.0));
    json.Key("unknown_requests");
    json.Uint64(simulated.unknown_requests);
    json.Key("out_of_order");
    json.Uint64(simulated.out_of_order);
    json.Key("miner_connections");
    json.Uint64(simulated.connections);
    json.Key("rigs");
    json.Uint64(served.rigs);
    json.Key("first_logins");
    json.StartArray();
    for (const double at : served.first_logins) {
        json.Double(at);
    }
    json.EndArray();
    json.Key("states_min");
    json.Uint(served.states_min);
    json.Key("states_max");
    json.Uint(served.states_max);
    json.Key("states");
    json.Uint64(served.states);
    json.Key("reconnects");
    json.Uint64(served.reconnects);
    json.Key("open_connections");
    json.Uint64(served.open_connections);
    json.Key("other_messages");
    json.Uint64(served.other_messages);
    json.Key("login_bytes");
    json.Double(served.login_bytes);
    json.Key("state_bytes");
    json.Double(served.state_bytes);
    json.EndObject();
    // GetString points into the buffer, which is copied into the returned std::string before the
    // buffer is destroyed.
    return text.GetString();
}

} // namespace

void run_simulator(const simulator_role_t& role) {
    loop events(role.threads);
    miner_simulator miners(events.io, role.miners, role.miner_port, om::build::pool_domain,
                           role.trailing_nul, role.poll_interval);
    remote_server server(events.io, role.server_address, role.server_port, role.certificate,
                         role.key);
    miners.start();
    server.start();
    // Printed only after both start calls return; a port that cannot be bound throws before
    // "ready" is printed.
    std::cout << "ready" << std::endl;

    std::string line;
    // The first word of each line picks the command, and end of input ends the loop just like
    // "quit".
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "mark") {
            miners.mark_window();
            server.mark_window();
            std::cout << "ok" << std::endl;
        } else if (command == "report") {
            std::int64_t start_ns = 0;
            // When no number follows "report", start_ns stays 0 and first logins are measured from
            // zero.
            words >> start_ns;
            std::cout << report_json(miners.report(), server.report(start_ns)) << std::endl;
        } else if (command == "rigs") {
            // Answers with the number of distinct rigs that have logged in so far.
            std::cout << server.rigs() << std::endl;
        } else if (command == "quit") {
            break;
        } else {
            std::cout << "error unknown command" << std::endl;
        }
    }
    finish();
}

void run_floor(const floor_role_t& role) {
    // One thread: the floor is the least an agent can spend, and nothing of
    // it needs a second one.
    loop events(1);
    floor_client client(events.io, {role.miners,
                                    role.miner_port,
                                    {asio::ip::make_address(role.server_address), role.server_port},
                                    role.server_name,
                                    role.poll_interval});
    // Posting makes start run on the loop's thread rather than the main thread; the reference
    // stays valid because run_floor never returns.
    asio::post(events.io, [&client] { client.start(); });
    std::cout << "ready" << std::endl;
    std::string line;
    // Every line other than "quit" gets "ok", so the driver can check that the process still
    // answers.
    while (std::getline(std::cin, line) && line != "quit") {
        std::cout << "ok" << std::endl;
    }
    finish();
}

} // namespace fleet
