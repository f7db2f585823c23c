/*
 * Exercises the process-wide logger singleton through its console and file sinks. Each sink change
 * finishes asynchronously and signals a completion callback, which apply waits for before the test
 * writes. A logger nobody has changed writes debug records in the verbose layout, and its
 * per-severity muted flags are only ever set, so tests that rely on that first state run in a
 * child process through EXPECT_EXIT. All other tests share one logger, and the fixture resets the
 * console to the plain layout at debug before each test. Results are read from console captures,
 * temporary log files, and captured stderr or stdout.
 */
#include "brv/log/logger.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using brv::log::console_sink_settings;
using brv::log::file_sink_settings;
using brv::log::logger;
namespace severity = brv::log::severity;

// Matches the bracketed timestamp with its six-digit fraction, plus the trailing space, that
// begins every text-layout line.
const std::string time_pattern = R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}\] )";

// Runs one sink change and waits for its completion; false when `done` never came.
template <typename Settings> bool apply(const Settings& settings) {
    // Shared ownership keeps the promise alive if the wait times out and the callback runs later;
    // a promise on the stack would already be destroyed by then.
    auto done = std::make_shared<std::promise<void>>();
    auto called = done->get_future();
    if constexpr (std::is_same_v<Settings, console_sink_settings>) {
        logger::instance().set_console_sink(settings, [done] { done->set_value(); });
    } else {
        logger::instance().set_file_sink(settings, [done] { done->set_value(); });
    }
    // The ten-second bound turns a change that never completes into a failed test instead of a
    // hang.
    return called.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}

// Auto flush is on so the tests can read each record straight after writing it.
console_sink_settings console(brv::log::composition composition, severity::value_type lowest) {
    return {.enabled = true, .composition = composition, .severity = lowest, .auto_flush = true};
}

// Uses the plain layout at debug, so every record reaches the file and each line can be matched
// against time_pattern.
file_sink_settings file(const fs::path& path) {
    file_sink_settings settings;
    settings.enabled = true;
    settings.composition = brv::log::composition_none;
    settings.severity = severity::debug;
    settings.auto_flush = true;
    settings.file_name = path.string();
    return settings;
}

// Writes directly with fixed function and file strings, which appear as "void probe(int)" and
// "tests/probe.cpp:7" in the brief and verbose layouts. As muted_flags_only_go_up shows, a record
// written this way reaches the sink even while its severity's muted flag is set.
void write(severity::value_type value, std::string_view message) {
    logger::instance().write(value, message, "void probe(int)", "tests/probe.cpp:7");
}

// A trailing newline yields no empty last element, so the count equals the number of records.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Binary mode returns the file's bytes exactly as written.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class temp_dir {
public:
    // mkdtemp replaces the XXXXXX in place, so the pattern must be passed as a writable buffer and
    // stored only afterwards.
    temp_dir() {
        std::string pattern = (fs::temp_directory_path() / "brv_log_test.XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    // remove_all with an error_code does not throw, so a failed cleanup cannot escape the
    // destructor.
    ~temp_dir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;

    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Tests that need a logger nobody has touched yet (its first layout, its
// muted flags, which never go back) run their body in a new process.
#define IN_FRESH_PROCESS(body)                                                                     \
    do {                                                                                           \
        GTEST_FLAG_SET(death_test_style, "threadsafe");                                            \
        EXPECT_EXIT(                                                                               \
            {                                                                                      \
                body();                                                                            \
                std::exit(::testing::Test::HasFailure() ? 1 : 0);                                  \
            },                                                                                     \
            ::testing::ExitedWithCode(0), "");                                                     \
    } while (false)

// Passing a layout to instance returns the same object as instance() with no argument. A debug
// record from another thread must be the only console output, and it must be in the verbose layout
// with this file's path and a function name.
void first_record_before_any_change() {
    test_support::log_capture log;
    auto& first = logger::instance();
    EXPECT_EQ(&logger::instance(brv::log::composition_none), &first);
    std::thread([] { BRV_LOG_DEBUG("from a thread " << 42); }).join();
    EXPECT_TRUE(std::regex_match(
        log.text(),
        std::regex(
            "^" + time_pattern +
            R"(\[debug\] \[tests/unit/logging/logger_test\.cpp:\d+\] \[.+\] from a thread 42\n$)")))
        << log.text();
}

TEST(logger_fresh, the_first_logger_writes_everything_in_the_verbose_layout) {
    IN_FRESH_PROCESS(first_record_before_any_change);
}

// Takes a snapshot of the four muted flags, indexed by severity value 0 to 3.
std::array<bool, 4> muted() {
    std::array<bool, 4> flags{};
    for (std::size_t i = 0; i < flags.size(); ++i) {
        flags[i] = logger::instance().muted[i].load();
    }
    return flags;
}

// Setting the console to error sets the flags for debug and info. The INFO macro then skips
// building its message, so built stays 0, while the ERROR macro evaluates its message.
void muted_flags_only_go_up() {
    test_support::log_capture log;
    EXPECT_EQ(muted(), (std::array<bool, 4>{false, false, false, false}));

    ASSERT_TRUE(apply(console(brv::log::composition_none, severity::error)));
    EXPECT_EQ(muted(), (std::array<bool, 4>{true, true, false, false}));
    int built = 0;
    BRV_LOG_INFO("built " << ++built);
    EXPECT_EQ(built, 0) << "a muted message must not be built";
    BRV_LOG_ERROR("built " << ++built);
    EXPECT_EQ(built, 1);

    // Lowering the severity opens the sink again, not the callers' test.
    ASSERT_TRUE(apply(console(brv::log::composition_none, severity::debug)));
    EXPECT_EQ(muted(), (std::array<bool, 4>{true, true, false, false}));
    write(severity::debug, "debug again");
    EXPECT_NE(log.text().find("[debug] debug again\n"), std::string::npos) << log.text();

    // A removed sink mutes everything.
    ASSERT_TRUE(apply(console_sink_settings{}));
    EXPECT_EQ(muted(), (std::array<bool, 4>{true, true, true, true}));
}

TEST(logger_fresh, muted_flags_follow_sink_changes_and_are_never_cleared) {
    IN_FRESH_PROCESS(muted_flags_only_go_up);
}

// The other tests share the process's logger and set the console they need.
class logger_sinks : public ::testing::Test {
protected:
    // Each test starts from the plain console at severity 0, whatever the previous test left
    // behind.
    void SetUp() override { ASSERT_TRUE(apply(console(brv::log::composition_none, 0))); }
};

TEST_F(logger_sinks, each_layout_reaches_the_console) {
    const std::vector<std::pair<brv::log::composition, std::string>> cases{
        {brv::log::composition_none, "^" + time_pattern + R"re(\[info\] say "hi"\\n\n$)re"},
        {brv::log::composition_brief,
         "^" + time_pattern + R"re(\[info\] \[tests/probe\.cpp:7\] say "hi"\\n\n$)re"},
        {brv::log::composition_verbose,
         "^" + time_pattern +
             R"re(\[info\] \[tests/probe\.cpp:7\] \[void probe\(int\)\] say "hi"\\n\n$)re"},
        {brv::log::composition_google_cloud,
         R"re(^\{"timestampSeconds":\d+,"timestampNanos":\d+,"severity":"INFO",)re"
         R"re("thread":"0x[0-9a-f]+","logger":"brv_log","context":"default",)re"
         R"re("file" : "tests/probe\.cpp:7","function" : "void probe\(int\)",)re"
         R"re("message" : "say \\"hi\\"\\n"\}\n$)re"},
        // An unknown layout falls back to the plainest one.
        {9, "^" + time_pattern + R"re(\[info\] say "hi"\\n\n$)re"},
    };
    // The capture is made after the sink change, so it holds only the one record. In every layout
    // the message's newline shows as a backslash followed by n.
    for (const auto& [composition, pattern] : cases) {
        ASSERT_TRUE(apply(console(composition, severity::debug)));
        test_support::log_capture log;
        write(severity::info, "say \"hi\"\n");
        EXPECT_TRUE(std::regex_match(log.text(), std::regex(pattern)))
            << "layout " << composition << ": " << log.text();
    }
}

// Records below the console's severity are dropped, and lowering the severity lets debug through
// again, which leaves exactly two lines.
TEST_F(logger_sinks, the_console_filter_follows_its_severity) {
    test_support::log_capture log;
    ASSERT_TRUE(apply(console(brv::log::composition_none, severity::error)));
    write(severity::info, "hidden");
    write(severity::error, "shown");
    ASSERT_TRUE(apply(console(brv::log::composition_none, severity::debug)));
    write(severity::debug, "shown again");
    const auto lines = lines_of(log.text());
    ASSERT_EQ(lines.size(), 2U) << log.text();
    EXPECT_TRUE(lines[0].ends_with("[error] shown"));
    EXPECT_TRUE(lines[1].ends_with("[debug] shown again"));
}

// Error, value 2, passes both severities 0 and 1. All 3000 records must therefore arrive once
// each, in writing order, while 40 changes run at the same time.
TEST_F(logger_sinks, a_severity_change_neither_loses_nor_repeats_a_record) {
    constexpr int records = 3000;
    test_support::log_capture log;
    std::thread writer([] {
        for (int i = 0; i < records; ++i) {
            write(severity::error, "record " + std::to_string(i));
        }
    });
    for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(apply(console(brv::log::composition_none, i % 2 == 0 ? 1 : 0)));
    }
    writer.join();
    const auto lines = lines_of(log.text());
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(records));
    for (int i = 0; i < records; ++i) {
        EXPECT_TRUE(lines[i].ends_with("[error] record " + std::to_string(i))) << lines[i];
    }
}

// A record goes only to the sinks enabled when it is written: the first write goes nowhere, the
// second only to the file, the third only to the console.
TEST_F(logger_sinks, removed_sinks_take_nothing) {
    temp_dir dir;
    const auto path = dir.path() / "o.log";
    test_support::log_capture log;

    ASSERT_TRUE(apply(console_sink_settings{}));
    write(severity::fatal, "nowhere");
    EXPECT_EQ(log.text(), "");

    ASSERT_TRUE(apply(file(path)));
    write(severity::fatal, "file only");
    EXPECT_EQ(log.text(), "");

    ASSERT_TRUE(apply(console(brv::log::composition_none, severity::debug)));
    ASSERT_TRUE(apply(file_sink_settings{}));
    write(severity::fatal, "console only");

    const auto file_lines = lines_of(read_file(path));
    ASSERT_EQ(file_lines.size(), 1U);
    EXPECT_TRUE(file_lines[0].ends_with("[fatal] file only"));
    const auto console_lines = lines_of(log.text());
    ASSERT_EQ(console_lines.size(), 1U);
    EXPECT_TRUE(console_lines[0].ends_with("[fatal] console only"));
}

// The existing line stays first, so the sink appends rather than truncating, and the escaped
// newline keeps two writes at two lines.
TEST_F(logger_sinks, the_file_sink_appends_one_record_a_line) {
    temp_dir dir;
    test_support::log_capture console_text;
    const auto path = dir.path() / "o.log";
    std::ofstream(path) << "existing line\n";

    ASSERT_TRUE(apply(file(path)));
    write(severity::info, "Oremind starting ...");
    write(severity::error, "two\nlines?");
    ASSERT_TRUE(apply(file_sink_settings{}));

    const auto lines = lines_of(read_file(path));
    ASSERT_EQ(lines.size(), 3U) << read_file(path);
    EXPECT_EQ(lines[0], "existing line");
    EXPECT_TRUE(std::regex_match(
        lines[1], std::regex("^" + time_pattern + R"(\[info\] Oremind starting \.\.\.$)")))
        << lines[1];
    EXPECT_TRUE(
        std::regex_match(lines[2], std::regex("^" + time_pattern + R"(\[error\] two\\nlines\?$)")))
        << lines[2];
}

// Each name must produce exactly one regular file at that relative path, with no pattern
// expansion. The recursive walk finds names containing a slash inside their subdirectory.
TEST_F(logger_sinks, the_log_file_is_the_path_as_given) {
    test_support::log_capture console_text;
    // Names that Boost.Log would read as patterns (counter, date, escapes).
    const std::vector<std::string> names{"o%N-%Y-100%.log", "100%",         "%%",
                                         "%Z%b.log",        "d%b/x%3N.log", "d%%/plain.log"};
    for (const auto& name : names) {
        temp_dir dir;
        const auto path = dir.path() / name;
        ASSERT_TRUE(apply(file(path)));
        write(severity::info, "exact");
        ASSERT_TRUE(apply(file_sink_settings{}));

        std::vector<fs::path> files;
        for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
            if (entry.is_regular_file()) {
                files.push_back(fs::relative(entry.path(), dir.path()));
            }
        }
        ASSERT_EQ(files, std::vector<fs::path>{name}) << name;
        EXPECT_TRUE(read_file(path).ends_with("[info] exact\n")) << name;
    }
}

// The log file's parent is a regular file, so the file cannot be opened. Two writes must produce
// only one stderr line with the fixed prefix, and the console must keep receiving records.
TEST_F(logger_sinks, an_unwritable_log_file_is_reported_once_and_logging_goes_on) {
    temp_dir dir;
    std::ofstream(dir.path() / "plain") << "a regular file\n";
    test_support::log_capture log;

    ASSERT_TRUE(apply(file(dir.path() / "plain" / "x.log")));
    ::testing::internal::CaptureStderr();
    write(severity::info, "first");
    write(severity::info, "second");
    const auto errors = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(apply(file_sink_settings{}));

    const auto error_lines = lines_of(errors);
    ASSERT_EQ(error_lines.size(), 1U) << errors;
    EXPECT_TRUE(error_lines[0].starts_with("oremind: log sink error: ")) << errors;
    // The console still has both records.
    const auto lines = lines_of(log.text());
    ASSERT_EQ(lines.size(), 2U) << log.text();
    EXPECT_TRUE(lines[1].ends_with("[info] second"));
}

// The rotation target lies under a regular file, so setting up collection fails; the completion
// must still run, which is why apply returns true.
TEST_F(logger_sinks, a_failing_sink_change_still_calls_done) {
    temp_dir dir;
    std::ofstream(dir.path() / "plain") << "a regular file\n";
    auto settings = file(dir.path() / "o.log");
    settings.collect = 1;
    settings.rotation_size_mb = 1;
    settings.max_files = 2;
    settings.target = (dir.path() / "plain" / "old").string();

    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(apply(settings));
    const auto errors = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(errors.starts_with("oremind: log sink error: ")) << errors;

    // The failed change left no sink behind, and a good one still works.
    test_support::log_capture log;
    write(severity::info, "console");
    EXPECT_TRUE(lines_of(log.text()).size() == 1U) << log.text();
    ASSERT_TRUE(apply(file(dir.path() / "o.log")));
    write(severity::info, "file");
    ASSERT_TRUE(apply(file_sink_settings{}));
    EXPECT_EQ(lines_of(read_file(dir.path() / "o.log")).size(), 1U);
}

// Each line is about 1038 bytes: a 29-byte timestamp, 8 bytes of severity, the 1000-byte payload
// and a newline. 3600 lines make roughly 3.56 MiB against a 1 MiB rotation size, so several
// rotations occur and max_files caps the collected files at 2. The 2000-byte slack allows for the
// record that crosses the limit.
TEST_F(logger_sinks, a_collected_file_is_rotated_and_old_files_are_capped) {
    temp_dir dir;
    auto settings = file(dir.path() / "r.log");
    settings.collect = 1;
    settings.rotation_size_mb = 1;
    settings.max_files = 2;
    settings.target = (dir.path() / "old").string();
    ASSERT_TRUE(apply(settings));
    test_support::log_capture console_text;

    const std::string payload(1000, 'p');
    for (int i = 0; i < 3600; ++i) {
        write(severity::debug, payload);
    }
    const auto live_size = fs::file_size(dir.path() / "r.log");
    ASSERT_TRUE(apply(file_sink_settings{}));

    EXPECT_LT(live_size, 1'048'576U + 2000U);
    std::size_t old_files = 0;
    for (const auto& entry : fs::directory_iterator(dir.path() / "old")) {
        ++old_files;
        EXPECT_LE(entry.file_size(), 1'048'576U + 2000U) << entry.path();
    }
    EXPECT_GE(old_files, 1U);
    EXPECT_LE(old_files, 2U);
}

// The exception from the completion is caught on the log thread and reported on stdout, as the
// expected text shows. The next change completing shows that the thread kept running.
TEST_F(logger_sinks, a_throwing_completion_does_not_stop_the_log_thread) {
    ::testing::internal::CaptureStdout();
    logger::instance().set_console_sink(console(brv::log::composition_none, severity::debug),
                                        [] { throw std::runtime_error("completion failed"); });
    // The next change still runs, on the same thread.
    EXPECT_TRUE(apply(console(brv::log::composition_none, severity::debug)));
    const auto output = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(output, "Exception 'completion failed'\n");
}

} // namespace
