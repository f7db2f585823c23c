// The open-file limit of this test process: lowered and raised within the
// hard limit, which needs no privilege, and put back after each test.
#include "platform/linux/open_files.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>

namespace {

class open_files : public testing::Test {
protected:
    open_files() { ::getrlimit(RLIMIT_NOFILE, &previous_); }
    ~open_files() override { ::setrlimit(RLIMIT_NOFILE, &previous_); }

    void set_soft(rlim_t soft) {
        rlimit limit = previous_;
        limit.rlim_cur = soft;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    }

    rlimit previous_{};
};

TEST_F(open_files, raising_takes_the_soft_limit_to_the_hard_one) {
    ASSERT_GT(previous_.rlim_max, 64u);
    set_soft(64);
    std::error_code ec;
    const auto raised = platform::raise_open_file_limit(ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(raised.soft, previous_.rlim_max);
    EXPECT_EQ(raised.hard, previous_.rlim_max);
    const auto now = platform::open_file_limit(ec);
    ASSERT_FALSE(ec);
    EXPECT_EQ(now.soft, previous_.rlim_max);

    // Already raised: nothing changes, no failure.
    EXPECT_EQ(platform::raise_open_file_limit(ec).soft, previous_.rlim_max);
    EXPECT_FALSE(ec);
}

TEST_F(open_files, a_descriptor_is_among_the_last_ones_from_the_limit_minus_the_count_on) {
    const int fd = ::dup(STDERR_FILENO);
    ASSERT_GE(fd, 0);
    const auto number = static_cast<rlim_t>(fd);
    struct case_t {
        rlim_t soft;
        std::uint64_t count;
        bool among;
    };
    const case_t cases[] = {
        {number + 8, 8, true},          // the first of the last eight
        {number + 9, 8, false},         // one below them
        {number + 1, 1, true},          // the very last number
        {number + 1, 0, false},         // nothing kept
        {number + 1, number + 5, true}, // more kept than there are numbers
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "soft " << c.soft << ", count " << c.count);
        set_soft(c.soft);
        EXPECT_EQ(platform::among_last_descriptors(fd, c.count), c.among);
    }
    ::setrlimit(RLIMIT_NOFILE, &previous_);
    ::close(fd);
}

} // namespace
