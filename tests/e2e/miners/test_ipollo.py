"""iPollo BXV miners polled by the real service against the fake iPollo of the
test's own network namespace: its command port and web interface on 4028,
its LuCI login on 80."""

import json
import re
import time

from fake_ipollo import POLL_COMMANDS, ubus_body
from miner_helpers import errors_besides_the_remote_link, miner_error, stop, web_api

UBUS_HEAD = ("POST /ubus HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: Boost.Beast/351\r\n"
             "Content-Type: application/json\r\nContent-Length: %d\r\n\r\n")
LOGIN = ("POST /cgi-bin/luci HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: Boost.Beast/351\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 36\r\n\r\n"
         "luci_username=admin&luci_password=pw")


def start(start_service, tmp_path, miners):
    cfg = tmp_path / "cfg.json"
    cfg.write_text(json.dumps({"miners": [
        {"plugin": "ipollo_bxv", "ip": ip, "port": 4028, "username": "admin", "password": password}
        for ip, password in miners]}))
    return start_service("-c", str(cfg), "-b", "debug", "--www-interface", "127.0.0.1", "--www-port", "18080")


def test_one_poll_logs_in_on_port_80_then_asks_the_configured_port(start_service, fake_ipollo, tmp_path):
    miner = fake_ipollo()
    service = start(start_service, tmp_path, [("127.0.0.1", "pw")])
    exchanges = miner.wait_for_exchanges(lambda e: len(e) >= 10, timeout=10)
    assert exchanges is not None, miner.exchanges()
    service.wait_for_line("[info] Retrieving data from ipollo_bxv 127.0.0.1:4028")

    first, login, config = exchanges[:3]
    refused = ubus_body("", "uci")
    assert (first["local_port"], first["raw"]) == (4028, UBUS_HEAD % len(refused) + refused)
    assert (login["local_port"], login["raw"], login["status"]) == (80, LOGIN, 302)
    session = re.fullmatch(r'\[\{"jsonrpc":"2.0","method":"call","params":\["([0-9a-f]{32})",.*', config["body"])
    assert session is not None, config["body"]
    accepted = ubus_body(session.group(1), "uci")
    assert (config["local_port"], config["raw"], config["status"]) == (4028, UBUS_HEAD % len(accepted) + accepted,
                                                                       200)
    # One TCP connection a command, each carrying exactly its text.
    commands = exchanges[3:10]
    assert [(e["http"], e["local_port"], e["raw"]) for e in commands] == [(False, 4028, c) for c in POLL_COMMANDS]
    assert len({e["connection"] for e in commands}) == 7
    time.sleep(0.3)
    stop(service)
    assert [e for e in miner.exchanges() if e["local_port"] == 80] == [login]
    assert errors_besides_the_remote_link(service) == []


def test_a_wrong_password_and_an_unusable_address_fail_their_polls(start_service, fake_ipollo, tmp_path):
    miner = fake_ipollo()
    service = start(start_service, tmp_path, [("127.0.0.1", "wrong"), ("300.1.1.1", "pw")])
    service.wait_for_line("[error] Data retrieval from ipollo_bxv 127.0.0.1:4028 'HTTP unauthorized error'")
    service.wait_for_line("[error] Data retrieval from ipollo_bxv 300.1.1.1:4028 'Invalid argument'")
    assert miner_error("127.0.0.1", "HTTP unauthorized error") == "HTTP unauthorized error"
    status, document = web_api("/v1/status")
    assert status == 200 and "ipollo_bxv" in document["plugins"]
    stop(service)
    # The refused call, the refused login, nothing after it: the unusable
    # address never led to a login.
    assert miner.wait_for_exchanges(lambda e: len(e) >= 2, timeout=5) is not None
    time.sleep(0.3)
    assert [(e["local_port"], e["target"], e["status"]) for e in miner.exchanges()] == [
        (4028, "/ubus", 200), (80, "/cgi-bin/luci", 403)]
