// Main of the monitor's test programs. They run without a display and must
// reach no desktop: Qt draws offscreen, and both D-Bus buses point at a
// socket that does not exist until a test starts a private bus of its own.
#include <QtGlobal>

#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/oremind-test-session-bus", 1);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/oremind-test-system-bus", 1);
    Q_INIT_RESOURCE(monitor);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
