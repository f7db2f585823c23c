// oremind-fleet: measures oremind against a fleet of simulated Canaan miners
// and a fake remote-management server, beside a floor client that does the
// same network work without any logic. See the README, "Benchmarks".

#include "driver.hpp"
#include "roles.hpp"

#include <boost/program_options.hpp>

#include <unistd.h>

#include <exception>
#include <filesystem>
#include <iostream>
#include <string>

namespace po = boost::program_options;

namespace {

// Empty when /proc/self/exe cannot be read, which makes the default agent path below a bare
// relative "oremind".
std::string own_path() {
    std::error_code ec;
    const auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string{} : path.string();
}

// The first argument chooses the role: "sim" and "floor" are the helper processes, and anything
// else is a driver run with that argument parsed as an option.
int run(int argc, char** argv) {
    const std::string role = argc > 1 ? argv[1] : "";
    if (role == "sim") {
        fleet::simulator_role_t sim;
        po::options_description options;
        options.add_options()("miners", po::value(&sim.miners)->required())(
            "miner-port", po::value(&sim.miner_port)->required())(
            "server-address", po::value(&sim.server_address)->required())(
            "server-port", po::value(&sim.server_port)->required())(
            "cert", po::value(&sim.certificate)->required())("key",
                                                             po::value(&sim.key)->required())(
            "threads", po::value(&sim.threads))("nul", po::bool_switch(&sim.trailing_nul));
        po::variables_map values;
        // Parsing from argv + 1 makes the role word stand where the program name would be, which
        // parse_command_line skips.
        po::store(po::parse_command_line(argc - 1, argv + 1, options), values);
        // notify throws when a required option is missing; main reports the message and returns 1.
        po::notify(values);
        fleet::run_simulator(sim);
    }
    if (role == "floor") {
        fleet::floor_role_t floor;
        po::options_description options;
        options.add_options()("miners", po::value(&floor.miners)->required())(
            "miner-port", po::value(&floor.miner_port)->required())(
            "server-address", po::value(&floor.server_address)->required())(
            "server-port", po::value(&floor.server_port)->required())(
            "server-name", po::value(&floor.server_name)->required());
        po::variables_map values;
        po::store(po::parse_command_line(argc - 1, argv + 1, options), values);
        po::notify(values);
        fleet::run_floor(floor);
    }

    fleet::driver_options_t driver;
    driver.self = own_path();
    // By default the measured agent is the oremind executable in the same folder as this program.
    driver.oremind = (std::filesystem::path(driver.self).parent_path() / "oremind").string();
    // Read as plain seconds counts and turned into durations once parsing is done.
    unsigned window = 90;
    unsigned login_timeout = 180;
    po::options_description options("oremind-fleet [options] (as root, in a private network "
                                    "namespace: `make bench` runs it so)");
    options.add_options()("help,h", "this text")(
        "miners", po::value(&driver.miners)->default_value(driver.miners),
        "simulated miners, one rig each")("window", po::value(&window)->default_value(window),
                                          "seconds measured once every rig has logged in")(
        "json", po::bool_switch(&driver.json), "print only the JSON line")(
        "oremind", po::value(&driver.oremind)->default_value(driver.oremind),
        "the agent to measure")("compare", po::value(&driver.compare),
                                "a file whose last JSON line is an earlier run, shown beside")(
        "login-timeout", po::value(&login_timeout)->default_value(login_timeout),
        "seconds to wait for every rig's login before measuring anyway")(
        "verbosity", po::value(&driver.verbosity)->default_value(driver.verbosity),
        "the agent's -b")("nul", po::bool_switch(&driver.trailing_nul),
                          "miners end every reply with a NUL byte")(
        "simulator-threads",
        po::value(&driver.simulator_threads)->default_value(driver.simulator_threads),
        "threads of each simulator process")(
        "smoke", po::bool_switch(&driver.smoke),
        "fail unless every rig logged in and was polled in the window")(
        "keep", po::bool_switch(&driver.keep), "keep the run's folder (configuration, logs)");
    po::variables_map values;
    // Unknown options or bad values throw here and end the program through main's handler with
    // exit code 1.
    po::store(po::parse_command_line(argc, argv, options), values);
    po::notify(values);
    // Help is checked after notify, which is harmless here because no driver option is required.
    if (values.count("help") != 0) {
        std::cout << options << "\n";
        return 0;
    }
    driver.window = std::chrono::seconds(window);
    driver.login_timeout = std::chrono::seconds(login_timeout);
    return fleet::run_driver(driver);
}

} // namespace

int main(int argc, char** argv) {
    // Every failure of the roles, the option parsing and the driver reaches the user as one line
    // on stderr and exit code 1.
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "oremind-fleet: " << e.what() << std::endl;
        return 1;
    }
}
