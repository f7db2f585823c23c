// Addresses that never reach the network: the ping fails before it connects.
#include "utils/network/icmp/icmp.hpp"

#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// True when some line of text contains start anywhere and ends with end; an empty text, or an end
// longer than every line, gives false.
bool has_line(const std::string& text, const std::string& start, const std::string& end) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const auto at = line.find(start);
        if (at != std::string::npos && line.size() >= end.size() &&
            line.compare(line.size() - end.size(), end.size(), end) == 0) {
            return true;
        }
    }
    return false;
}

} // namespace

TEST(icmp_ping_errors, a_text_that_is_no_ip_address_gives_false_after_a_posted_call) {
    const struct {
        std::string address;
        std::string line_end;
    } cases[] = {
        {"999.1.1.1", ", address: '999.1.1.1', length: 9"},
        {"local host", ", address: 'local host', length: 10"},
        {"", ", address: '', length: 0"},
        {"10.77.0.2 ", ", address: '10.77.0.2 ', length: 10"},
    };
    // Each address gets a fresh log capture and event loop, so a call or a line from one case
    // cannot satisfy the next.
    for (const auto& c : cases) {
        const test_support::log_capture log;
        boost::asio::io_context io_context;
        int calls = 0;
        // Starts true so that a false afterwards shows the callback did set it.
        bool result = true;
        bool returned = false;
        bool called_before_return = false;
        std::thread::id caller;
        utils::icmp::async_ping(io_context, c.address, [&](bool answered) {
            ++calls;
            result = answered;
            called_before_return = !returned;
            caller = std::this_thread::get_id();
        });
        // Set only once async_ping has returned; a callback run from inside async_ping would still
        // see it false and mark called_before_return.
        returned = true;
        // Nothing may run before the loop does: the failure is posted, not delivered inline.
        EXPECT_EQ(calls, 0) << c.address;
        io_context.run();
        EXPECT_EQ(calls, 1) << c.address;
        EXPECT_FALSE(result) << c.address;
        EXPECT_FALSE(called_before_return) << c.address;
        EXPECT_EQ(caller, std::this_thread::get_id());
        // The line ends with the address text in quotes and its length in bytes, so the empty and
        // trailing-space cases show their exact input.
        EXPECT_TRUE(has_line(log.text(), "[error] ICMP error: ", c.line_end)) << log.text();
    }
}

// A text that is no address is the caller's fault, not the machine's: a scan
// must never wait for room for it.
TEST(icmp_ping_errors, a_text_that_is_no_ip_address_is_no_shortage) {
    // Exactly one result per call, and it must be silent rather than no_resources.
    for (const std::string address : {"999.1.1.1", "local host"}) {
        const test_support::log_capture log;
        boost::asio::io_context io_context;
        std::vector<utils::icmp::echo_result> results;
        utils::icmp::async_echo(
            io_context, address,
            [&](utils::icmp::echo_result result, const boost::system::error_code&) {
                results.push_back(result);
            });
        io_context.run();
        EXPECT_EQ(results, std::vector<utils::icmp::echo_result>{utils::icmp::echo_result::silent})
            << address;
    }
}

// Raw sockets need CAP_NET_RAW. A child process without it (root drops to
// nobody, which clears every capability) pings 127.0.0.1; it never sends.
TEST(icmp_ping_errors, without_the_right_to_open_raw_sockets_every_ping_gives_false) {
    // The privilege drop runs in a forked child so the test process keeps its own rights; the
    // child reports only through its exit status.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group is changed before the user, because once setresuid has moved to an
        // unprivileged id setresgid would be refused; a non-root run skips the drop and pings with
        // whatever rights it has.
        if (geteuid() == 0 &&
            (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)) {
            _exit(3);
        }
        const test_support::log_capture log;
        boost::asio::io_context io_context;
        // 4 remains only if the callback never ran; it maps to the codes listed at the parent's
        // check.
        int result = 4;
        utils::icmp::async_ping(io_context, "127.0.0.1",
                                [&](bool answered) { result = answered ? 1 : 0; });
        io_context.run();
        const bool logged =
            has_line(log.text(), "[error] ICMP error: ", ", address: '127.0.0.1', length: 9");
        // _exit ends the child without running the exit handlers of its copy of the test process;
        // a nonzero ping result takes precedence over the log check.
        _exit(result != 0 ? result : (logged ? 0 : 2));
    }
    int status = 0;
    // Reaps the child; a crash or signal then fails the WIFEXITED check instead of reading a
    // status.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: answered, 2: not logged, 3: setresuid, 4: no callback";
}
