"""Shared fixtures of the black-box tests: the build's settings and a runner
that starts oremind, reads its console log and always ends it by its pid."""

import json
import os
import re
import signal
import socket
import subprocess
import threading
import time

import pytest

LINE = re.compile(r"^\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6})\] \[(debug|info|error|fatal)\] (.*)$")


def load_build_config():
    path = os.environ.get("OREMIND_BUILD_CONFIG")
    if not path:
        raise RuntimeError("OREMIND_BUILD_CONFIG is not set (run the tests through ctest)")
    with open(path, encoding="utf-8") as f:
        return json.load(f)


@pytest.fixture(scope="session")
def build():
    return load_build_config()


@pytest.fixture(scope="session")
def oremind_bin(build):
    return os.path.join(build["bin_dir"], "oremind")


def free_port(host="127.0.0.1"):
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


class Service:
    """One running oremind process with its stderr collected line by line."""

    def __init__(self, argv, env=None, cwd=None):
        self.argv = argv
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=env, cwd=cwd)
        self.lines = []
        self.stdout = b""
        self._cond = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self._out_reader = threading.Thread(target=self._read_stdout, daemon=True)
        self._out_reader.start()

    def _read(self):
        for raw in self.proc.stderr:
            with self._cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def _read_stdout(self):
        self.stdout = self.proc.stdout.read()

    def messages(self):
        """(severity, message) of every well-formed log line so far."""
        with self._cond:
            lines = list(self.lines)
        out = []
        for line in lines:
            m = LINE.match(line)
            if m:
                out.append((m.group(2), m.group(3)))
        return out

    def wait_for(self, predicate, timeout=10.0):
        """Waits until predicate(lines) is true; returns the lines."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                if predicate(self.lines):
                    return list(self.lines)
                remaining = deadline - time.monotonic()
                if remaining <= 0 or (self.proc.poll() is not None and not self._reader.is_alive()):
                    return None
                self._cond.wait(min(remaining, 0.2))

    def wait_for_line(self, text, timeout=10.0):
        found = self.wait_for(lambda lines: any(text in l for l in lines), timeout)
        assert found is not None, f"no line with {text!r} in:\n" + "\n".join(self.lines)
        return found

    def signal(self, sig):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, sig)

    def wait(self, timeout=10.0):
        code = self.proc.wait(timeout=timeout)
        self._reader.join(timeout=5)
        self._out_reader.join(timeout=5)
        return code

    def end(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGKILL)
            self.proc.wait(timeout=10)


@pytest.fixture
def start_service(oremind_bin):
    started = []

    def start(*args, env=None, cwd=None, unset=(), wrapper=()):
        """`wrapper`: a command that runs oremind in its place (such as
        prlimit), so that its pid is oremind's."""
        full_env = dict(os.environ)
        if env:
            full_env.update(env)
        for name in unset:
            full_env.pop(name, None)
        service = Service([*wrapper, oremind_bin, *args], env=full_env, cwd=cwd)
        started.append(service)
        return service

    yield start
    for service in started:
        service.end()


@pytest.fixture
def run_oremind(oremind_bin):
    """Runs oremind to its end (for option errors and the like)."""

    def run(*args, timeout=10.0, env=None, unset=()):
        full_env = dict(os.environ)
        if env:
            full_env.update(env)
        for name in unset:
            full_env.pop(name, None)
        proc = subprocess.Popen([oremind_bin, *args], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=full_env)
        try:
            out, err = proc.communicate(timeout=timeout)
        finally:
            if proc.poll() is None:
                os.kill(proc.pid, signal.SIGKILL)
                proc.wait()
        return proc.returncode, out, err

    return run


@pytest.fixture
def fake_miner(build):
    """Starts fake_tcp_miner programs; each ends with the test, by its pid."""
    from fake_miner import FakeTcpMiner

    started = []

    def start(address="127.0.0.1", port=0, entries=(), netns_exec=None):
        miner = FakeTcpMiner(build["bin_dir"], address, port, entries, netns_exec)
        started.append(miner)
        return miner

    yield start
    for miner in started:
        miner.stop()


@pytest.fixture
def fake_web(build):
    """Starts fake_http_server programs serving the given pages; each ends
    with the test, by its pid."""
    from fake_web import FakeWeb

    started = []

    def start(pages=(), address="127.0.0.1", port=0, **options):
        web = FakeWeb(build["bin_dir"], address, port, pages, **options)
        started.append(web)
        return web

    yield start
    for web in started:
        web.stop()


@pytest.fixture
def fake_whatsminer(build):
    """Starts fake_whatsminer programs; each ends with the test, by its pid."""
    from fake_whatsminer import FakeWhatsminer

    started = []

    def start(address="127.0.0.4", port=4433, replies=(), netns_exec=None, **options):
        options.setdefault("pool_domain", build["pool_domain"])
        miner = FakeWhatsminer(build["bin_dir"], address, port, replies, netns_exec, **options)
        started.append(miner)
        return miner

    yield start
    for miner in started:
        miner.stop()


@pytest.fixture
def fake_ipollo(build):
    """Starts fake_ipollo_miner programs (command port 4028, login port 80 by
    default); each ends with the test, by its pid."""
    from fake_ipollo import FakeIpollo

    started = []

    def start(**options):
        miner = FakeIpollo(build["bin_dir"], **options)
        started.append(miner)
        return miner

    yield start
    for miner in started:
        miner.stop()


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: waits for a second poll or a long timer (runs in make test)")
