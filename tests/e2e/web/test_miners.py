"""Replacing, listing and scanning miners through the API, against the real
oremind in the scanner namespace and the fake hosts of the test LAN."""

import json
import os
import re
import socket
import sys

import pytest

from conftest import (BASE, CANAAN_VERSION, DUAL_VERSION, PORT, TWO_MINERS, VERSION_REQUEST,
                      Response, connect, get, out_echos, post, raw_request, read_until_closed, scan,
                      wait_for)
from judged_scan import SCAN_ANSWER

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "fakes",
                                "netns"))
from lan import refusing_route  # noqa: E402

SUCCESS = '{ "success": true }'
FOREIGN = (403, "text/html", "Request for a foreign host refused")
REFUSED = '{ "error": true, "message": "Failed to parse miners data!" }'


def miner(**fields):
    record = {"plugin": "canaan_avalon", "ip": "10.77.0.9", "port": 4028, "username": "", "password": ""}
    record.update(fields)
    return record


def as_set(miners):
    return {json.dumps(m, sort_keys=True) for m in miners}


def file_miners(path):
    return json.loads(path.read_text())["miners"]


REFUSED_BODIES = [
    "",
    "nonsense",
    "[]",
    '{"miners":{}}',
    json.dumps({"miners": [miner(port="80")]}),
    json.dumps({"miners": [miner()]}).replace('"port": 4028', '"port": 80.0'),
    json.dumps({"miners": [miner(port=-1)]}),
    json.dumps({"miners": [miner(port=70000)]}),
    json.dumps({"miners": [miner(ip="1.2.3")]}),
    json.dumps({"miners": [miner(ip=" 1.2.3.4")]}),
    # One bad element rejects the whole list.
    json.dumps({"miners": [miner(), miner(ip="1.2.3.4.5")]}),
]


def test_refused_lists_leave_the_file_alone(service):
    svc = service(TWO_MINERS)
    before = svc.config_path.read_bytes()
    for body in REFUSED_BODIES:
        res = post("/v1/set_miners", body, headers={"Content-Type": "application/json"})
        assert (res.status, res.headers["content-type"], res.text) == (200, "application/json", REFUSED), body
    res = get("/v1/set_miners")
    assert (res.status, res.text) == (200, REFUSED)
    assert svc.config_path.read_bytes() == before


def test_cross_origin_posts_are_refused(service):
    svc = service(TWO_MINERS)
    before = svc.config_path.read_bytes()
    res = post("/v1/set_miners", '{"miners":[]}', headers={"Origin": "http://attacker.invalid"})
    assert (res.status, res.headers["content-type"], res.text) == (403, "text/html", "Cross-origin request refused")
    assert svc.config_path.read_bytes() == before

    res = post("/v1/set_miners", '{"miners":[]}', headers={"Origin": BASE})
    assert (res.status, res.text) == (200, SUCCESS)
    assert file_miners(svc.config_path) == []


def refuses_foreign_hosts(svc, own_hosts, address):
    """A page whose own name was pointed at this machine: its reads and its
    same-origin posts are refused and change nothing; this machine's names
    are served."""
    before = svc.config_path.read_bytes()
    for host in ("evil.example:8080", "localhost.evil.example"):
        res = get("/v1/get_miners", headers={"Host": host}, address=address)
        assert (res.status, res.headers["content-type"], res.text) == FOREIGN, host
        res = post("/v1/set_miners", '{"miners":[]}', address=address,
                   headers={"Host": host, "Origin": f"http://{host}"})
        assert (res.status, res.headers["content-type"], res.text) == FOREIGN, host
        svc.wait_for_line(f"[debug] Request for the foreign host '{host}' refused: POST /v1/set_miners")
    assert svc.config_path.read_bytes() == before

    for host in own_hosts:
        res = get("/v1/get_miners", headers={"Host": host}, address=address)
        assert res.status == 200, (host, res.text)
        assert {m["password"] for m in res.json()["miners"]} == {"p", ""}, host


def test_requests_for_a_foreign_host_are_refused(service):
    svc = service(TWO_MINERS)
    name = socket.gethostname()
    refuses_foreign_hosts(svc, ["10.77.0.1", f"localhost:{PORT}", f"LOCALHOST:{PORT}", name,
                                f"{name}.local:{PORT}"], ("10.77.0.1", PORT))


def test_requests_for_a_foreign_host_are_refused_over_ipv6(service):
    svc = service(TWO_MINERS, "--www-interface", "::1", address=("::1", PORT))
    refuses_foreign_hosts(svc, ["[::1]", f"[::1]:{PORT}", f"localhost:{PORT}"], ("::1", PORT))


def test_replace_and_list(service):
    svc = service()
    res = post("/v1/set_miners", json.dumps(TWO_MINERS), headers={"Content-Type": "application/json"})
    assert (res.status, res.text) == (200, SUCCESS)
    assert as_set(file_miners(svc.config_path)) == as_set(TWO_MINERS["miners"])

    expected = as_set([
        dict(TWO_MINERS["miners"][0], error="Miner unreachable!"),
        dict(TWO_MINERS["miners"][1], error="Connection refused"),
    ])
    listed = wait_for(lambda: as_set(get("/v1/get_miners").json()["miners"]) == expected, timeout=5)
    assert listed, get("/v1/get_miners").text

    # An address that is no address: accepted, unreachable, logged, served on.
    res = post("/v1/set_miners", json.dumps({"miners": [miner(ip="999.1.1.1")]}))
    assert (res.status, res.text) == (200, SUCCESS)
    assert get("/v1/get_miners").json() == {"miners": [miner(ip="999.1.1.1", error="Miner unreachable!")]}
    # The line may still be on its way through the harness's reader.
    assert wait_for(lambda: any(text.startswith("ICMP error: ") and
                                text.endswith(", address: '999.1.1.1', length: 9")
                                for _, text in svc.messages()), timeout=5), "\n".join(svc.lines)

    res = post("/v1/set_miners", '{"miners":[]}')
    assert (res.status, res.text) == (200, SUCCESS)
    assert get("/v1/get_miners").text == '{"miners":[]}'
    assert svc.proc.poll() is None


def test_scan_finds_the_canaan_miner(service, fake_miner, in_host):
    h2 = fake_miner("10.77.0.2", 4028, [{"request": VERSION_REQUEST, "reply": CANAAN_VERSION}],
                    netns_exec=in_host("h2"))
    svc = service()
    res = scan("/v1/scan_miners?network=10.77.0.0&plugin=canaan_avalon&username=root"
               "&password=a%2Bb%26c%3D%20%23", [h2])
    assert (res.status, res.text) == (200, '{"miners":[{"plugin":"canaan_avalon","ip":"10.77.0.2",'
                                           '"port":4028,"username":"root","password":"a+b&c= #"}]}')

    # An unknown plugin pings nothing and logs nothing.
    echos = out_echos()
    res = get("/v1/scan_miners?network=10.77.0.0&plugin=nope")
    assert res.text == '{"miners":[]}'
    assert out_echos() == echos
    assert not any("not supported" in line for line in svc.lines)

    assert get("/v1/scan_miners?network=10.0.0.0").text == '{"miners":[]}'


HALF_CLOSED = re.compile(r'\{ "error": true, "message": "Scan stopped when the client closed its '
                         r'side of the connection: \d+ of 5 addresses pinged'
                         r'(, \d+ of \d+ answering hosts asked)?" \}')


def test_a_scan_for_a_client_that_half_closes_says_it_stopped(service, fake_miner, in_host):
    # A client that shuts its sending side down after the request (as
    # `nc -N` does) and reads on: the scan stops, as for a client that has
    # gone, and its answer says so instead of listing no miners.
    h2 = fake_miner("10.77.0.2", 4028, [{"request": VERSION_REQUEST, "reply": CANAAN_VERSION}],
                    netns_exec=in_host("h2"))
    svc = service()
    target = "/v1/scan_miners?network=10.77.0.0&plugin=canaan_avalon"
    with connect(timeout=SCAN_ANSWER) as s:
        s.sendall(raw_request("GET", target))
        s.shutdown(socket.SHUT_WR)
        res = Response(read_until_closed(s))
    assert res.status == 200 and HALF_CLOSED.fullmatch(res.text), res.text

    # The stopped scan has let go of its turn: a client that keeps its side
    # open gets the list.
    res = scan(target, [h2])
    assert (res.status, res.text) == (200, '{"miners":[{"plugin":"canaan_avalon","ip":"10.77.0.2",'
                                           '"port":4028,"username":"","password":""}]}')
    assert svc.proc.poll() is None


def test_scan_beside_a_blackhole_route_lists_the_miner(service, fake_miner, in_host):
    # A route that refuses an address is no lack of room: that address is
    # left out with its error logged, and the scan answers with the miner
    # rather than waiting for its deadline.
    h2 = fake_miner("10.77.0.2", 4028, [{"request": VERSION_REQUEST, "reply": CANAAN_VERSION}],
                    netns_exec=in_host("h2"))
    svc = service()
    refused = "10.77.0.5 ec 'system:22', 'Invalid argument'"

    with refusing_route("10.77.0.5"):
        res = scan("/v1/scan_miners?network=10.77.0.0&plugin=canaan_avalon", [h2])

    assert (res.status, res.text) == (200, '{"miners":[{"plugin":"canaan_avalon","ip":"10.77.0.2",'
                                           '"port":4028,"username":"","password":""}]}')
    assert wait_for(lambda: any(severity == "error" and text == refused
                                for severity, text in svc.messages()), timeout=5), \
        "\n".join(svc.lines)


def test_scan_finds_the_whatsminer_on_the_port_it_is_given(service, fake_whatsminer, in_host):
    h2 = fake_whatsminer("10.77.0.2", 4433, netns_exec=in_host("h2"))
    service()
    res = scan("/v1/scan_miners?network=10.77.0.0&plugin=microbt_whatsminer&port=4433&password=admin",
               [h2])
    assert (res.status, res.text) == (200, '{"miners":[{"plugin":"microbt_whatsminer",'
                                           '"ip":"10.77.0.2","port":4433,"username":"",'
                                           '"password":"admin"}]}')
    # Without a port the plugin's own, 0, is asked: nothing answers there.
    assert scan("/v1/scan_miners?network=10.77.0.0&plugin=microbt_whatsminer&password=admin").text == \
        '{"miners":[]}'


def test_scan_lists_a_host_once_per_detecting_plugin(service, fake_miner, in_host):
    svc = service()
    if "bitmain_series_s" not in get("/v1/status").json()["plugins"]:
        pytest.skip("needs the Bitmain plugin")
    h2 = fake_miner("10.77.0.2", 4028, [{"request": VERSION_REQUEST, "reply": DUAL_VERSION}],
                    netns_exec=in_host("h2"))
    res = scan("/v1/scan_miners?network=10.77.0.0", [h2])
    assert res.status == 200 and "miners" in res.json(), res.text
    at_h2 = sorted(m["plugin"] for m in res.json()["miners"] if m["ip"] == "10.77.0.2")
    assert at_h2 == ["bitmain_series_s", "canaan_avalon"], res.text
    assert svc.proc.poll() is None
