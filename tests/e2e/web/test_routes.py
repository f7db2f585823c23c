"""Status, methods, targets, built-in files and scan parameters, against the
real oremind in the scanner namespace."""

import json
import struct
import subprocess

import pytest

from conftest import BASE, Response, get, post, request, scan

ALL_PLUGINS = ["bitmain_series_s", "canaan_avalon", "iceriver_kas", "ipollo_bxv",
               "mara_brivane_fw", "microbt_whatsminer"]


def expected_status(plugins, networks='[{"subnet":"10.77.0.0","cidr":29}]'):
    return ('{"version":"1.0.0","plugins":' + json.dumps(plugins, separators=(",", ":")) +
            ',"networks":' + networks + '}')


def test_status(service):
    service()
    out = subprocess.run(["curl", "-si", f"{BASE}/v1/status"], capture_output=True, check=True).stdout
    res = Response(out)
    assert res.status_line == "HTTP/1.1 200 OK"
    assert res.headers["server"] == "Boost.Beast/351"
    assert res.headers["content-type"] == "application/json"
    plugins = res.json()["plugins"]
    # The plugin manager's names(): sorted, every vendor built so far.
    assert "canaan_avalon" in plugins and plugins == sorted(plugins)
    assert set(plugins) <= set(ALL_PLUGINS)
    assert res.text == expected_status(plugins)

    for res in (post("/v1/status", b""), get("/v1/%73tatus"), get("/v1/status?x=..")):
        assert res.status == 200
        assert res.text == expected_status(plugins)


def test_status_with_only_loopback(oremind_bin, tmp_path):
    """A namespace of its own with only lo: no network to show."""
    cfg = tmp_path / "lo.json"
    cfg.write_text("{}")
    script = f"""
ip link set lo up
"{oremind_bin}" -c "{cfg}" --www-interface 127.0.0.1 >/dev/null 2>&1 &
pid=$!
i=0
while [ $i -lt 100 ]; do
    if curl -s http://127.0.0.1:8080/v1/status; then break; fi
    i=$((i + 1)); sleep 0.1
done
kill -KILL $pid
wait $pid 2>/dev/null || true
"""
    out = subprocess.run(["unshare", "--net", "--", "sh", "-c", script],
                         capture_output=True, timeout=60).stdout.decode()
    assert out.endswith(',"networks":[]}'), out
    assert out.startswith('{"version":"1.0.0","plugins":['), out


@pytest.mark.parametrize("method,target,status,body", [
    ("DELETE", "/v1/status", 400, "Invalid request-method 'DELETE'"),
    ("HEAD", "/", 400, "Invalid request-method 'HEAD'"),
    ("FOO", "/", 400, "Invalid request-method 'FOO'"),
    ("OPTIONS", "/v1/set_miners", 400, "Invalid request-method 'OPTIONS'"),
    ("GET", "http://x/", 400, "URL has error"),
    ("GET", "*", 400, "URL has error"),
    ("GET", "/a/../index.html", 400, "Illegal request-target"),
    ("GET", "/index.html?x=..", 400, "Illegal request-target"),
    ("GET", "/v1/status/", 500, "An error occurred: 'www/v1/status/index.html: No such file or directory'"),
    ("GET", "/index.html?v=1", 500, "An error occurred: 'www/index.html?v=1: No such file or directory'"),
])
def test_methods_and_targets(service, method, target, status, body):
    service()
    res = request(method, target)
    assert res.status == status
    assert res.headers["content-type"] == "text/html"
    assert res.headers["server"] == "Boost.Beast/351"
    assert res.text == body


def test_curl_path_as_is(service):
    service()
    out = subprocess.run(["curl", "-si", "--path-as-is", f"{BASE}/a/../index.html"],
                         capture_output=True, check=True).stdout
    res = Response(out)
    assert (res.status, res.text) == (400, "Illegal request-target")


def test_built_in_files(service):
    service()
    page = get("/")
    assert page.status == 200
    assert page.headers["content-type"] == "text/html"
    assert "<title>Oremind</title>" in page.text
    assert get("/index.html").body == page.body

    icon = get("/favicon.ico")
    assert icon.status == 200
    assert icon.headers["content-type"] == "image/vnd.microsoft.icon"
    data = icon.body
    assert data[:6] == bytes([0, 0, 1, 0, 3, 0])
    entries = [struct.unpack_from("<BBBBHHII", data, 6 + 16 * i) for i in range(3)]
    assert [(e[0], e[1], e[5]) for e in entries] == [(48, 48, 32), (32, 32, 32), (16, 16, 32)]


@pytest.mark.parametrize("query,status,body", [
    ("", 400, "Missing `network` parameter!"),
    ("port=80", 400, "Missing `network` parameter!"),
    ("network=10.77.0.0&port=70000", 400, "Invalid `port` parameter!"),
    ("network=10.77.0.0&port=x", 400, "Invalid `port` parameter!"),
    ("network=10.77.0.0&port=-1", 400, "Invalid `port` parameter!"),
    ("network=10.77.0.0&port=+80", 200, '{"miners":[]}'),
    ("network=10.77.0.0&port=80abc", 200, '{"miners":[]}'),
])
def test_scan_parameters(service, query, status, body):
    service()
    res = scan("/v1/scan_miners" + ("?" + query if query else ""))
    assert (res.status, res.text) == (status, body)
    assert res.headers["content-type"] == ("application/json" if status == 200 else "text/html")
