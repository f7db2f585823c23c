"""Fixtures of the web tests. They run inside the scanner namespace of the
test LAN (tests/fakes/netns/lan.sh run), where oremind listens on its default
address and port and is reached at 10.77.0.1:8080."""

import json
import os
import socket
import time

import pytest

import fixture_files
import judged_scan
from judged_scan import SCAN_ANSWER
from lan_service import HOST, PORT, wait_listening  # noqa: F401 (the web tests import it from here)
from missed_echo import until_reached

BASE = f"http://{HOST}:{PORT}"

# The two-miner configuration of the acceptance checks.
TWO_MINERS = {"miners": [
    {"plugin": "canaan_avalon", "ip": "10.77.0.5", "port": 4028, "username": "root", "password": "p"},
    {"plugin": "canaan_avalon", "ip": "10.77.0.3", "port": 4028, "username": "", "password": ""},
]}

VERSION_REQUEST = '{"command":"version"}'
CANAAN_VERSION = fixture_files.text("canaan", "version")


def _dual_version():
    """The canned Avalon version reply whose entry an Antminer's decoder
    accepts too: a miner that both plugins detect."""
    version = fixture_files.load("canaan", "version")
    version["VERSION"][1].update({"Miner": "fake 1.0", "Type": "Antminer S19"})
    return fixture_files.dump(version)


DUAL_VERSION = _dual_version()


@pytest.fixture(scope="session", autouse=True)
def lan():
    """The test LAN's script, after checking that this is its scanner."""
    if os.environ.get("OREMIND_LAN") != "lan":
        pytest.fail("the web tests run inside 'tests/fakes/netns/lan.sh run' (see tests/e2e/CMakeLists.txt)")
    return os.environ["OREMIND_LAN_SH"]


@pytest.fixture
def in_host(lan):
    """The command prefix that runs a program in a fake host's namespace."""
    return lambda host: [lan, "exec", host]


class Response:
    def __init__(self, raw):
        self.raw = raw
        head, _, self.body = raw.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        self.status_line = lines[0]
        parts = self.status_line.split(" ", 2)
        self.version = parts[0]
        self.status = int(parts[1])
        self.headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            self.headers.setdefault(name.strip().lower(), value.strip())
        self.text = self.body.decode("utf-8", "replace")

    def json(self):
        return json.loads(self.body)


def connect(timeout=10.0, address=(HOST, PORT)):
    s = socket.create_connection(address, timeout=timeout)
    s.settimeout(timeout)
    return s


def read_until_closed(s):
    """Everything the server sends until it ends the connection (EOF or reset)."""
    data = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    except ConnectionResetError:
        pass
    return data


def read_response(s, buffered=b""):
    """One response (Content-Length framing) and the bytes after it."""
    data = buffered
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            raise EOFError(f"connection ended inside a response: {data!r}")
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(rest) < length:
        chunk = s.recv(65536)
        if not chunk:
            raise EOFError("connection ended inside a body")
        rest += chunk
    return Response(head + b"\r\n\r\n" + rest[:length]), rest[length:]


def raw_request(method, target, headers=None, body=b"", version="HTTP/1.1", keep_alive=False):
    """The request's bytes; a "Host" among `headers` replaces the service's
    address. Unless `keep_alive`, it asks the server to close the connection
    after its answer."""
    headers = dict(headers or {})
    host = headers.pop("Host", f"{HOST}:{PORT}")
    lines = [f"{method} {target} {version}", f"Host: {host}"]
    if not keep_alive:
        lines.append("Connection: close")
    for name, value in headers.items():
        lines.append(f"{name}: {value}")
    if body or method == "POST":
        lines.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


def request(method, target, headers=None, body=b"", address=(HOST, PORT), timeout=10.0):
    """One request on its own connection; the target is sent exactly as given."""
    if isinstance(body, str):
        body = body.encode("utf-8")
    with connect(timeout=timeout, address=address) as s:
        s.sendall(raw_request(method, target, headers, body))
        return Response(read_until_closed(s))


def get(target, **kwargs):
    return request("GET", target, **kwargs)


def post(target, body, **kwargs):
    return request("POST", target, body=body, **kwargs)


def cut_short(res):
    """The match of judged_scan.CUT_SHORT on a scan's answer that it was cut
    short at the request's deadline, or None."""
    return judged_scan.cut_short(res.status, res.body)


def judged_web_scan(action, crowd=()):
    """Runs `action`, which makes a web scan of the test LAN, and returns its
    response; an answer that the scan was cut short while other programs
    kept the kernel's neighbour table full skips the test (see
    judged_scan.judged)."""
    return judged_scan.judged(action, lambda res: judged_scan.cut_short_answer(res.status, res.body),
                              crowd)


def scan(target, fakes=()):
    """GET of a /v1/scan_miners target in which each of the fake programs
    `fakes` was asked (an echo missed on a loaded machine only makes another
    request), waited for as long as the service may take to answer; see
    judged_web_scan."""
    return judged_web_scan(lambda: until_reached(fakes, lambda: get(target, timeout=SCAN_ANSWER),
                                                 lambda res: res.status == 200 and not cut_short(res)))


@pytest.fixture
def config_file(tmp_path):
    """Writes the configuration file of the next service; returns its path."""
    path = tmp_path / "oremind.json"

    def write(document):
        path.write_text(json.dumps(document), encoding="utf-8")
        return path

    write({})
    return write


@pytest.fixture
def service(start_service, config_file, tmp_path):
    """oremind on its default address and port, with the configuration the
    test wrote (an empty one by default)."""

    def start(document=None, *extra, address=(HOST, PORT)):
        path = config_file(document if document is not None else {})
        svc = start_service("-c", str(path), "-b", "debug", *extra)
        svc.config_path = path
        wait_listening(svc, address=address)
        return svc

    return start


def out_echos():
    """Icmp: OutEchos of this namespace."""
    with open("/proc/net/snmp", encoding="ascii") as f:
        rows = [line.split() for line in f if line.startswith("Icmp:")]
    names, values = rows[0], rows[1]
    return int(values[names.index("OutEchos")])


def wait_for(predicate, timeout=10.0, interval=0.1):
    deadline = time.monotonic() + timeout
    while True:
        result = predicate()
        if result or time.monotonic() >= deadline:
            return result
        time.sleep(interval)
