/*
 * Runs the fake server as a child process and drives it over two pipes, and builds a throwaway
 * test PKI for it. The constructor starts the interpreter and script named by OREMIND_PYTHON and
 * OREMIND_FAKE_BRVM_SERVER. It then waits for a "ready <port>" line. Each command() writes one
 * line and reads one answer line through read_line, which keeps unread bytes in pending_ between
 * calls. connections() sends "connections" and turns the JSON array it gets back into
 * brvm_connection_t values. The destructor sends "quit", closes both pipe ends and reaps the
 * child, killing it when it lingers.
 */
#include "fakes/fake_brvm_server_process.hpp"

#include <rapidjson/document.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace fakes {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// errno must still hold the failing call's code here, so this is built right after that call and
// before anything else can overwrite errno.
std::runtime_error system_failure(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

// Runs argv[0] with the given standard input and output (-1: inherited).
pid_t spawn(const std::vector<std::string>& args, int child_in, int child_out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (child_in >= 0) {
        posix_spawn_file_actions_adddup2(&actions, child_in, STDIN_FILENO);
    }
    if (child_out >= 0) {
        posix_spawn_file_actions_adddup2(&actions, child_out, STDOUT_FILENO);
    }
    std::vector<char*> argv;
    for (const auto& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn does no PATH search, so args[0] must be a usable path. It returns its error
    // number rather than setting errno, which is why the failure branch copies it into errno for
    // system_failure.
    const int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        errno = failed;
        throw system_failure("cannot start " + args[0]);
    }
    return pid;
}

// Waits up to `timeout` for the child to end; true with its status when it did.
bool reap(pid_t pid, milliseconds timeout, int& status) {
    const auto deadline = steady_clock::now() + timeout;
    for (;;) {
        // WNOHANG makes this a poll: 0 while the child runs. A waitpid error other than EINTR (for
        // example, a child already reaped) also counts as ended, and then status is left as the
        // caller set it.
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR)) {
            return true;
        }
        if (steady_clock::now() >= deadline) {
            return false;
        }
        // With the 60000 ms timeout used for the PKI script, this is up to about 6000 checks.
        std::this_thread::sleep_for(milliseconds(10));
    }
}

// Turns the fake's float seconds on CLOCK_MONOTONIC into a steady_clock point, counting from the
// same epoch; 12.5 becomes 12.5 s after the clock's zero.
steady_clock::time_point monotonic(double seconds) {
    return steady_clock::time_point(
        std::chrono::duration_cast<steady_clock::duration>(std::chrono::duration<double>(seconds)));
}

// A missing member, or one that is not a string (such as null), gives nullopt. Copying with the
// stored length keeps any NUL bytes in the value.
std::optional<std::string> optional_string(const rapidjson::Value& object, const char* name) {
    const auto found = object.FindMember(name);
    if (found == object.MemberEnd() || !found->value.IsString()) {
        return std::nullopt;
    }
    return std::string(found->value.GetString(), found->value.GetStringLength());
}

std::string string_of(const rapidjson::Value& object, const char* name) {
    return optional_string(object, name).value_or(std::string{});
}

// Each item is an object with a "hex" payload and a "mono" time in seconds.
std::vector<brvm_control_frame_t> control_frames(const rapidjson::Value& list) {
    std::vector<brvm_control_frame_t> frames;
    for (const auto& item : list.GetArray()) {
        frames.push_back({from_hex(string_of(item, "hex")), monotonic(item["mono"].GetDouble())});
    }
    return frames;
}

std::vector<std::string> strings(const rapidjson::Value& list) {
    std::vector<std::string> out;
    for (const auto& item : list.GetArray()) {
        out.emplace_back(item.GetString(), item.GetStringLength());
    }
    return out;
}

// Required members are read with rapidjson's typed getters, which expect the right type.
// closed_mono and response_status may be non-numbers, such as null; in that case closed stays
// empty and response_status stays 0.
brvm_connection_t parse_connection(const rapidjson::Value& item) {
    brvm_connection_t c;
    c.id = item["id"].GetInt();
    c.open = item["open"].GetBool();
    c.family = string_of(item, "family");
    c.opened = monotonic(item["opened_mono"].GetDouble());
    if (item["closed_mono"].IsNumber()) {
        c.closed = monotonic(item["closed_mono"].GetDouble());
    }
    c.sni = optional_string(item, "sni");
    c.tls_version = optional_string(item, "tls_version");
    c.compression = optional_string(item, "compression");
    c.tls_error = optional_string(item, "tls_error");
    c.request_head = optional_string(item, "request_head");
    c.request_line = string_of(item, "request_line");
    // Each header is a two-element [name, value] array; order and repeated names are kept as sent.
    for (const auto& field : item["headers"].GetArray()) {
        c.headers.emplace_back(field[0].GetString(), field[1].GetString());
    }
    c.request_problems = strings(item["request_problems"]);
    if (item["response_status"].IsInt()) {
        c.response_status = item["response_status"].GetInt();
    }
    c.upgraded = item["upgraded"].GetBool();
    for (const auto& message : item["messages"].GetArray()) {
        c.messages.push_back({string_of(message, "opcode"), from_hex(string_of(message, "hex")),
                              message["frames"].GetInt(), monotonic(message["mono"].GetDouble())});
    }
    for (const auto& frame : item["frames"].GetArray()) {
        c.frames.push_back({string_of(frame, "opcode"), frame["fin"].GetBool(),
                            static_cast<std::size_t>(frame["len"].GetUint64())});
    }
    c.pings = control_frames(item["pings"]);
    c.pongs = control_frames(item["pongs"]);
    c.close_frames = control_frames(item["close_frames"]);
    c.sent_close = item["sent_close"].GetBool();
    c.frame_problems = strings(item["frame_problems"]);
    c.close_received = item["close_received"].GetBool();
    c.end = string_of(item, "end");
    c.stalled_bytes = static_cast<std::size_t>(item["stalled_bytes"].GetUint64());
    return c;
}

} // namespace

// Decodes each pair of characters with stoi in base 16, so "03e8" becomes the two bytes 0x03 and
// 0xe8. An odd length throws before any decoding.
std::string from_hex(const std::string& hex) {
    if (hex.size() % 2 != 0) {
        throw std::invalid_argument("odd hex length");
    }
    std::string out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

test_pki::test_pki() {
    // mkdtemp rewrites the trailing XXXXXX in place, which is why the writable pattern.data()
    // buffer is passed and then copied into dir_.
    std::string pattern = (std::filesystem::temp_directory_path() / "oremind_pki_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw system_failure("mkdtemp");
    }
    dir_ = pattern;
    // The script gets the directory as its only argument and inherits the test's standard input
    // and output.
    const pid_t pid = spawn({"/bin/sh", OREMIND_MAKE_TEST_PKI, dir_}, -1, -1);
    int status = 0;
    // A timeout, a signal death or a non-zero exit all count as failure, and the half-built
    // directory is removed before throwing.
    if (!reap(pid, milliseconds(60000), status) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::filesystem::remove_all(dir_);
        throw std::runtime_error("make_test_pki.sh failed");
    }
}

// The error_code overload keeps the destructor from throwing when removal fails.
test_pki::~test_pki() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

fake_brvm_server::fake_brvm_server(const std::string& pki_dir,
                                   const std::vector<std::string>& options, std::uint16_t port) {
    // A fake that died must fail the test, not kill it with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    // in carries the parent's writes to the child's stdin, and out carries the child's stdout
    // back. O_CLOEXEC closes the unneeded ends in the child at exec, while the dup2 copies on 0
    // and 1 do not carry the flag and stay open.
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) {
        throw system_failure("pipe2");
    }
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        throw system_failure("pipe2");
    }
    std::vector<std::string> args{OREMIND_PYTHON, OREMIND_FAKE_BRVM_SERVER, "--pki", pki_dir,
                                  "--port",       std::to_string(port)};
    // Extra options go after the fixed arguments, so they are parsed after --pki and --port.
    args.insert(args.end(), options.begin(), options.end());
    try {
        pid_ = spawn(args, in[0], out[1]);
    } catch (...) {
        for (const int fd : {in[0], in[1], out[0], out[1]}) {
            ::close(fd);
        }
        throw;
    }
    ::close(in[0]);
    ::close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];

    // For example, "ready 43117" sets port_ to 43117, even when port 0 asked for any free port.
    // The value is taken from offset 6, and stoi throws when it is not a number.
    const std::string ready = read_line(milliseconds(20000));
    if (ready.rfind("ready ", 0) != 0) {
        throw std::runtime_error("fake_brvm_server did not start: " + ready);
    }
    port_ = static_cast<std::uint16_t>(std::stoi(ready.substr(6)));
}

fake_brvm_server::~fake_brvm_server() {
    if (to_child_ >= 0) {
        try {
            command("quit");
        } catch (const std::exception&) {
            // it is ended below either way
        }
        ::close(to_child_);
    }
    if (from_child_ >= 0) {
        ::close(from_child_);
    }
    if (pid_ > 0) {
        int status = 0;
        // The child gets 5 s to end after "quit", then SIGKILL and another 5 s.
        if (!reap(pid_, milliseconds(5000), status)) {
            ::kill(pid_, SIGKILL);
            reap(pid_, milliseconds(5000), status);
        }
    }
}

// One read can bring several lines, or part of one; the surplus stays in pending_ for the next
// call. poll gets only the time left until the deadline, and an EINTR or an empty poll goes round
// again to recheck that deadline.
std::string fake_brvm_server::read_line(milliseconds timeout) {
    const auto deadline = steady_clock::now() + timeout;
    for (;;) {
        const auto end = pending_.find('\n');
        if (end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
        // duration_cast truncates, so less than 1 ms left counts as expired.
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
        if (left.count() <= 0) {
            throw std::runtime_error("fake_brvm_server did not answer");
        }
        pollfd fd{from_child_, POLLIN, 0};
        const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) {
            throw system_failure("poll");
        }
        if (ready <= 0) {
            continue;
        }
        char chunk[65536];
        const ssize_t got = ::read(from_child_, chunk, sizeof chunk);
        // A read of 0 bytes means the child closed its stdout, usually because it exited.
        if (got == 0) {
            throw std::runtime_error("fake_brvm_server ended");
        }
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw system_failure("read");
        }
        pending_.append(chunk, static_cast<std::size_t>(got));
    }
}

std::string fake_brvm_server::command(const std::string& line) {
    const std::string text = line + "\n";
    std::size_t written = 0;
    // Partial writes are continued. With SIGPIPE ignored, writing to a dead fake fails with EPIPE
    // and throws here instead of ending the test.
    while (written < text.size()) {
        const ssize_t n = ::write(to_child_, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw system_failure("write to fake_brvm_server");
        }
        written += static_cast<std::size_t>(n);
    }
    // "ok" gives an empty string and "ok 3" gives "3"; any other answer throws, quoting at most 80
    // characters of the command.
    const std::string answer = read_line(milliseconds(20000));
    if (answer == "ok") {
        return {};
    }
    if (answer.rfind("ok ", 0) == 0) {
        return answer.substr(3);
    }
    throw std::runtime_error("fake_brvm_server: '" + line.substr(0, 80) + "' -> " + answer);
}

brvm_connections_t fake_brvm_server::connections() {
    // The whole JSON array arrives as the single answer line.
    const std::string json = command("connections");
    rapidjson::Document document;
    document.Parse(json.c_str(), json.size());
    if (document.HasParseError() || !document.IsArray()) {
        throw std::runtime_error("fake_brvm_server: bad connection records");
    }
    brvm_connections_t out;
    for (const auto& item : document.GetArray()) {
        out.push_back(parse_connection(item));
    }
    return out;
}

std::size_t fake_brvm_server::open_count() {
    // stoul throws when the answer is not a number.
    return static_cast<std::size_t>(std::stoul(command("open")));
}

// Each round runs a full "connections" command, 20 ms apart. done is checked at least once, even
// with a zero timeout.
bool fake_brvm_server::wait_until(const std::function<bool(const brvm_connections_t&)>& done,
                                  milliseconds timeout) {
    const auto deadline = steady_clock::now() + timeout;
    for (;;) {
        if (done(connections())) {
            return true;
        }
        if (steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(milliseconds(20));
    }
}

} // namespace fakes
