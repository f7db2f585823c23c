/*
 * Runs the fleet benchmark end to end as root inside a private network namespace. It checks that
 * only loopback exists, tunes that namespace, raises the open-file limit, and writes a temporary
 * folder with PKI files, a trust bundle, an optional hosts override and the agent's configuration.
 * It then starts one simulator per side, the agent and the floor client, waits until every rig has
 * logged in or the login timeout passes, and measures a window between two sets of /proc figures.
 * The simulators' reports and those figures fill one side_t per side, which is printed as a table
 * and a single JSON line and, with smoke set, checked.
 */
#include "driver.hpp"

#include "addresses.hpp"
#include "figures.hpp"
#include "pki.hpp"
#include "process.hpp"

#include "build_config.hpp"

#include <boost/asio/ip/address.hpp>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <net/if.h>
#include <openssl/x509.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace fleet {

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

// The simulated miners' ports, and the floor's remote server beside the
// agent's (whose port the build sets).
constexpr std::uint16_t agent_miner_port = 4028;
// The floor's simulated miners listen one port above the agent's, so both simulators can serve the
// same loopback addresses side by side.
constexpr std::uint16_t floor_miner_port = 4029;
constexpr std::uint16_t poll_interval_s = 30;
// The soft open-file limit Debian gives a service (systemd's
// DefaultLimitNOFILE=1024:524288) and a login shell.
constexpr std::uint64_t service_open_file_limit = 1024;

// Takes 8443 unless the build already gave the agent's server that port, in which case 8444, so
// the two servers never share a port.
std::uint16_t floor_server_port() {
    return om::build::brvmws_port == 8443 ? 8444 : 8443;
}

// ---------------------------------------------------------------- the figures

// Everything measured of one side (the agent or the floor) in one run.
struct side_t {
    double rigs = 0;
    double logged_in_10s = 0;
    double logged_in_60s = 0;
    // Seconds from start until the last rig logged in; negative when not all did.
    double all_logged_in_s = -1;
    double cpu_percent = 0;
    // Between read_report and fill this holds the raw poll count from the report, not
    // microseconds; fill turns it into CPU time per poll, so the two must run in that order.
    double cpu_us_per_poll = 0;
    double rss_kb = 0;
    double pss_kb = 0;
    double rss_per_miner_kb = 0;
    double pss_per_miner_kb = 0;
    // The lateness figures are in seconds, as the "_s" suffix of their JSON names says.
    double lateness_p50 = 0;
    double lateness_p99 = 0;
    double lateness_max = 0;
    double lateness_samples = 0;
    double polls_min = 0;
    double polls_max = 0;
    double miners_polled = 0;
    double states_min = 0;
    double states_max = 0;
    double reconnects = 0;
    double open_files = 0;
    double threads = 0;
    double simulator_cpu_percent = 0;
    double login_bytes = 0;
    double state_bytes = 0;
    // The sum of the report's unknown_requests and out_of_order counts.
    double protocol_errors = 0;
};

// The members of side_t by name, for the JSON line and for reading one back.
struct member_t {
    const char* name;
    double side_t::*value;
};
// A pointer to member lets one table name each figure for both to_json and read_earlier_run; a
// side_t field missing from this table is neither written nor read back.
constexpr member_t side_members[] = {
    {"rigs", &side_t::rigs},
    {"logged_in_10s", &side_t::logged_in_10s},
    {"logged_in_60s", &side_t::logged_in_60s},
    {"all_logged_in_s", &side_t::all_logged_in_s},
    {"cpu_percent", &side_t::cpu_percent},
    {"cpu_us_per_poll", &side_t::cpu_us_per_poll},
    {"rss_kb", &side_t::rss_kb},
    {"pss_kb", &side_t::pss_kb},
    {"rss_per_miner_kb", &side_t::rss_per_miner_kb},
    {"pss_per_miner_kb", &side_t::pss_per_miner_kb},
    {"lateness_p50_s", &side_t::lateness_p50},
    {"lateness_p99_s", &side_t::lateness_p99},
    {"lateness_max_s", &side_t::lateness_max},
    {"lateness_samples", &side_t::lateness_samples},
    {"polls_min", &side_t::polls_min},
    {"polls_max", &side_t::polls_max},
    {"miners_polled", &side_t::miners_polled},
    {"states_min", &side_t::states_min},
    {"states_max", &side_t::states_max},
    {"reconnects", &side_t::reconnects},
    {"open_files", &side_t::open_files},
    {"threads", &side_t::threads},
    {"simulator_cpu_percent", &side_t::simulator_cpu_percent},
    {"login_bytes", &side_t::login_bytes},
    {"state_bytes", &side_t::state_bytes},
    {"protocol_errors", &side_t::protocol_errors},
};

// One run's setting and both sides' figures; agent is written under the key "oremind", floor under
// "floor".
struct run_t {
    std::size_t miners = 0;
    double window_s = 0;
    std::string load_start;
    std::string load_end;
    std::uint64_t open_file_limit = 0;
    side_t agent;
    side_t floor;
};

// Zero when the floor's figure is zero or less, so the JSON never holds an infinity; for 3.0 and
// 1.5 it gives 2.
double ratio(double agent, double floor) {
    return floor > 0 ? agent / floor : 0;
}

// Writes compact JSON with no line breaks, so the whole run is one line that read_earlier_run can
// find again.
std::string to_json(const run_t& run) {
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> json(text);
    const auto side = [&json](const char* name, const side_t& figures) {
        json.Key(name);
        json.StartObject();
        for (const auto& member : side_members) {
            json.Key(member.name);
            json.Double(figures.*member.value);
        }
        json.EndObject();
    };
    json.StartObject();
    json.Key("miners");
    json.Uint64(run.miners);
    json.Key("window_s");
    json.Double(run.window_s);
    json.Key("load_start");
    json.String(run.load_start.c_str());
    json.Key("load_end");
    json.String(run.load_end.c_str());
    json.Key("open_file_limit");
    json.Uint64(run.open_file_limit);
    side("oremind", run.agent);
    side("floor", run.floor);
    json.Key("ratio");
    json.StartObject();
    json.Key("cpu");
    json.Double(ratio(run.agent.cpu_percent, run.floor.cpu_percent));
    json.Key("rss");
    json.Double(ratio(run.agent.rss_kb, run.floor.rss_kb));
    json.EndObject();
    json.EndObject();
    // The buffer's text is copied into the returned string before the buffer goes out of scope.
    return text.GetString();
}

// The agent's figures of an earlier run: the last JSON line of `path`.
std::optional<run_t> read_earlier_run(const std::string& path) {
    // Keeps the last line starting with "{", skipping the table and other output; a missing or
    // unreadable file leaves last empty and gives nullopt.
    std::ifstream in(path);
    std::string line;
    std::string last;
    while (std::getline(in, line)) {
        if (line.starts_with("{")) {
            last = line;
        }
    }
    rapidjson::Document document;
    if (last.empty() || document.Parse(last.c_str()).HasParseError() || !document.IsObject()) {
        return std::nullopt;
    }
    run_t run;
    // Figures absent from the line keep their defaults, so they read as zero, or -1 for
    // all_logged_in_s.
    const auto read_side = [&document](const char* name, side_t& figures) {
        const auto found = document.FindMember(name);
        if (found == document.MemberEnd() || !found->value.IsObject()) {
            return;
        }
        for (const auto& member : side_members) {
            const auto value = found->value.FindMember(member.name);
            if (value != found->value.MemberEnd() && value->value.IsNumber()) {
                figures.*member.value = value->value.GetDouble();
            }
        }
    };
    if (const auto miners = document.FindMember("miners");
        miners != document.MemberEnd() && miners->value.IsUint64()) {
        run.miners = miners->value.GetUint64();
    }
    read_side("oremind", run.agent);
    read_side("floor", run.floor);
    return run;
}

std::string fixed(double value, int decimals) {
    std::ostringstream text;
    text << std::fixed << std::setprecision(decimals) << value;
    return text.str();
}

// For 998 and 1000 this gives "998/1000".
std::string count_of(double value, std::size_t miners) {
    return fixed(value, 0) + "/" + std::to_string(miners);
}

// A negative time, set when not every rig logged in, prints as "not all".
std::string logged_in_after(double seconds_value) {
    return seconds_value < 0 ? "not all" : fixed(seconds_value, 1);
}

void print_table(const run_t& run, const std::optional<run_t>& earlier) {
    struct row_t {
        std::string label;
        std::string agent;
        std::string floor;
        std::string ratio;
        std::string earlier;
    };
    std::vector<row_t> rows;
    // format turns one side into its cell text; with_ratio false comes with a null member pointer
    // that is then never used. The earlier column shows only the earlier run's agent side.
    const auto add = [&](std::string label, const auto& format, bool with_ratio,
                         double side_t::*value) {
        row_t row{std::move(label), format(run.agent), format(run.floor), "", ""};
        if (with_ratio) {
            row.ratio = fixed(ratio(run.agent.*value, run.floor.*value), 2);
        }
        if (earlier) {
            row.earlier = format(earlier->agent);
        }
        rows.push_back(std::move(row));
    };
    const std::size_t n = run.miners;
    add(
        "rigs logged in", [n](const side_t& s) { return count_of(s.rigs, n); }, false, nullptr);
    add(
        "  all logged in after (s)",
        [](const side_t& s) { return logged_in_after(s.all_logged_in_s); }, false, nullptr);
    add(
        "  logged in after 10 s / 60 s",
        [](const side_t& s) {
            return fixed(s.logged_in_10s, 0) + " / " + fixed(s.logged_in_60s, 0);
        },
        false, nullptr);
    add(
        "CPU (% of one core)", [](const side_t& s) { return fixed(s.cpu_percent, 2); }, true,
        &side_t::cpu_percent);
    add(
        "  per miner and poll (us)", [](const side_t& s) { return fixed(s.cpu_us_per_poll, 0); },
        true, &side_t::cpu_us_per_poll);
    // Kilobytes over 1024, so 204800 KB shows as 200.0.
    add(
        "RSS (MB)", [](const side_t& s) { return fixed(s.rss_kb / 1024, 1); }, true,
        &side_t::rss_kb);
    add(
        "  RSS per miner (KB)", [](const side_t& s) { return fixed(s.rss_per_miner_kb, 1); }, true,
        &side_t::rss_per_miner_kb);
    add(
        "  PSS per miner (KB)", [](const side_t& s) { return fixed(s.pss_per_miner_kb, 1); }, true,
        &side_t::pss_per_miner_kb);
    add(
        "poll lateness p50 / p99 / max (s)",
        [](const side_t& s) {
            return fixed(s.lateness_p50, 3) + " / " + fixed(s.lateness_p99, 3) + " / " +
                   fixed(s.lateness_max, 3);
        },
        false, nullptr);
    add(
        "polls per miner in window (min / max)",
        [](const side_t& s) { return fixed(s.polls_min, 0) + " / " + fixed(s.polls_max, 0); },
        false, nullptr);
    add(
        "miner.state per rig (min / max)",
        [](const side_t& s) { return fixed(s.states_min, 0) + " / " + fixed(s.states_max, 0); },
        false, nullptr);
    add(
        "reconnects in window", [](const side_t& s) { return fixed(s.reconnects, 0); }, false,
        nullptr);
    add(
        "open descriptors", [](const side_t& s) { return fixed(s.open_files, 0); }, false, nullptr);
    add(
        "threads", [](const side_t& s) { return fixed(s.threads, 0); }, false, nullptr);
    add(
        "login / state text (bytes)",
        [](const side_t& s) { return fixed(s.login_bytes, 0) + " / " + fixed(s.state_bytes, 0); },
        false, nullptr);
    add(
        "protocol errors at the miners",
        [](const side_t& s) { return fixed(s.protocol_errors, 0); }, false, nullptr);
    add(
        "simulator CPU (% of one core)",
        [](const side_t& s) { return fixed(s.simulator_cpu_percent, 2); }, false, nullptr);

    std::cout << "oremind fleet benchmark: " << run.miners << " miners, window "
              << fixed(run.window_s, 1) << " s, open-file limit " << run.open_file_limit << "\n"
              << "load average: " << run.load_start << " at the window's start, " << run.load_end
              << " at its end\n\n";
    const auto line = [&](const std::string& label, const std::string& agent,
                          const std::string& floor, const std::string& ratio_text,
                          const std::string& earlier_text) {
        // Fixed widths keep the columns aligned: 40 for the left-aligned label, then 24, 24 and 8
        // right-aligned, and 24 more for the earlier column only when an earlier run was read.
        std::cout << std::left << std::setw(40) << label << std::right << std::setw(24) << agent
                  << std::setw(24) << floor << std::setw(8) << ratio_text;
        if (earlier) {
            std::cout << std::setw(24) << earlier_text;
        }
        std::cout << "\n";
    };
    line("", "oremind", "floor", "ratio", "earlier oremind");
    for (const auto& row : rows) {
        line(row.label, row.agent, row.floor, row.ratio, row.earlier);
    }
    std::cout << "\n";
}

// ---------------------------------------------------------------- the setting

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what);
}

// Only loopback may exist: the run must never touch the machine's networks.
void require_private_network() {
    // Root is needed for the /proc/sys writes and the mounts below.
    if (::geteuid() != 0) {
        fail("needs root (it makes a private network namespace's settings and mounts)");
    }
    // The list ends at an entry whose index is 0; the unique_ptr frees it also when fail throws
    // from inside the loop.
    std::unique_ptr<struct if_nameindex, void (*)(struct if_nameindex*)> names(::if_nameindex(),
                                                                               ::if_freenameindex);
    if (!names) {
        fail("cannot list network interfaces");
    }
    // Any interface other than lo ends the run, so a namespace holding any further interface is
    // refused.
    for (const struct if_nameindex* entry = names.get(); entry->if_index != 0; ++entry) {
        if (std::strcmp(entry->if_name, "lo") != 0) {
            fail("runs only in a private network namespace (found interface " +
                 std::string(entry->if_name) + "); `make bench` makes one");
        }
    }
    // Loopback up, in case the caller did not.
    const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (probe < 0 || ::ioctl(probe, SIOCGIFFLAGS, &request) != 0) {
        fail("cannot read the flags of lo");
    }
    // The flags are read first and only IFF_UP is added, so lo keeps its other flags.
    request.ifr_flags |= IFF_UP;
    if (::ioctl(probe, SIOCSIFFLAGS, &request) != 0) {
        fail("cannot bring lo up");
    }
    ::close(probe);
}

// Settings of this network namespace only: every miner is polled at once at
// start, so the listen queues must hold them all.
void tune_network_namespace() {
    // A write that fails only prints a warning, and the run goes on with the setting unchanged.
    const std::pair<const char*, const char*> settings[] = {
        {"/proc/sys/net/core/somaxconn", "65535"},
        {"/proc/sys/net/ipv4/tcp_max_syn_backlog", "65535"},
        {"/proc/sys/net/ipv4/tcp_max_tw_buckets", "1048576"},
    };
    for (const auto& [path, value] : settings) {
        std::ofstream out(path);
        out << value;
        if (!out.flush()) {
            std::cerr << "oremind-fleet: cannot set " << path << "\n";
        }
    }
}

// The soft limit is raised to the hard one and the new soft limit returned; the agent is started
// with service_open_file_limit instead.
std::uint64_t raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        fail("cannot read the open-file limit");
    }
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        fail("cannot raise the open-file limit");
    }
    return limit.rlim_cur;
}

// The server's name resolves to loopback for this run alone: /etc/hosts is
// replaced in a mount namespace of the run's own.
void resolve_server_name_locally(const fs::path& folder, const std::string& name) {
    // The new mount namespace must first become recursively private, or the bind mount over
    // /etc/hosts could propagate to the namespace it was split from.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        fail("cannot make a private mount namespace");
    }
    const fs::path hosts = folder / "hosts";
    std::ofstream(hosts) << "127.0.0.1\tlocalhost\n127.0.0.1\t" << name << "\n";
    if (::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
        fail("cannot mount the run's hosts file");
    }
}

// The system's trust store followed by the run's CA, for SSL_CERT_FILE.
fs::path write_trust_bundle(const fs::path& folder, const std::string& ca_file) {
    // The system store comes first and a newline separates it from the CA, so their PEM blocks
    // never run together.
    const fs::path bundle = folder / "trust.pem";
    std::ofstream out(bundle, std::ios::binary);
    std::ifstream system_store(X509_get_default_cert_file(), std::ios::binary);
    if (!system_store) {
        std::cerr << "oremind-fleet: no system trust store at " << X509_get_default_cert_file()
                  << "; the bundle holds the run's CA alone\n";
    } else {
        out << system_store.rdbuf() << "\n";
    }
    std::ifstream ca(ca_file, std::ios::binary);
    out << ca.rdbuf();
    if (!out.flush()) {
        fail("cannot write the trust bundle");
    }
    return bundle;
}

fs::path write_configuration(const fs::path& folder, std::size_t miners) {
    const fs::path path = folder / "oremind.json";
    std::ofstream out(path);
    out << "{\n    \"brvmws\": \"" << om::build::brvmws_host << ":" << om::build::brvmws_port
        << "\",\n    \"miners\": [";
    for (std::size_t i = 0; i < miners; ++i) {
        out << (i == 0 ? "\n" : ",\n") << R"(        { "plugin": "canaan_avalon", "ip": ")"
            << miner_address(i).to_string() << R"(", "port": )" << agent_miner_port
            << R"(, "username": "", "password": "" })";
    }
    out << "\n    ]\n}\n";
    if (!out.flush()) {
        fail("cannot write the configuration");
    }
    return path;
}

// Holds at most `lines` lines by dropping the oldest as each new one arrives, and indents each by
// two blanks; a missing file gives an empty string.
std::string tail_of(const fs::path& file, std::size_t lines) {
    std::ifstream in(file);
    std::vector<std::string> last;
    std::string line;
    while (std::getline(in, line)) {
        last.push_back(line);
        if (last.size() > lines) {
            last.erase(last.begin());
        }
    }
    std::string text;
    for (const auto& l : last) {
        text += "  " + l + "\n";
    }
    return text;
}

// A simulator process: the miners and the remote server of one side.
std::unique_ptr<child_process> start_simulator(const driver_options_t& options,
                                               std::uint16_t miner_port, std::uint16_t server_port,
                                               const pki_files_t& pki) {
    // The driver's own program runs again with the sim subcommand; both sides get the same miner
    // count, certificate, key and thread count and differ only in ports.
    std::vector<std::string> args{options.self,
                                  "sim",
                                  "--miners",
                                  std::to_string(options.miners),
                                  "--miner-port",
                                  std::to_string(miner_port),
                                  "--server-address",
                                  "127.0.0.1",
                                  "--server-port",
                                  std::to_string(server_port),
                                  "--cert",
                                  pki.server_certificate,
                                  "--key",
                                  pki.server_key,
                                  "--threads",
                                  std::to_string(options.simulator_threads)};
    if (options.trailing_nul) {
        args.emplace_back("--nul");
    }
    auto child = std::make_unique<child_process>(args, std::vector<std::string>{}, true);
    // Waits up to 120 s for the first line, which must be exactly "ready"; anything else is quoted
    // in the failure.
    const std::string ready = child->read_line(seconds(120));
    if (ready != "ready") {
        fail("the simulator did not start: " + ready);
    }
    return child;
}

void require_running(child_process& child, const std::string& name, const fs::path& log) {
    if (!child.running()) {
        // An empty log path means there is no log to quote, so only the name is reported.
        fail(name + " ended early" + (log.empty() ? "" : "; its log ends:\n" + tail_of(log, 20)));
    }
}

std::size_t rigs_of(child_process& simulator) {
    // The simulator answers "rigs" with a count; a reply that is not a number makes stoull throw.
    return std::stoull(simulator.ask("rigs"));
}

// Fills the login figures of a side from its simulator's report.
void read_report(child_process& simulator, std::int64_t start_ns, side_t& side,
                 std::size_t miners) {
    // The side's start time goes with the request, and the first-login times that come back are
    // read as seconds from that start.
    const std::string text = simulator.ask("report " + std::to_string(start_ns));
    rapidjson::Document report;
    if (report.Parse(text.c_str()).HasParseError() || !report.IsObject()) {
        fail("the simulator's report is not JSON: " + text.substr(0, 200));
    }
    const auto number = [&report](const char* name) {
        const auto found = report.FindMember(name);
        return found != report.MemberEnd() && found->value.IsNumber() ? found->value.GetDouble()
                                                                      : 0.0;
    };
    side.rigs = number("rigs");
    side.logged_in_10s = 0;
    side.logged_in_60s = 0;
    double last = 0;
    // Counts first logins within 10 s and 60 s and keeps the latest; e.g. times 2.1, 8.4 and 12.0
    // give 2, 3 and a latest of 12.0.
    for (const auto& at : report["first_logins"].GetArray()) {
        const double value = at.GetDouble();
        side.logged_in_10s += value <= 10 ? 1 : 0;
        side.logged_in_60s += value <= 60 ? 1 : 0;
        last = std::max(last, value);
    }
    // The latest time counts as all logged in only when the rig count reaches the miner count;
    // otherwise -1 marks that not all did.
    side.all_logged_in_s = side.rigs >= static_cast<double>(miners) ? last : -1;
    side.lateness_p50 = number("lateness_p50");
    side.lateness_p99 = number("lateness_p99");
    side.lateness_max = number("lateness_max");
    side.lateness_samples = number("lateness_samples");
    side.polls_min = number("polls_min");
    side.polls_max = number("polls_max");
    side.miners_polled = number("miners_polled");
    side.states_min = number("states_min");
    side.states_max = number("states_max");
    side.reconnects = number("reconnects");
    side.login_bytes = number("login_bytes");
    side.state_bytes = number("state_bytes");
    side.protocol_errors = number("unknown_requests") + number("out_of_order");
    // For the CPU per poll.
    side.cpu_us_per_poll = number("polls");
}

// Fails the run when the process's /proc figures cannot be read, so no missing figure enters the
// results silently.
process_figures_t figures_of(child_process& child, const std::string& name) {
    const auto figures = read_process_figures(child.pid());
    if (!figures) {
        fail("cannot read /proc of " + name);
    }
    return *figures;
}

// A side fails when fewer rigs logged in or fewer miners were polled than the run has, when some
// rig sent no state in the window, when a process figure is zero, or when no lateness was
// measured; each failure is one message.
std::vector<std::string> smoke_failures(const run_t& run) {
    std::vector<std::string> failures;
    const auto n = static_cast<double>(run.miners);
    const auto check_side = [&](const char* name, const side_t& side) {
        const std::string who = name;
        if (side.rigs < n) {
            failures.push_back(who + ": " + fixed(side.rigs, 0) + " of " + fixed(n, 0) +
                               " rigs logged in");
        }
        if (side.miners_polled < n) {
            failures.push_back(who + ": " + fixed(side.miners_polled, 0) + " of " + fixed(n, 0) +
                               " miners polled in the window");
        }
        if (side.states_min < 1) {
            failures.push_back(who + ": a rig sent no miner.state in the window");
        }
        if (side.rss_kb <= 0 || side.open_files <= 0 || side.threads <= 0) {
            failures.push_back(who + ": process figures missing");
        }
        if (side.lateness_samples <= 0) {
            failures.push_back(who + ": no poll lateness measured");
        }
    };
    check_side("oremind", run.agent);
    check_side("floor", run.floor);
    return failures;
}

} // namespace

int run_driver(const driver_options_t& options) {
    // max_miners comes from the loopback address plan, 254 × 256 × 254 indexes.
    if (options.miners == 0 || options.miners > max_miners) {
        fail("--miners must be 1 to " + std::to_string(max_miners));
    }
    require_private_network();
    tune_network_namespace();
    run_t run;
    run.miners = options.miners;
    run.open_file_limit = raise_open_file_limit();
    // One descriptor per rig, the polls in flight and the program's own.
    if (run.open_file_limit < options.miners + 256) {
        fail("the open-file limit " + std::to_string(run.open_file_limit) + " is too low for " +
             std::to_string(options.miners) + " miners");
    }

    // mkdtemp replaces the six X's in place, so the array must be writable, and afterwards it
    // holds the folder's name.
    char folder_template[] = "/tmp/oremind-fleet.XXXXXX";
    if (::mkdtemp(folder_template) == nullptr) {
        fail("cannot make the run's folder");
    }
    const fs::path folder = folder_template;
    // The destructor removes the folder on every return and while a thrown failure unwinds through
    // here, unless keep asks to leave the files for inspection.
    struct remove_folder {
        fs::path path;
        bool keep;
        ~remove_folder() {
            std::error_code ignored;
            if (!keep) {
                fs::remove_all(path, ignored);
            }
        }
    } cleanup{folder, options.keep};

    const std::string server_name(om::build::brvmws_host);
    // make_pki runs first because the trust bundle needs its CA certificate; the server
    // certificate is made for the build's server name.
    const pki_files_t pki = make_pki(folder.string(), server_name);
    const fs::path bundle = write_trust_bundle(folder, pki.ca_certificate);
    // When the build's server host is already an IP address no name lookup happens, so /etc/hosts
    // is overridden only for a name.
    boost::system::error_code not_an_address;
    boost::asio::ip::make_address(server_name, not_an_address);
    if (not_an_address) {
        // This happens before any child starts, so the children can see the bind-mounted hosts
        // file.
        resolve_server_name_locally(folder, server_name);
    }
    const fs::path configuration = write_configuration(folder, options.miners);
    // The agent's output goes here, and both a failing require_running and the smoke check quote
    // its last lines.
    const fs::path agent_log = folder / "oremind.log";

    // The agent's simulator serves the port the agent is built to reach; the floor's uses
    // floor_miner_port and floor_server_port.
    auto agent_sim = start_simulator(options, agent_miner_port, om::build::brvmws_port, pki);
    auto floor_sim = start_simulator(options, floor_miner_port, floor_server_port(), pki);

    const std::vector<std::string> trust{"SSL_CERT_FILE=" + bundle.string()};
    // Taken just before each launch, so each side's login times count from its own start.
    const std::int64_t agent_start = wall_ns();
    // The agent starts as a deployment starts it, with the soft limit a
    // service or a login shell gets, not with the driver's raised one.
    child_process agent({options.oremind, "-c", configuration.string(), "-b", options.verbosity},
                        trust, false, agent_log.string(), service_open_file_limit);
    const std::int64_t floor_start = wall_ns();
    child_process floor({options.self, "floor", "--miners", std::to_string(options.miners),
                         "--miner-port", std::to_string(floor_miner_port), "--server-address",
                         "127.0.0.1", "--server-port", std::to_string(floor_server_port()),
                         "--server-name", server_name},
                        trust, true);
    // The floor client must print "ready" within 60 s.
    if (floor.read_line(seconds(60)) != "ready") {
        fail("the floor client did not start");
    }
    if (!options.json) {
        std::cout << "started " << options.miners << " miners; waiting for every rig to log in"
                  << std::endl;
    }

    // Every rig logged in, or the time is up.
    const auto login_deadline = steady_clock::now() + options.login_timeout;
    // Checks both clients every 250 ms and stops early once both simulators count every rig; when
    // the timeout passes the window is measured anyway, and the missing rigs show in the figures.
    while (steady_clock::now() < login_deadline) {
        require_running(agent, "oremind", agent_log);
        require_running(floor, "the floor client", {});
        if (rigs_of(*agent_sim) >= options.miners && rigs_of(*floor_sim) >= options.miners) {
            break;
        }
        std::this_thread::sleep_for(milliseconds(250));
    }

    // The window.
    agent_sim->ask("mark");
    floor_sim->ask("mark");
    // The load average and the first /proc figures follow the simulators' marks directly, so all
    // of them are taken as close together as possible.
    run.load_start = load_average();
    const auto window_start = steady_clock::now();
    const auto agent_before = figures_of(agent, "oremind");
    const auto floor_before = figures_of(floor, "the floor client");
    const auto agent_sim_before = figures_of(*agent_sim, "the simulator");
    const auto floor_sim_before = figures_of(*floor_sim, "the simulator");
    if (!options.json) {
        std::cout << "measuring for " << options.window.count() << " s" << std::endl;
    }
    // The clients are checked every 200 ms, so a crash ends the run within that time instead of
    // after the whole window.
    while (steady_clock::now() < window_start + options.window) {
        require_running(agent, "oremind", agent_log);
        require_running(floor, "the floor client", {});
        std::this_thread::sleep_for(milliseconds(200));
    }
    const auto agent_after = figures_of(agent, "oremind");
    const auto floor_after = figures_of(floor, "the floor client");
    const auto agent_sim_after = figures_of(*agent_sim, "the simulator");
    const auto floor_sim_after = figures_of(*floor_sim, "the simulator");
    // The elapsed time is measured rather than taken from the option, since the loop can end up to
    // 200 ms late; the CPU percentages divide by it.
    const double window_s =
        std::chrono::duration<double>(steady_clock::now() - window_start).count();
    run.load_end = load_average();
    run.window_s = window_s;

    // The reports must be read before fill, which takes the poll count they leave in
    // cpu_us_per_poll.
    read_report(*agent_sim, agent_start, run.agent, options.miners);
    read_report(*floor_sim, floor_start, run.floor, options.miners);
    const auto fill = [&](side_t& side, const process_figures_t& before,
                          const process_figures_t& after, const process_figures_t& sim_before,
                          const process_figures_t& sim_after) {
        // CPU seconds over the window as a percentage of one core: 3 s in a 60 s window gives 5 %,
        // and with 30000 polls those 3 s give 100 us per poll.
        const double cpu = after.cpu_seconds - before.cpu_seconds;
        const double polls = side.cpu_us_per_poll;
        side.cpu_percent = 100 * cpu / window_s;
        side.cpu_us_per_poll = polls > 0 ? cpu * 1e6 / polls : 0;
        // Memory, descriptors and threads are end-of-window values, not differences; the per-miner
        // figures divide by the configured miner count.
        side.rss_kb = static_cast<double>(after.rss_kb);
        side.pss_kb = static_cast<double>(after.pss_kb);
        side.rss_per_miner_kb = side.rss_kb / static_cast<double>(options.miners);
        side.pss_per_miner_kb = side.pss_kb / static_cast<double>(options.miners);
        side.open_files = static_cast<double>(after.open_files);
        side.threads = static_cast<double>(after.threads);
        side.simulator_cpu_percent =
            100 * (sim_after.cpu_seconds - sim_before.cpu_seconds) / window_s;
    };
    fill(run.agent, agent_before, agent_after, agent_sim_before, agent_sim_after);
    fill(run.floor, floor_before, floor_after, floor_sim_before, floor_sim_after);

    // The agent gets 30 s to stop; then the floor client and both simulators are stopped.
    agent.stop(seconds(30));
    floor.stop();
    agent_sim->stop();
    floor_sim->stop();

    if (!options.json) {
        std::optional<run_t> earlier;
        if (!options.compare.empty()) {
            earlier = read_earlier_run(options.compare);
            if (!earlier) {
                std::cerr << "oremind-fleet: no JSON line in " << options.compare << "\n";
            }
        }
        print_table(run, earlier);
    }
    // The JSON line is always printed last, after the table, so the last "{" line of a saved
    // output is this run's, as read_earlier_run expects.
    std::cout << to_json(run) << std::endl;
    if (options.keep) {
        std::cerr << "oremind-fleet: the run's files are in " << folder << "\n";
    }

    // With smoke set, any failure prints the agent log's last 30 lines and makes the exit status
    // 1.
    if (options.smoke) {
        const auto failures = smoke_failures(run);
        for (const auto& failure : failures) {
            std::cerr << "smoke: " << failure << "\n";
        }
        if (!failures.empty()) {
            std::cerr << "oremind's log ends:\n" << tail_of(agent_log, 30);
            return 1;
        }
    }
    return 0;
}

} // namespace fleet
