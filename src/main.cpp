/*
 * Entry point of the program. main ignores SIGPIPE, blocks SIGINT and SIGTERM, and stops when
 * another process of the same name is counted. run then parses the command line into params. Help,
 * version and a missing configuration end early; otherwise run hands params either to ss or to an
 * om_app, and their result becomes the exit code. Any std::exception thrown on the way is printed,
 * and the program exits with 1.
 */
#include "data/config/params.hpp"
#include "om.hpp"
#include "platform/linux/process_list.hpp"
#include "ss.hpp"

#include <boost/any.hpp>
#include <boost/program_options.hpp>

#include <charconv>
#include <csignal>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <pthread.h>
#include <string>
#include <system_error>

namespace po = boost::program_options;

namespace {

const std::string& program_name() {
    static const std::string name = "oremind";
    return name;
}

const std::string& program_version() {
    static const std::string version = "1.0.0";
    return version;
}

const std::string& build_name() {
    static const std::string build = "production";
    return build;
}

// A port number on the command line: plain decimal digits up to 65535. The
// library's own conversion would take "-1" as 65535.
struct port_option {
    std::uint16_t value = 0;
};

// Boost.Program_options picks this overload for port_option values. "8080" gives 8080. "-1" makes
// from_chars stop at the sign, "80x" leaves stop short of end, and "70000" converts but exceeds
// 65535; each of these throws invalid_option_value.
void validate(boost::any& out, const std::vector<std::string>& tokens, port_option*, int) {
    po::validators::check_first_occurrence(out);
    const std::string& text = po::validators::get_single_string(tokens);
    unsigned value = 0;
    const auto* end = text.data() + text.size();
    const auto [stop, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || stop != end || value > 65535) {
        throw po::invalid_option_value(text);
    }
    out = port_option{static_cast<std::uint16_t>(value)};
}

int run(int argc, char** argv) {
    data::config::params params;
    std::string working_directory;
    // Seeded from the params default, so an absent option keeps that value. The "8080" string is
    // only the text shown in the help.
    port_option www_port{params.www_port};

    po::options_description description("Oremind options");
    // clang-format off
    description.add_options()
        ("configuration,c", po::value<std::string>(&params.configuration), "Configuration [mandatory]")
        ("working-directory,d", po::value<std::string>(&working_directory), "Working directory <optional>")
        ("verbosity,b", po::value<std::string>(&params.verbosity)->default_value("info"),
         "Verbosity level <optional> [info, fatal, error, debug]")
        ("log-file,l", po::value<std::string>(&params.log_file), "Log file <optional>")
        ("www-interface", po::value<std::string>(&params.www_interface)->default_value("0.0.0.0"),
         "Web server binding interface")
        ("www-port", po::value<port_option>(&www_port)->default_value(www_port, "8080"),
         "Web server binding port")
        ("service,s", "Run as system service")
        ("version,v", "Show program version")
        ("help,h", "Show this help");
    // clang-format on

    po::variables_map options;
    po::store(po::parse_command_line(argc, argv, description), options);
    po::notify(options);
    // The option is bound to the wrapper, so params.www_port gets the parsed value only through
    // this copy, made after notify has stored it.
    params.www_port = www_port.value;

    // Checked after parsing, so an unknown or malformed option throws before help or version is
    // printed.
    if (options.count("help") != 0) {
        std::cout << description;
        return 0;
    }
    if (options.count("version") != 0) {
        std::cout << program_name() << ' ' << program_version() << " (" << build_name() << ") "
                  << std::endl;
        return 0;
    }
    if (options.count("configuration") == 0) {
        std::cout << "Missing mandatory parameter -c [ --configuration ]" << std::endl;
        return 1;
    }
    if (options.count("working-directory") != 0) {
        // Throws filesystem_error when the directory cannot be entered; main prints the error and
        // exits with 1.
        std::filesystem::current_path(working_directory);
    }
    if (options.count("service") != 0) {
        auto host = std::make_shared<ss>();
        return static_cast<int>(host->run_service(params));
    }
    auto app = std::make_shared<om_app>();
    return app->run(params);
}

} // namespace

int main(int argc, char** argv) {
    // A peer that closes its end must not kill the service.
    std::signal(SIGPIPE, SIG_IGN);
    // A stop signal that arrives while the service is still starting waits
    // until the application object can handle it.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    // One instance at a time, checked before anything else, --help included.
    std::error_code ec;
    const auto others = platform::count_other_processes(program_name(), ec);
    if (ec) {
        std::cout << "Cannot list processes: " << ec.message() << std::flush;
        return 1;
    }
    if (others > 0) {
        std::cout << "Oremind is already running!" << std::endl;
        return 1;
    }

    // Parsing errors, such as invalid_option_value or an unknown option, reach this handler as
    // std::exception.
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::cout << e.what() << std::flush;
        return 1;
    }
}
