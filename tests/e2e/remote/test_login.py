"""The rig's connection: TLS, the WebSocket upgrade, the login and the states,
against the fake remote server on the built-in port."""

import base64
import http.client
import time

import pytest

import fixture_files
from brvm_server import message_bytes, texts
from remote_helpers import (LED_QUERY, canaan_entries, canaan_login, canaan_state, messages_of, stop,
                            wait_texts)


def test_tls_upgrade_and_login_are_exactly_as_the_server_expects(rig):
    service, server, _ = rig()
    sent = wait_texts(server, 1)
    c = server.connections()[0]

    assert c["tls_version"] == "TLSv1.2"
    assert c["sni"] == "localhost"
    assert c["compression"] is None

    assert c["request_line"] == "GET /v4/brvm HTTP/1.1"
    fields = {name.lower(): value for name, value in c["headers"]}
    assert len(fields) == len(c["headers"]) == 5, c["headers"]
    assert fields["host"].lower() == "localhost"
    assert fields["upgrade"].lower() == "websocket"
    assert fields["connection"].lower() == "upgrade"
    assert fields["sec-websocket-version"] == "13"
    key = fields["sec-websocket-key"]
    assert len(key) == 24 and len(base64.b64decode(key, validate=True)) == 16
    assert c["request_problems"] == []

    login = canaan_login()
    assert message_bytes(c["messages"][0]) == login.encode("utf-8")
    assert len(login.encode("utf-8")) == 760
    assert c["messages"][0]["opcode"] == "text"
    assert c["frame_problems"] == []
    assert sent[0] == login
    service.wait_for_line("W: " + login)
    assert ("debug", "W: " + login + "\\n") in service.messages()
    stop(service)


@pytest.mark.parametrize("options, name", [
    (("--cert", "second_ca"), "second CA"),
    (("--cert", "wrong_name"), "other.invalid"),
    (("--tls", "1.3"), "TLS 1.3 only"),
])
def test_an_untrusted_or_unsuitable_server_gets_no_upgrade_request(rig, options, name):
    service, server, _ = rig(*options)
    service.wait_for_line("Failed to connect!")
    records = server.connections()
    assert records, name
    assert all(c["request_head"] is None and not c["upgraded"] for c in records), name
    debug = messages_of(service, "debug")
    assert any(m.startswith("SSL handshake error: ") for m in debug), debug
    assert "Failed to connect! Generic error" in messages_of(service, "error")
    stop(service)


def test_a_refused_upgrade_fails_the_connect(rig):
    service, server, _ = rig("--upgrade", "403")
    service.wait_for_line("Failed to connect!")
    c = server.connections()[0]
    assert c["response_status"] == 403 and not c["upgraded"]
    assert any(m.startswith("Websocket handshake error: ") for m in messages_of(service, "debug"))
    assert "Failed to connect! Generic error" in messages_of(service, "error")
    stop(service)


def test_two_miners_log_in_as_two_rigs(brvm_server, fake_miner, oremind, build):
    server = brvm_server()
    fake_miner("127.0.0.1", 4028, canaan_entries(build))
    fake_miner("127.0.0.2", 4028, canaan_entries(build, user="addr1.rig8"))
    service = oremind([("127.0.0.1", 4028), ("127.0.0.2", 4028)])
    records = server.wait_until(lambda records: len(records) >= 2 and all(c["messages"] for c in records))
    assert records is not None, server.connections()
    assert len(records) == 2
    logins = sorted(texts(c)[0] for c in records)
    assert logins == sorted([canaan_login("rig7"), canaan_login("rig8", ip="127.0.0.2")])
    assert all(c["open"] for c in records)
    stop(service)


def test_a_replaced_list_leaves_no_rig_of_the_old_one(brvm_server, fake_miner, oremind, build):
    """A new list stops every old device while polls of the fleet are still
    landing: a poll that finishes as its device stops must not log its rig in
    again, and no old rig may stay connected."""
    server = brvm_server()
    # Every poll's last reply is held, so the fleet's first polls all end about
    # a second after they began: while the list is being replaced.
    held = [dict(entry, delay_ms=1000) if entry["request"] == LED_QUERY else entry
            for entry in canaan_entries(build)]
    fake_miner("0.0.0.0", 4028, held)
    fleet = [(f"127.0.1.{host}", 4028) for host in range(1, 61)]
    service = oremind(fleet)
    assert service.wait_for(lambda lines: sum("Retrieving data from" in line for line in lines) >= 60,
                            timeout=20) is not None, service.lines
    records = server.wait_until(lambda records: any(c["messages"] for c in records), timeout=20)
    assert records is not None, service.lines

    web = http.client.HTTPConnection("127.0.0.1", 18080, timeout=30)
    web.request("POST", "/v1/set_miners", '{"miners":[]}')
    answer = web.getresponse()
    assert (answer.status, answer.read()) == (200, b'{ "success": true }')
    web.close()

    # Every old rig is logged out, and none comes back. The records count every
    # connection TCP has completed, also one the server has not accepted yet:
    # an attempt the service broke off is counted before they can all read
    # closed, and one that comes later is a rig logged in again.
    records = server.wait_until(lambda records: all(not c["open"] for c in records), timeout=15)
    assert records is not None, [(c["open"], len(c["messages"])) for c in server.connections()]
    time.sleep(2)
    after = server.connections()
    # What a connection that is open or new did tells a rig logged in again
    # from one the service was still ending.
    ended = {c["id"] for c in records}
    assert len(after) == len(records) and not any(c["open"] for c in after), [
        (c["id"], c["open"], c["upgraded"], len(c["messages"]), c["end"])
        for c in after if c["open"] or c["id"] not in ended]
    stop(service)


@pytest.mark.parametrize("field", ["pool user", "product"])
def test_a_miner_whose_text_is_no_utf8_never_logs_in(brvm_server, fake_miner, oremind, build, field):
    """An escaped lone surrogate decodes to bytes that are no UTF-8: the
    reply is refused, and the rig never sends them to the server."""
    server = brvm_server()
    fake_miner("127.0.0.1", 4028, canaan_entries(build))
    broken = canaan_entries(build, user="addr1.\udcbb" if field == "pool user" else "addr1.rig8")
    if field == "product":
        version = fixture_files.load("canaan", "version", build)
        version["VERSION"][1]["PROD"] = "\udfff"
        broken[0] = dict(broken[0], reply=fixture_files.dump(version))
    assert "\\ud" in "".join(entry["reply"] for entry in broken)
    fake_miner("127.0.0.2", 4028, broken)
    service = oremind([("127.0.0.1", 4028), ("127.0.0.2", 4028)])

    refused = service.wait_for(lambda lines: any("[error] Failed to parse json message" in line
                                                  for line in lines), timeout=20)
    records = server.wait_until(lambda records: records and all(c["messages"] for c in records))
    assert records is not None, server.connections()
    # The broken miner's poll has failed: no connection, no login for it.
    logins = sorted(message_bytes(c["messages"][0]) for c in records)
    assert logins == [canaan_login("rig7").encode("utf-8")]
    assert refused is not None, service.lines
    stop(service)


def test_a_server_ping_is_answered_even_before_any_text(rig):
    service, server, _ = rig()
    wait_texts(server, 1)
    server.command("ping_hex 0a0b0c")
    records = server.wait_until(lambda records: records[0]["pongs"])
    assert records is not None
    assert records[0]["pongs"][0]["hex"] == "0a0b0c"
    stop(service)


@pytest.mark.slow
def test_the_next_poll_sends_the_state_then_locate_and_bye_follow(rig):
    service, server, miner = rig()
    sent = wait_texts(server, 1)
    login_at = server.connections()[0]["messages"][0]["mono"]

    # About 30 s later: the state, with no mutable values (none changed).
    sent = wait_texts(server, 2, timeout=40)
    state = server.connections()[0]["messages"][1]
    assert sent[1] == canaan_state()
    assert 25 <= state["mono"] - login_at <= 35

    # Locate: answered, the LED goes on, the next state carries it once.
    server.text('{"method":"miner.set.mutable","id":5,"properties":[{"prop_id":100,"value":true}]}')
    sent = wait_texts(server, 3)
    assert sent[2] == '{"method":"executed","params":[5,0,"Success"]}'
    assert miner.wait_for(lambda r: any(x["received"] == '{"command":"ascset","parameter":"0,led,1-1"}'
                                        for x in r)) is not None
    sent = wait_texts(server, 4, timeout=40)
    assert sent[3] == canaan_state("[true]")

    # A bye changes nothing on the link: the states go on.
    server.text('{"method":"server.bye","params":[0,"Rig replaced"]}')
    sent = wait_texts(server, 5, timeout=40)
    assert sent[4] == canaan_state()
    records = server.connections()
    assert len(records) == 1 and records[0]["open"]
    stop(service)
