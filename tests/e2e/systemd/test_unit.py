"""The shipped systemd unit: systemd accepts it as written, rates its sandbox
low, and the real service still does its work confined as the unit confines
it. No test machine runs systemd as its first process, so the confinement is
rebuilt with unshare and setpriv: no new privileges, CAP_NET_RAW alone, and
every mount read-only but the folders the unit makes writable. Runs inside the
test LAN (tests/fakes/netns/lan.sh run)."""

import http.client
import json
import os
import re
import shlex
import signal
import subprocess
from pathlib import Path

import pytest

import fixture_files
from conftest import Service
from judged_scan import SCAN_ANSWER, cut_short_answer, judged
from lan_service import HOST, PORT, wait_listening
from missed_echo import until_reached
from notify_socket import NotifySocket

HERE = Path(__file__).resolve().parent
UNIT = HERE.parents[2] / "dist" / "oremind.service"
CONFINE = HERE / "confine.sh"
CAP_NET_RAW = 1 << 13
MAX_EXPOSURE = 4.0
# The settings that the confined run below rebuilds; the unit must say the same.
REBUILT = {"NoNewPrivileges": ["yes"], "CapabilityBoundingSet": ["CAP_NET_RAW"],
           "ProtectSystem": ["strict"]}

# Where systemd puts the folders of the unit's *Directory= settings.
DIRECTORY_ROOTS = {"ConfigurationDirectory": "/etc", "LogsDirectory": "/var/log",
                   "StateDirectory": "/var/lib", "CacheDirectory": "/var/cache"}


def service_settings():
    """The [Service] section of the unit: each key with its values in order."""
    settings, section = {}, None
    for line in UNIT.read_text(encoding="utf-8").splitlines():
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("["):
            section = line
        elif section == "[Service]":
            key, _, value = line.partition("=")
            settings.setdefault(key.strip(), []).append(value.strip())
    return settings


def writable_folders(settings):
    """The folders that the unit leaves writable under ProtectSystem=strict."""
    folders = [f"{DIRECTORY_ROOTS[key]}/{name}"
               for key in DIRECTORY_ROOTS for value in settings.get(key, []) for name in value.split()]
    folders += [path.lstrip("-") for value in settings.get("ReadWritePaths", []) for path in value.split()]
    return folders


def analyze(*args):
    return subprocess.run(["systemd-analyze", *args], capture_output=True, text=True, timeout=60)


def test_systemd_accepts_the_unit_as_written(oremind_bin, tmp_path):
    # verify checks that the program exists: the copy starts the built one.
    # It warns about unknown or malformed settings but still exits with 0.
    settings = service_settings()
    (exec_start,) = settings["ExecStart"]
    program = shlex.split(exec_start)[0]
    copy = tmp_path / UNIT.name
    copy.write_text(UNIT.read_text(encoding="utf-8").replace(f"ExecStart={program} ",
                                                             f"ExecStart={oremind_bin} "),
                    encoding="utf-8")
    result = analyze("verify", str(copy))
    assert (result.returncode, result.stdout + result.stderr) == (0, "")


def test_the_sandbox_rates_low():
    result = analyze("security", "--offline=yes", str(UNIT))
    assert (result.returncode, result.stderr) == (0, "")
    level = re.search(r"Overall exposure level for oremind\.service: (\d+\.\d)", result.stdout)
    assert level, result.stdout
    assert float(level.group(1)) <= MAX_EXPOSURE, result.stdout


def request(method, target, body=None, timeout=30):
    connection = http.client.HTTPConnection(HOST, PORT, timeout=timeout)
    try:
        headers = {"Content-Type": "application/json"} if body is not None else {}
        connection.request(method, target, body=body, headers=headers)
        response = connection.getresponse()
        return response.status, response.getheader("Content-Type"), response.read().decode()
    finally:
        connection.close()


def status_fields(pid):
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        return dict(line.rstrip("\n").split(":\t", 1) for line in f)


def writable_mounts(pid):
    """The mount points that the process can write through, looked up in its
    own mount namespace (through its root). The path of a mount hidden under
    another one leads to the covering mount, or nowhere: out of reach."""
    with open(f"/proc/{pid}/mountinfo", encoding="utf-8") as f:
        points = {line.split()[4].encode().decode("unicode_escape") for line in f}
    writable = set()
    for point in points:
        try:
            flags = os.statvfs(f"/proc/{pid}/root{point}").f_flag
        except FileNotFoundError:
            continue
        if not flags & os.ST_RDONLY:
            writable.add(point)
    return writable


@pytest.fixture
def lan():
    if os.environ.get("OREMIND_LAN") != "lan":
        pytest.fail("the confined run needs 'tests/fakes/netns/lan.sh run' (see tests/e2e/CMakeLists.txt)")
    return os.environ["OREMIND_LAN_SH"]


@pytest.fixture
def confined(oremind_bin, tmp_path):
    """Starts the service with the unit's own command line, confined like the
    unit confines it; its writable folders are mirrored under tmp_path/root."""
    settings = service_settings()
    assert {key: settings.get(key) for key in REBUILT} == REBUILT
    root = tmp_path / "root"
    folders = writable_folders(settings)
    for folder in folders:
        (root / folder.lstrip("/")).mkdir(mode=0o700, parents=True)

    def mirrored(arg):
        inside = any(arg == folder or arg.startswith(folder + "/") for folder in folders)
        return f"{root}{arg}" if inside else arg

    (exec_start,) = settings["ExecStart"]
    argv = [oremind_bin] + [mirrored(arg) for arg in shlex.split(exec_start)[1:]]
    notify = NotifySocket(tmp_path / "notify.sock")
    env = dict(os.environ, NOTIFY_SOCKET=str(tmp_path / "notify.sock"))
    service = Service([str(CONFINE), *(f"{root}{folder}" for folder in folders), "--",
                       "setpriv", "--no-new-privs", "--bounding-set", "-all,+net_raw",
                       "--inh-caps", "-all", "--", *argv], env=env)
    service.notify = notify
    service.writable = {f"{root}{folder}" for folder in folders}
    service.config = Path(argv[argv.index("-c") + 1])
    try:
        yield service
    finally:
        service.end()
        notify.close()


def started(service):
    assert service.notify.wait_for("READY=1"), "\n".join(service.lines)
    wait_listening(service)
    return service


def stops_cleanly(service):
    """SIGTERM to the running service: it tells the manager it stops, ends
    with 0 and logs the stop."""
    assert service.proc.poll() is None, "\n".join(service.lines)
    service.signal(signal.SIGTERM)
    assert service.notify.wait_for("STOPPING=1"), "\n".join(service.lines)
    assert service.wait() == 0, "\n".join(service.lines)
    # The log went to standard error, the journal's end of it.
    assert ("info", "Stop called with signal: 15") in service.messages()


def test_the_confined_service_does_its_work(lan, confined):
    service = started(confined)

    # The confinement is real: the service's own view of itself.
    status = status_fields(service.proc.pid)
    assert status["NoNewPrivs"] == "1"
    for field, value in (("CapBnd", CAP_NET_RAW), ("CapPrm", CAP_NET_RAW), ("CapEff", CAP_NET_RAW),
                         ("CapInh", 0), ("CapAmb", 0)):
        assert int(status[field], 16) == value, (field, status[field])
    assert writable_mounts(service.proc.pid) == service.writable

    # It created its configuration in the writable folder and rewrites it.
    config = service.config
    assert json.loads(config.read_text())["miners"] == []
    miner = {"plugin": "canaan_avalon", "ip": "10.77.0.2", "port": 4028, "username": "", "password": ""}
    assert request("POST", "/v1/set_miners", json.dumps({"miners": [miner]})) == \
        (200, "application/json", '{ "success": true }')
    assert json.loads(config.read_text())["miners"] == [miner]
    assert config.stat().st_mode & 0o777 == 0o600

    status, content_type, page = request("GET", "/")
    assert (status, content_type) == (200, "text/html")
    assert "<html" in page.lower()

    stops_cleanly(service)


def test_the_confined_service_pings_and_asks_the_hosts_that_answered(lan, confined, fake_miner):
    # Raw ICMP for the pings, TCP for the detects, both within the sandbox.
    service = started(confined)
    h2 = fake_miner("10.77.0.2", 4028,
                    [{"request": '{"command":"version"}', "reply": fixture_files.text("canaan", "version")}],
                    netns_exec=[lan, "exec", "h2"])

    def scan():
        return request("GET", "/v1/scan_miners?network=10.77.0.0", timeout=SCAN_ANSWER)

    def cut(result):
        return cut_short_answer(result[0], result[2])

    # An answer cut short while other programs kept the neighbour table full
    # skips the test (see judged), but the service did scan: it must still
    # stop cleanly.
    try:
        status, _, body = judged(
            lambda: until_reached([h2], scan, lambda result: result[0] == 200 and not cut(result)),
            cut)
    except pytest.skip.Exception:
        stops_cleanly(service)
        raise
    miner = {"plugin": "canaan_avalon", "ip": "10.77.0.2", "port": 4028, "username": "", "password": ""}
    assert status == 200 and miner in json.loads(body).get("miners", []), body
    stops_cleanly(service)
