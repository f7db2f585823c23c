// The /proc single-instance check against real processes: copies of sleep
// under the names the check looks for. The test program runs in a PID
// namespace of its own, so only the processes it starts can match.
#include "platform/linux/process_list.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class process_list : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "process_list.XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }

    void TearDown() override {
        for (const pid_t pid : children_) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        fs::remove_all(dir_);
    }

    // A copy of sleep saved as `file_name`, started with `argv0` as argv[0].
    pid_t start_copy(const std::string& file_name, const std::string& argv0) {
        const auto path = dir_ / file_name;
        if (!fs::exists(path)) {
            fs::copy_file("/bin/sleep", path);
            fs::permissions(path, fs::perms::owner_all);
        }
        std::vector<std::string> args{argv0, "600"};
        std::vector<char*> argv{args[0].data(), args[1].data(), nullptr};
        pid_t pid = 0;
        EXPECT_EQ(posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ), 0);
        children_.push_back(pid);
        // posix_spawn returns while the kernel still sets up the new program:
        // its command line shows only once that is done.
        for (int i = 0; i < 500 && argv0_of(pid) != argv0; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(argv0_of(pid), argv0);
        return pid;
    }

    static std::string argv0_of(pid_t pid) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
        std::string argv0;
        std::getline(in, argv0, '\0');
        return argv0;
    }

    pid_t start_copy(const std::string& file_name) { return start_copy(file_name, file_name); }

    static std::size_t count(std::string_view name) {
        std::error_code ec;
        const auto n = platform::count_other_processes(name, ec);
        EXPECT_FALSE(ec) << ec.message();
        return n;
    }

    static char state_of(pid_t pid) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string stat;
        std::getline(in, stat);
        const auto close = stat.rfind(')');
        return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
    }

    fs::path dir_;
    std::vector<pid_t> children_;
};

TEST_F(process_list, names_match_whole_even_past_the_cut_command_name) {
    struct case_t {
        std::string file_name;
        std::string argv0;
        std::string_view looked_for;
        std::size_t expected;
    };
    const std::vector<case_t> cases{
        {"oremind-monitor", "oremind-monitor", "oremind-monitor", 1},
        // The same 15-character command name, but another program.
        {"oremind-monitor-x", "oremind-monitor-x", "oremind-monitor", 0},
        // The executable's name alone confirms, so does argv[0] alone.
        {"oremind-monitor", "/opt/other/sleep", "oremind-monitor", 1},
        {"oremind-monitor-x", "/usr/local/bin/oremind-monitor", "oremind-monitor", 1},
        // Short names compare the command name only: the service's check.
        {"oremind", "oremind", "oremind", 1},
        {"oremind", "oremind", "oremin", 0},
        {"oremind-x", "oremind-x", "oremind", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file_name + " as " + c.argv0 + ", looking for " + std::string(c.looked_for));
        const pid_t pid = start_copy(c.file_name, c.argv0);
        EXPECT_EQ(count(c.looked_for), c.expected);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        std::erase(children_, pid);
    }
}

TEST_F(process_list, counts_every_other_instance) {
    start_copy("oremind-monitor");
    start_copy("oremind-monitor");
    EXPECT_EQ(count("oremind-monitor"), 2u);
}

TEST_F(process_list, an_executable_removed_after_start_still_counts) {
    // A rebuild replaces the file: the link then reads "<path> (deleted)".
    start_copy("oremind-monitor", "renamed");
    fs::remove(dir_ / "oremind-monitor");
    EXPECT_EQ(count("oremind-monitor"), 1u);
}

TEST_F(process_list, a_zombie_does_not_count) {
    const pid_t pid = start_copy("oremind-monitor");
    kill(pid, SIGKILL);
    // Killed but not reaped: it stays in /proc as a zombie.
    for (int i = 0; i < 500 && state_of(pid) != 'Z'; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(state_of(pid), 'Z');
    EXPECT_EQ(count("oremind-monitor"), 0u);
}

TEST_F(process_list, the_calling_process_does_not_count) {
    char old_name[16] = {};
    ASSERT_EQ(prctl(PR_GET_NAME, old_name), 0);
    ASSERT_EQ(prctl(PR_SET_NAME, "oremind"), 0);
    const auto n = count("oremind");
    prctl(PR_SET_NAME, old_name);
    EXPECT_EQ(n, 0u);
}

} // namespace
