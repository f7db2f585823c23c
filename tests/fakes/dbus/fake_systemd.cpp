/*
 * Drives a python-dbusmock systemd process over a named Qt connection of its own to the private
 * bus. `process_` is launched before the constructor's body; the body connects, polls until the
 * fake owns the systemd name, then adds LoadUnit. Every later method makes a blocking call to the
 * Mock interface on the manager or unit object, with a 10-second timeout, and throws
 * std::runtime_error on anything but a reply. `pause` and `resume` signal the process instead and
 * touch no bus.
 */
#include "fakes/dbus/fake_systemd.hpp"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QVariantMap>

#include <signal.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace fakes {

namespace {

const QString systemd_name = QStringLiteral("org.freedesktop.systemd1");
const QString manager_path = QStringLiteral("/org/freedesktop/systemd1");
const QString unit_path = QStringLiteral("/org/freedesktop/systemd1/unit/oremind_service");
const QString mock_interface = QStringLiteral("org.freedesktop.DBus.Mock");

} // namespace

// The hex address of this object makes the connection name distinct for each live instance, so two
// fakes never share a registered connection.
fake_systemd::fake_systemd(const std::string& bus_address)
    : connection_name_(
          QStringLiteral("fake-systemd-driver-%1").arg(reinterpret_cast<quintptr>(this), 0, 16))
    , process_({OREMIND_PYTHON, "-m", "dbusmock", "--system", "--template", "systemd"},
               {"DBUS_SYSTEM_BUS_ADDRESS=" + bus_address}) {
    const auto bus =
        QDBusConnection::connectToBus(QString::fromStdString(bus_address), connection_name_);
    if (!bus.isConnected()) {
        throw std::runtime_error("cannot connect to the private bus at " + bus_address);
    }
    // Up once it owns its name.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls every 20 ms, for at most 30 seconds.
    while (!bus.interface()->isServiceRegistered(systemd_name).value()) {
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("the fake systemd did not come up");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    add_load_unit();
}

fake_systemd::~fake_systemd() {
    // Removes the named connection; `process_` is destroyed after this body has run.
    QDBusConnection::disconnectFromBus(connection_name_);
}

void fake_systemd::mock_call(const QString& path, const QString& method, const QVariantList& args) {
    auto call = QDBusMessage::createMethodCall(systemd_name, path, mock_interface, method);
    call.setArguments(args);
    // This looks up the connection registered by the constructor. On a paused fake, the call waits
    // out the 10000 ms timeout and then throws.
    const auto reply = QDBusConnection(connection_name_).call(call, QDBus::Block, 10000);
    if (reply.type() != QDBusMessage::ReplyMessage) {
        throw std::runtime_error("fake systemd: " + method.toStdString() +
                                 " failed: " + reply.errorMessage().toStdString());
    }
}

// The arguments are the interface, the method name, the in and out signatures, and the Python
// body. A unit name missing from `self.units` makes the fake raise, so LoadUnit answers an error
// until add_unit.
void fake_systemd::add_load_unit() {
    // The template lacks LoadUnit; systemd's answers the unit's path.
    mock_call(manager_path, QStringLiteral("AddMethod"),
              {QStringLiteral("org.freedesktop.systemd1.Manager"), QStringLiteral("LoadUnit"),
               QStringLiteral("s"), QStringLiteral("o"),
               QStringLiteral("ret = self.units[args[0]]")});
}

void fake_systemd::reset() {
    mock_call(manager_path, QStringLiteral("Reset"), {});
    // LoadUnit is added again after Reset, before the calls are cleared.
    add_load_unit();
    // Cleared last, so `calls` sees nothing recorded before the reset.
    mock_call(manager_path, QStringLiteral("ClearCalls"), {});
}

void fake_systemd::add_unit() {
    mock_call(manager_path, QStringLiteral("AddMockUnit"), {QStringLiteral("oremind.service")});
}

void fake_systemd::set_unit_states(const QString& load_state, const QString& active_state) {
    const QVariantMap properties{{QStringLiteral("LoadState"), load_state},
                                 {QStringLiteral("ActiveState"), active_state}};
    // The map goes out as D-Bus a{sv} on the unit's own object path.
    mock_call(unit_path, QStringLiteral("UpdateProperties"),
              {QStringLiteral("org.freedesktop.systemd1.Unit"), properties});
}

std::vector<QStringList> fake_systemd::calls(const QString& method) {
    auto call = QDBusMessage::createMethodCall(systemd_name, manager_path, mock_interface,
                                               QStringLiteral("GetMethodCalls"));
    // The method name is the only argument of GetMethodCalls.
    call << method;
    const auto reply = QDBusConnection(connection_name_).call(call, QDBus::Block, 10000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) {
        throw std::runtime_error("fake systemd: GetMethodCalls failed");
    }
    // a(tav): the time of each call and its arguments.
    std::vector<QStringList> result;
    // The reply carries the array unconverted, so each (time, arguments) struct is read by hand.
    const auto list = reply.arguments().front().value<QDBusArgument>();
    list.beginArray();
    while (!list.atEnd()) {
        quint64 time = 0;
        QVariantList args;
        list.beginStructure();
        list >> time >> args;
        list.endStructure();
        QStringList texts;
        for (const auto& arg : args) {
            // Each argument is taken as its QVariant string form; a value with no such form comes
            // back as empty text.
            texts << arg.toString();
        }
        result.push_back(texts);
    }
    list.endArray();
    return result;
}

void fake_systemd::pause() const {
    // SIGSTOP cannot be caught or ignored, so the fake freezes until SIGCONT.
    process_.signal(SIGSTOP);
}

void fake_systemd::resume() const {
    process_.signal(SIGCONT);
}

} // namespace fakes
