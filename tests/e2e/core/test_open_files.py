"""Many miners against the open-file limit: oremind raises its soft limit to
the hard one, and a hard limit too low for the fleet fails polls, never the
start or the page. The fleet is the benchmark's simulator: one process
answers every miner (a loopback address each) and, as the remote server,
counts the rigs that logged in."""

import os
import pathlib
import subprocess
import time
import urllib.request

import pytest

from conftest import free_port

MINERS = 300
MINER_PORT = 4028
MAKE_PKI = pathlib.Path(__file__).resolve().parents[2] / "fakes" / "make_test_pki.sh"


def miner_address(index):
    """As bench/fleet/addresses.hpp: 127.a.b.c from 127.1.0.1 on."""
    rest = index // 254
    return f"127.{1 + rest // 256}.{rest % 256}.{1 + index % 254}"


class Fleet:
    """oremind-fleet's simulator role; ends with the test, by its pid."""

    def __init__(self, bin_dir, pki, miners, server_port):
        self.proc = subprocess.Popen(
            [os.path.join(bin_dir, "oremind-fleet"), "sim", "--miners", str(miners),
             "--miner-port", str(MINER_PORT), "--server-address", "127.0.0.1",
             "--server-port", str(server_port), "--cert", str(pki / "server.pem"),
             "--key", str(pki / "server.key")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().strip()
        if line != "ready":
            self.stop()
            raise RuntimeError(f"the fleet simulator did not start: {line!r}")

    def rigs(self):
        """How many rigs have logged in."""
        self.proc.stdin.write("rigs\n")
        self.proc.stdin.flush()
        return int(self.proc.stdout.readline())

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    directory = tmp_path_factory.mktemp("pki")
    subprocess.run(["/bin/sh", str(MAKE_PKI), str(directory)], check=True, timeout=120)
    return directory


@pytest.fixture
def fleet(build, pki, tmp_path, start_service):
    """Starts the simulator and oremind with its miners under the given
    open-file limit; returns (service, simulator, web port)."""
    started = []

    def start(soft, hard):
        simulator = Fleet(build["bin_dir"], pki, MINERS, build["brvmws_port"])
        started.append(simulator)
        cfg = tmp_path / "cfg.json"
        miners = ",".join(
            '{"plugin":"canaan_avalon","ip":"%s","port":%d}' % (miner_address(i), MINER_PORT)
            for i in range(MINERS))
        cfg.write_text('{"miners":[%s]}' % miners)
        port = free_port()
        service = start_service("-c", str(cfg), "-b", "debug", "--www-interface", "127.0.0.1",
                                "--www-port", str(port), env={"SSL_CERT_FILE": str(pki / "ca.pem")},
                                wrapper=["prlimit", f"--nofile={soft}:{hard}"])
        return service, simulator, port

    yield start
    for simulator in started:
        simulator.stop()


def open_file_limit(pid):
    """(soft, hard) as /proc/<pid>/limits shows them."""
    with open(f"/proc/{pid}/limits", encoding="ascii") as f:
        for line in f:
            if line.startswith("Max open files"):
                soft, hard = line.split()[3:5]
                return int(soft), int(hard)
    raise AssertionError("no open-file limit in /proc")


def wait_until(predicate, timeout):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.25)
    return True


def page_status(port):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=5) as response:
            return response.status
    except OSError:
        return None


def test_the_soft_limit_is_raised_to_the_hard_one_and_every_rig_logs_in(fleet):
    # 300 miners need about 920 descriptors: more than the soft limit a
    # service gets (here 256, to keep the fleet small), less than the hard one.
    service, simulator, _ = fleet(256, 4096)
    assert wait_until(lambda: simulator.rigs() == MINERS, timeout=120), \
        f"{simulator.rigs()} of {MINERS} rigs logged in:\n" + "\n".join(service.lines[-20:])
    assert open_file_limit(service.proc.pid) == (4096, 4096)
    messages = service.messages()
    assert ("debug", "Open-file limit: 4096") in messages
    assert not any("is below the" in text or "Too many open files" in text for _, text in messages)


def test_a_hard_limit_below_the_fleets_need_fails_polls_but_not_the_start_or_the_page(fleet):
    service, simulator, port = fleet(256, 256)
    service.wait_for_line("Open-file limit 256 is below the 920 descriptors 300 miners need; "
                          "raise LimitNOFILE", timeout=60)
    service.wait_for_line("'Too many open files'", timeout=60)
    assert wait_until(lambda: page_status(port) == 200, timeout=30), "the page never answered"
    # Not by luck: every request is served while the polls run short.
    assert [page_status(port) for _ in range(10)] == [200] * 10
    # The miners that fit are served as ever.
    assert wait_until(lambda: simulator.rigs() > 0, timeout=60)

    assert service.proc.poll() is None
    assert open_file_limit(service.proc.pid) == (256, 256)
    log = "\n".join(service.lines)
    assert "start failed" not in log and "Exception" not in log
