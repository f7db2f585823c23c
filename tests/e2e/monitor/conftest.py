"""A private desktop for oremind-monitor: an X server (Xvfb) and two private
D-Bus buses, one standing in for the system bus with a fake systemd on it,
one as the session bus with a fake notification area (a StatusNotifierWatcher)
on it, and a fake xdg-open that records the URLs it is given.

The suite runs inside its own network and PID namespaces (netns_run.sh): the
X server listens only on the abstract socket of the namespace and every
process started here is ended by its pid, or with the namespace."""

import os
import subprocess
import time

import dbus
import pytest

BUS_CONF = os.path.join(os.path.dirname(__file__), "..", "..", "fakes", "dbus", "bus.conf")
MOCK_IFACE = "org.freedesktop.DBus.Mock"
SYSTEMD = "org.freedesktop.systemd1"
SYSTEMD_PATH = "/org/freedesktop/systemd1"
WATCHER = "org.kde.StatusNotifierWatcher"
UNIT_PATH = "/org/freedesktop/systemd1/unit/oremind_service"


def python():
    """Debian's interpreter, the one with python3-dbusmock."""
    return "/usr/bin/python3"


def end(proc):
    """Ends a process this suite started, by its pid."""
    if proc.poll() is None:
        proc.kill()
    proc.wait()


def wait_until(predicate, timeout, step=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(step)


class PrivateBus:
    def __init__(self, socket_path):
        self.proc = subprocess.Popen(
            ["dbus-daemon", "--config-file=" + BUS_CONF, "--nofork", "--print-address=1",
             "--address=unix:path=" + socket_path],
            stdout=subprocess.PIPE)
        self.address = self.proc.stdout.readline().decode().strip()
        if not self.address:
            end(self.proc)
            raise RuntimeError("dbus-daemon did not start")
        self.connection = dbus.bus.BusConnection(self.address)

    def wait_for_name(self, name, timeout=30):
        if not wait_until(lambda: self.connection.name_has_owner(name), timeout):
            raise RuntimeError(name + " did not appear on the bus")

    def close(self):
        self.connection.close()
        end(self.proc)


class Mock:
    """A python-dbusmock process, driven over its bus."""

    def __init__(self, bus, name, path, args, env):
        self.proc = subprocess.Popen([python(), "-m", "dbusmock"] + args, env=env,
                                     stdout=subprocess.DEVNULL)
        self.bus = bus
        self.name = name
        self.path = path
        bus.wait_for_name(name)

    def mock(self, path=None):
        return dbus.Interface(self.bus.connection.get_object(self.name, path or self.path),
                              MOCK_IFACE)

    def calls(self, method):
        """The arguments of each recorded call of `method`, oldest first."""
        return [[str(a) for a in args] for _, args in self.mock().GetMethodCalls(method)]

    def close(self):
        end(self.proc)


@pytest.fixture(scope="session")
def desktop(tmp_path_factory):
    """The X server and both buses with their fakes, shared by the suite."""
    root = tmp_path_factory.mktemp("desktop")
    started = []
    try:
        read_end, write_end = os.pipe()
        xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-nolisten", "unix",
             "-nolock", "-screen", "0", "1024x768x24"],
            pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        started.append(xvfb.kill)
        os.close(write_end)
        with os.fdopen(read_end) as displayfd:
            number = displayfd.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")

        system_bus = PrivateBus(str(root / "system"))
        started.append(system_bus.close)
        session_bus = PrivateBus(str(root / "session"))
        started.append(session_bus.close)

        env = dict(os.environ)
        env["DBUS_SYSTEM_BUS_ADDRESS"] = system_bus.address
        env["DBUS_SESSION_BUS_ADDRESS"] = session_bus.address
        systemd = Mock(system_bus, SYSTEMD, SYSTEMD_PATH,
                       ["--system", "--template", "systemd"], env)
        started.append(systemd.close)
        watcher = Mock(session_bus, WATCHER, "/StatusNotifierWatcher",
                       [WATCHER, "/StatusNotifierWatcher", WATCHER], env)
        started.append(watcher.close)

        bin_dir = root / "bin"
        bin_dir.mkdir()
        opened = root / "opened-urls"
        xdg_open = bin_dir / "xdg-open"
        xdg_open.write_text('#!/bin/sh\nprintf "%s\\n" "$1" >> "' + str(opened) + '"\n')
        xdg_open.chmod(0o755)
        runtime_dir = root / "runtime"
        runtime_dir.mkdir(mode=0o700)
        suppressions = root / "lsan.supp"
        # Qt's D-Bus tray keeps a few objects of libQt6DBus to the end.
        suppressions.write_text("leak:libQt6DBus.so\n")

        yield Desktop(
            display=":" + number,
            system_bus=system_bus, session_bus=session_bus, systemd=systemd, watcher=watcher,
            opened=opened, env={
                "DISPLAY": ":" + number,
                "QT_QPA_PLATFORM": "xcb",
                "DBUS_SYSTEM_BUS_ADDRESS": system_bus.address,
                "DBUS_SESSION_BUS_ADDRESS": session_bus.address,
                "XDG_RUNTIME_DIR": str(runtime_dir),
                "PATH": str(bin_dir) + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"),
                "LSAN_OPTIONS": "suppressions=" + str(suppressions),
            })
    finally:
        for stop in reversed(started):
            stop()


class Desktop:
    def __init__(self, display, system_bus, session_bus, systemd, watcher, opened, env):
        self.display = display
        self.system_bus = system_bus
        self.session_bus = session_bus
        self.systemd = systemd
        self.watcher = watcher
        self.opened = opened
        self.env = env

    def reset(self):
        """Fresh fakes: no unit, no recorded calls, no opened URLs."""
        systemd = self.systemd.mock()
        systemd.Reset()
        # The template lacks LoadUnit; systemd's answers the unit's path.
        systemd.AddMethod("org.freedesktop.systemd1.Manager", "LoadUnit", "s", "o",
                          "ret = self.units[args[0]]")
        systemd.ClearCalls()
        watcher = self.watcher.mock()
        watcher.Reset()
        watcher.AddMethod("", "RegisterStatusNotifierItem", "s", "", "")
        watcher.AddProperty("", "IsStatusNotifierHostRegistered", True)
        watcher.ClearCalls()
        if self.opened.exists():
            self.opened.unlink()

    def add_unit(self, active_state="inactive"):
        self.systemd.mock().AddMockUnit("oremind.service")
        self.set_active_state(active_state)

    def set_active_state(self, active_state):
        self.systemd.mock(UNIT_PATH).UpdateProperties(
            "org.freedesktop.systemd1.Unit", {"ActiveState": active_state})

    def environment(self, **overrides):
        env = {k: v for k, v in os.environ.items()
               if k not in ("BROWSER", "DEFAULT_BROWSER", "WAYLAND_DISPLAY")}
        env.update(self.env)
        env.update(overrides)
        return env

    def opened_urls(self):
        return self.opened.read_text().splitlines() if self.opened.exists() else []

    def xdotool(self, *args, timeout=30):
        return subprocess.run(["xdotool"] + list(args), env=self.environment(), timeout=timeout,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True)


@pytest.fixture
def fresh_desktop(desktop):
    desktop.reset()
    return desktop


class Monitor:
    """One oremind-monitor process, ended by its pid."""

    def __init__(self, path, env, log):
        self.log = log
        self.proc = subprocess.Popen([path], env=env, stdout=log, stderr=subprocess.STDOUT)

    def running(self):
        return self.proc.poll() is None

    def wait(self, timeout=30):
        return self.proc.wait(timeout=timeout)

    def output(self):
        self.log.flush()
        with open(self.log.name, encoding="utf-8", errors="replace") as f:
            return f.read()

    def close(self):
        end(self.proc)
        self.log.close()


@pytest.fixture
def start_monitor(build, fresh_desktop, tmp_path):
    path = os.path.join(build["bin_dir"], "oremind-monitor")
    monitors = []

    def start(**env_overrides):
        log = open(tmp_path / "monitor-{}.log".format(len(monitors)), "w+")
        monitor = Monitor(path, fresh_desktop.environment(**env_overrides), log)
        monitors.append(monitor)
        return monitor

    yield start
    for monitor in monitors:
        monitor.close()
