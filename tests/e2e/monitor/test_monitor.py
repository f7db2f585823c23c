"""oremind-monitor on a private desktop: its icon and menu as the notification
area sees them over D-Bus (StatusNotifierItem and dbusmenu), the service's
state from a fake systemd, start, configuration, exit and the second copy."""

import time

import dbus
import pytest

from conftest import wait_until

ITEM_IFACE = "org.kde.StatusNotifierItem"
MENU_IFACE = "com.canonical.dbusmenu"
ENTRIES = ["Service Start", "Service Stop", "Configuration", "Exit"]


class Tray:
    """The monitor's icon as a notification area reads it."""

    def __init__(self, desktop):
        self.desktop = desktop
        self.bus = desktop.session_bus.connection
        self.service = wait_until(self._registered, 30)
        assert self.service, "the monitor did not register its icon"
        self.item = self.bus.get_object(self.service, "/StatusNotifierItem")

    def _registered(self):
        calls = self.desktop.watcher.calls("RegisterStatusNotifierItem")
        return calls[-1][0] if calls else None

    def prop(self, name):
        return self.item.Get(ITEM_IFACE, name, dbus_interface=dbus.PROPERTIES_IFACE)

    def menu(self):
        return self.bus.get_object(self.service, self.prop("Menu"))

    def items(self):
        """(id, properties) of each entry of the menu, top to bottom."""
        _, (_, _, children) = self.menu().GetLayout(0, -1, [], dbus_interface=MENU_IFACE)
        return [(int(child[0]), dict(child[1])) for child in children]

    def entries(self):
        """label -> properties of the entries that are not separators."""
        return {str(props.get("label", "")): (item_id, props) for item_id, props in self.items()
                if props.get("type") != "separator"}

    def status(self):
        """The label of the status entry, the one of the service's state."""
        states = [label for label in self.entries()
                  if label.startswith("Service ") and label not in ENTRIES]
        return states[0] if states else None

    def wait_for_status(self, text, timeout=2.0):
        return wait_until(lambda: self.status() == text, timeout)

    def click(self, label):
        item_id, _ = self.entries()[label]
        self.menu().Event(item_id, "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0),
                          dbus_interface=MENU_IFACE)


STATUS = {"inactive": "Service Stopped", "active": "Service Running"}


def started(desktop, start_monitor, unit_state):
    """A monitor over the unit in `unit_state`, once its menu shows that."""
    desktop.add_unit(unit_state)
    monitor = start_monitor()
    tray = Tray(desktop)
    assert tray.wait_for_status(STATUS[unit_state], timeout=10), monitor.output()
    return monitor, tray


def test_menu_shows_the_entries_with_their_images(fresh_desktop, start_monitor):
    _, tray = started(fresh_desktop, start_monitor, "inactive")

    labels = [str(props.get("label", "")) for _, props in tray.items()
              if props.get("type") != "separator"]
    assert labels[-5:] == ["Service Stopped"] + ENTRIES
    _, _, title, description = tray.prop("ToolTip")
    assert "Oremind Monitor" in (str(title), str(description))
    assert len(tray.prop("IconPixmap")) > 0
    entries = tray.entries()
    for label in ["Service Stopped", "Service Start", "Service Stop", "Configuration"]:
        assert len(entries[label][1].get("icon-data", b"")) > 0, label


def test_menu_follows_the_unit_within_two_seconds(fresh_desktop, start_monitor):
    _, tray = started(fresh_desktop, start_monitor, "inactive")
    for state, text in [("activating", "Service Start Pending"), ("active", "Service Running"),
                        ("deactivating", "Service Stop Pending"), ("inactive", "Service Stopped")]:
        fresh_desktop.set_active_state(state)
        assert tray.wait_for_status(text), (state, tray.status())


def test_start_asks_systemd_once(fresh_desktop, start_monitor):
    _, tray = started(fresh_desktop, start_monitor, "inactive")
    tray.click("Service Start")
    assert wait_until(lambda: fresh_desktop.systemd.calls("StartUnit"), 5) == [
        ["oremind.service", "replace"]]
    # The fake started it: the next refresh says so.
    assert tray.wait_for_status("Service Running")
    assert fresh_desktop.systemd.calls("StartUnit") == [["oremind.service", "replace"]]


def test_configuration_opens_the_web_page_in_the_browser(fresh_desktop, start_monitor):
    _, tray = started(fresh_desktop, start_monitor, "active")
    tray.click("Configuration")
    assert wait_until(fresh_desktop.opened_urls, 10) == ["http://localhost:8080/"]


def test_exit_ends_the_monitor_with_0(fresh_desktop, start_monitor):
    monitor, tray = started(fresh_desktop, start_monitor, "inactive")
    tray.click("Exit")
    assert monitor.wait() == 0, monitor.output()


def test_reads_the_state_once_a_second(fresh_desktop, start_monitor):
    fresh_desktop.add_unit("inactive")
    start_monitor()
    assert wait_until(lambda: fresh_desktop.systemd.calls("LoadUnit"), 10)
    # From its first query on, about one a second.
    time.sleep(3)
    assert 3 <= len(fresh_desktop.systemd.calls("LoadUnit")) <= 8


def test_without_a_system_bus_the_service_is_not_found(fresh_desktop, start_monitor, tmp_path):
    monitor = start_monitor(DBUS_SYSTEM_BUS_ADDRESS="unix:path=" + str(tmp_path / "no-bus"))
    tray = Tray(fresh_desktop)
    assert tray.wait_for_status("Service Not Found", timeout=10), monitor.output()
    time.sleep(3)
    assert monitor.running(), monitor.output()
    assert tray.status() == "Service Not Found"


def test_a_second_copy_shows_the_box_and_ends_with_1(fresh_desktop, start_monitor):
    first, _ = started(fresh_desktop, start_monitor, "inactive")
    second = start_monitor()
    # Only a mapped window can take the focus: wait for the box to show.
    found = fresh_desktop.xdotool("search", "--sync", "--onlyvisible", "--pid",
                                  str(second.proc.pid), "--name", "^Oremind Monitor$")
    window = found.stdout.split()[0].decode()
    fresh_desktop.xdotool("windowfocus", "--sync", window, "key", "Return")
    assert second.wait() == 1, second.output()
    time.sleep(0.5)
    assert first.running()
