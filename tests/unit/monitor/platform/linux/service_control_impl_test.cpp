// The systemd control against a fake systemd on a private bus. The test
// program runs in a PID namespace of its own: the bus and the fake end with it
// whatever happens.
#include "fakes/dbus/fake_systemd.hpp"
#include "fakes/dbus/private_bus.hpp"
#include "platform/linux/service_control_impl.hpp"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using monitor::service_control;
using monitor::service_control_impl;

// mkdtemp rewrites the trailing XXXXXX of the pattern in place, so on success the string already
// names the new directory. A failure throws, so no test goes on with a path that was never
// created.
fs::path make_temp_dir() {
    std::string pattern = (fs::temp_directory_path() / "monitor-dbus.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    return pattern;
}

class service_control_impl_test : public ::testing::Test {
protected:
    // One bus and one fake for the program, reset before each test.
    static void SetUpTestSuite() {
        // The application is made before the bus and the fake, and TearDownTestSuite destroys them
        // in the reverse order: the fake, then its bus, then the application, then the directory.
        app_ = new QCoreApplication(argc_, argv_);
        // Each run gets a fresh directory, and the bus socket is the file "system" inside it, so
        // two runs never share a socket path.
        dir_ = make_temp_dir();
        bus_ = std::make_unique<fakes::private_bus>((dir_ / "system").string());
        // The fake joins the private bus by its address, never a system bus. Every control in the
        // suite is pointed at the same address through address().
        systemd_ = std::make_unique<fakes::fake_systemd>(bus_->address());
    }

    static void TearDownTestSuite() {
        systemd_.reset();
        bus_.reset();
        delete app_;
        app_ = nullptr;
        // The directory goes last, once the bus that owned the socket file inside it is gone.
        fs::remove_all(dir_);
    }

    // The reset leaves the fake with no unit and no recorded calls. The not-found and refused-call
    // tests depend on this, since they never add a unit themselves.
    void SetUp() override { systemd_->reset(); }

    static QString address() { return QString::fromStdString(bus_->address()); }

    // QCoreApplication keeps references to argc and argv, so both are static and outlive app_.
    // arg0_ is an array so that argv can hold a non-const char*.
    static inline int argc_ = 1;
    static inline char arg0_[] = "monitor_control_tests";
    static inline char* argv_[] = {arg0_, nullptr};
    static inline QCoreApplication* app_ = nullptr;
    static inline fs::path dir_;
    static inline std::unique_ptr<fakes::private_bus> bus_;
    static inline std::unique_ptr<fakes::fake_systemd> systemd_;
};

// The table shows that any load state other than "loaded" reads as not_found, whatever the active
// state. For example, "bad-setting" with "active" gives not_found. With "loaded", an active state
// outside the known ones, such as "maintenance", also gives not_found.
TEST_F(service_control_impl_test, reads_the_state_from_load_and_active_state) {
    struct case_t {
        const char* load_state;
        const char* active_state;
        std::uint8_t expected;
    };
    const std::vector<case_t> cases{
        {"loaded", "active", service_control::running},
        {"loaded", "reloading", service_control::running},
        {"loaded", "activating", service_control::start_pending},
        {"loaded", "deactivating", service_control::stop_pending},
        {"loaded", "inactive", service_control::stopped},
        {"loaded", "failed", service_control::stopped},
        {"loaded", "maintenance", service_control::not_found},
        // systemd loads a missing unit too, as not-found and inactive.
        {"not-found", "inactive", service_control::not_found},
        {"error", "inactive", service_control::not_found},
        {"bad-setting", "active", service_control::not_found},
    };
    // One unit and one control serve all cases, and only the unit's states change. Each query
    // therefore has to read the states again rather than keep an earlier answer.
    systemd_->add_unit();
    service_control_impl control(address());
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.load_state) + " " + c.active_state);
        systemd_->set_unit_states(c.load_state, c.active_state);
        EXPECT_EQ(control.query_service_state(), c.expected);
    }
}

TEST_F(service_control_impl_test, a_unit_systemd_cannot_load_is_not_found) {
    // No unit: the fake's LoadUnit answers an error reply.
    service_control_impl control(address());
    EXPECT_EQ(control.query_service_state(), service_control::not_found);
}

// The socket path does not exist yet when the control is built. Neither construction nor the first
// query may leave the control unable to reach a bus that appears later.
TEST_F(service_control_impl_test, recovers_once_the_bus_and_systemd_come_up) {
    const auto dir = make_temp_dir();
    const auto socket = (dir / "late").string();
    service_control_impl control(QString::fromStdString("unix:path=" + socket));
    EXPECT_EQ(control.query_service_state(), service_control::not_found);

    {
        fakes::private_bus bus(socket);
        // A bus without systemd on it.
        EXPECT_EQ(control.query_service_state(), service_control::not_found);

        fakes::fake_systemd systemd(bus.address());
        systemd.add_unit();
        std::uint8_t state = service_control::not_found;
        // The loop allows up to five queries for the control to reach the new bus and fake, and
        // stops at the first answer other than not_found.
        for (int i = 0; i < 5 && state == service_control::not_found; ++i) {
            state = control.query_service_state();
        }
        // A unit added with no states set reads as stopped. The silent-systemd test relies on the
        // same default.
        EXPECT_EQ(state, service_control::stopped);
    }
    // And back to not found once they are gone.
    EXPECT_EQ(control.query_service_state(), service_control::not_found);
    // The directory is removed only here, after the block has destroyed the bus and the fake that
    // used the socket inside it.
    fs::remove_all(dir);
}

TEST_F(service_control_impl_test, a_silent_systemd_is_not_found_after_the_wait) {
    systemd_->add_unit();
    service_control_impl control(address());
    ASSERT_EQ(control.query_service_state(), service_control::stopped);

    // While paused the fake stops answering, so the query has to give up on its own timeout and
    // report not_found.
    systemd_->pause();
    const auto start = std::chrono::steady_clock::now();
    const auto state = control.query_service_state();
    const auto took = std::chrono::steady_clock::now() - start;
    // The fake is shared by the whole suite, so it is resumed before any check. The retries below
    // and later tests then get answers again.
    systemd_->resume();
    EXPECT_EQ(state, service_control::not_found);
    // The wait is 500 ms; QtDBus alone would wait 25 s.
    EXPECT_LT(took, std::chrono::seconds(2));

    // Once the fake is resumed, up to five queries are allowed for the control to read stopped
    // again.
    std::uint8_t after = service_control::not_found;
    for (int i = 0; i < 5 && after == service_control::not_found; ++i) {
        after = control.query_service_state();
    }
    EXPECT_EQ(after, service_control::stopped);
}

TEST_F(service_control_impl_test, start_and_stop_ask_systemd_once_each) {
    systemd_->add_unit();
    service_control_impl control(address());

    control.start_service();
    // The fake records each call as its argument list: the unit name and the mode string.
    const std::vector<QStringList> one_call{{"oremind.service", "replace"}};
    EXPECT_EQ(systemd_->calls("StartUnit"), one_call);
    EXPECT_TRUE(systemd_->calls("StopUnit").empty());
    // After StartUnit the fake reports the unit as running. After StopUnit, below, it reports
    // stopped again.
    EXPECT_EQ(control.query_service_state(), service_control::running);

    control.stop_service();
    EXPECT_EQ(systemd_->calls("StartUnit").size(), 1u);
    EXPECT_EQ(systemd_->calls("StopUnit"), one_call);
    EXPECT_EQ(control.query_service_state(), service_control::stopped);
}

TEST_F(service_control_impl_test, a_refused_start_or_stop_changes_nothing) {
    // Without the unit systemd answers both with an error.
    service_control_impl control(address());
    control.start_service();
    control.stop_service();
    // Both requests still reach systemd exactly once. Their error replies leave the state at
    // not_found.
    EXPECT_EQ(systemd_->calls("StartUnit").size(), 1u);
    EXPECT_EQ(systemd_->calls("StopUnit").size(), 1u);
    EXPECT_EQ(control.query_service_state(), service_control::not_found);
}

} // namespace
