#include "platform/linux/service_control_impl.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QList>
#include <QVariant>

#include <optional>
#include <utility>

namespace monitor {

namespace {

const QString systemd_name = QStringLiteral("org.freedesktop.systemd1");
const QString systemd_path = QStringLiteral("/org/freedesktop/systemd1");
const QString manager_interface = QStringLiteral("org.freedesktop.systemd1.Manager");
const QString unit_interface = QStringLiteral("org.freedesktop.systemd1.Unit");
const QString properties_interface = QStringLiteral("org.freedesktop.DBus.Properties");
const QString unit_name = QStringLiteral("oremind.service");

// The one argument of a method reply; nothing for an error, a timeout or a
// reply of another shape.
std::optional<QVariant> only_argument(const QDBusMessage& reply) {
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) {
        return std::nullopt;
    }
    return reply.arguments().front();
}

// Properties.Get answers a variant inside the argument: unwrap it, or the
// text reads empty and every state looks unknown.
std::optional<QString> unit_property(const QDBusConnection& bus, const QString& unit_path,
                                     const QString& property, int wait_ms) {
    auto get = QDBusMessage::createMethodCall(systemd_name, unit_path, properties_interface,
                                              QStringLiteral("Get"));
    get << unit_interface << property;
    const auto value = only_argument(bus.call(get, QDBus::Block, wait_ms));
    if (!value || value->metaType() != QMetaType::fromType<QDBusVariant>()) {
        return std::nullopt;
    }
    const QVariant inner = value->value<QDBusVariant>().variant();
    if (inner.metaType() != QMetaType::fromType<QString>()) {
        return std::nullopt;
    }
    return inner.toString();
}

// systemd loads a unit it does not have as "not-found" and inactive: the load
// state tells before the active state may mislead.
bool unusable(const QString& load_state) {
    return load_state == QLatin1String("not-found") || load_state == QLatin1String("error") ||
           load_state == QLatin1String("bad-setting");
}

std::uint8_t state_code(const QString& active_state) {
    if (active_state == QLatin1String("active") || active_state == QLatin1String("reloading")) {
        return service_control::running;
    }
    if (active_state == QLatin1String("activating")) {
        return service_control::start_pending;
    }
    if (active_state == QLatin1String("deactivating")) {
        return service_control::stop_pending;
    }
    if (active_state == QLatin1String("inactive") || active_state == QLatin1String("failed")) {
        return service_control::stopped;
    }
    // States the menu has no words for ("maintenance", newer ones).
    return service_control::not_found;
}

// The private connection, connected anew when it is not: a connection to a
// bus that failed once stays failed, so it is dropped rather than reused.
std::optional<QDBusConnection> connect(const QString& name, const QString& address) {
    {
        const QDBusConnection existing(name);
        if (existing.isConnected()) {
            return existing;
        }
    }
    QDBusConnection::disconnectFromBus(name);
    auto bus = address.isEmpty() ? QDBusConnection::connectToBus(QDBusConnection::SystemBus, name)
                                 : QDBusConnection::connectToBus(address, name);
    if (!bus.isConnected()) {
        QDBusConnection::disconnectFromBus(name);
        return std::nullopt;
    }
    return bus;
}

} // namespace

service_control_impl::service_control_impl(QString bus_address, std::chrono::milliseconds wait)
    : bus_address_(std::move(bus_address))
    , wait_ms_(static_cast<int>(wait.count()))
    // Named after the object: two controls never share a connection.
    , connection_name_(QStringLiteral("oremind-monitor-control-%1")
                           .arg(reinterpret_cast<quintptr>(this), 0, 16)) {}

service_control_impl::~service_control_impl() {
    QDBusConnection::disconnectFromBus(connection_name_);
}

std::uint8_t service_control_impl::query_service_state() {
    const auto bus = connect(connection_name_, bus_address_);
    if (!bus) {
        return not_found;
    }
    // LoadUnit, not GetUnit: systemd does not keep an installed but stopped
    // unit loaded, and GetUnit would call it missing. The unit's path comes
    // from the reply; its escaping is systemd's business.
    auto load = QDBusMessage::createMethodCall(systemd_name, systemd_path, manager_interface,
                                               QStringLiteral("LoadUnit"));
    load << unit_name;
    const auto reply = only_argument(bus->call(load, QDBus::Block, wait_ms_));
    if (!reply || reply->metaType() != QMetaType::fromType<QDBusObjectPath>()) {
        return not_found;
    }
    const QString unit_path = reply->value<QDBusObjectPath>().path();
    const auto load_state = unit_property(*bus, unit_path, QStringLiteral("LoadState"), wait_ms_);
    if (!load_state || unusable(*load_state)) {
        return not_found;
    }
    const auto active_state =
        unit_property(*bus, unit_path, QStringLiteral("ActiveState"), wait_ms_);
    if (!active_state) {
        return not_found;
    }
    return state_code(*active_state);
}

void service_control_impl::start_service() {
    request_unit(QStringLiteral("StartUnit"));
}

void service_control_impl::stop_service() {
    request_unit(QStringLiteral("StopUnit"));
}

void service_control_impl::request_unit(const QString& method) {
    const auto bus = connect(connection_name_, bus_address_);
    if (!bus) {
        return;
    }
    auto request =
        QDBusMessage::createMethodCall(systemd_name, systemd_path, manager_interface, method);
    request << unit_name << QStringLiteral("replace");
    // systemd asks polkit, which may ask the user through the desktop's agent.
    request.setInteractiveAuthorizationAllowed(true);
    // The outcome shows in the next query; a refusal changes nothing to show.
    bus->call(request, QDBus::Block, wait_ms_);
}

} // namespace monitor
