"""Canaan Avalon miners polled by the real service against fake miners on
loopback addresses of the test's own network namespace."""

import json
import time

import pytest

import fixture_files
from miner_helpers import errors_besides_the_remote_link, stop

VERSION = '{"command":"version"}'
STATS = '{"command":"stats"}'
POOLS = '{"command":"pools"}'
LED = '{"command":"ascset","parameter":"0,led,1-255"}'


def canaan_entries(build, user="addrA.rig1.x"):
    """The canned replies of a healthy Avalon (tests/fixtures/canaan/), with
    `user` on the pool it reports."""
    pools = fixture_files.load("canaan", "pools", build)
    pools["POOLS"][1]["User"] = user
    return [
        {"request": VERSION, "reply": fixture_files.text("canaan", "version", build)},
        {"request": STATS, "reply": fixture_files.text("canaan", "stats", build)},
        {"request": POOLS, "reply": fixture_files.dump(pools)},
        {"request": LED, "reply": fixture_files.text("canaan", "led", build)},
    ]


def write_config(path, miners):
    path.write_text(json.dumps({"miners": [
        {"plugin": plugin, "ip": ip, "port": port, "username": "", "password": ""}
        for plugin, ip, port in miners]}))


def start(start_service, tmp_path, miners):
    cfg = tmp_path / "cfg.json"
    write_config(cfg, miners)
    return start_service("-c", str(cfg), "-b", "debug", "-l", str(tmp_path / "log.txt"),
                         "--www-interface", "127.0.0.1", "--www-port", "18080")


def test_one_poll_sends_the_four_commands_in_order(start_service, fake_miner, build, tmp_path):
    miner = fake_miner("127.0.0.3", 4028, canaan_entries(build))
    service = start(start_service, tmp_path, [("canaan_avalon", "127.0.0.3", 4028)])
    # The wait covers the start of a sanitizer build on a busy machine: the
    # order is under test here, not the start-up time.
    records = miner.wait_for(lambda r: len(r) >= 4, timeout=20)
    assert records is not None
    assert [r["received"] for r in records] == [VERSION, STATS, POOLS, LED]
    assert records[3]["closed_monotonic"] - records[0]["accepted_monotonic"] < 2.0
    service.wait_for_line("[info] Retrieving data from canaan_avalon 127.0.0.3:4028")
    time.sleep(0.3)
    stop(service)
    assert errors_besides_the_remote_link(service) == []


@pytest.mark.slow
def test_the_next_poll_comes_thirty_seconds_after_the_last(start_service, fake_miner, build, tmp_path):
    miner = fake_miner("127.0.0.3", 4028, canaan_entries(build))
    service = start(start_service, tmp_path, [("canaan_avalon", "127.0.0.3", 4028)])
    records = miner.wait_for(lambda r: len(r) >= 5, timeout=40)
    assert records is not None
    gap = records[4]["accepted_monotonic"] - records[3]["closed_monotonic"]
    assert 29.0 <= gap <= 31.0, gap
    assert records[4]["received"] == VERSION
    stop(service)


def test_replies_kept_open_end_at_each_request_deadline(start_service, fake_miner, build, tmp_path):
    entries = [dict(e, mode="reply_keep_open") for e in canaan_entries(build)]
    miner = fake_miner("127.0.0.3", 4028, entries)
    service = start(start_service, tmp_path, [("canaan_avalon", "127.0.0.3", 4028)])
    records = miner.wait_for(lambda r: len(r) >= 4, timeout=15)
    assert records is not None
    starts = [r["accepted_monotonic"] for r in records[:4]]
    for earlier, later in zip(starts, starts[1:]):
        assert 1.8 <= later - earlier <= 2.6, starts
    time.sleep(0.3)
    stop(service)
    assert errors_besides_the_remote_link(service) == []


def test_an_unknown_plugin_type_is_reported_and_the_others_go_on(start_service, fake_miner, build, tmp_path):
    miner = fake_miner("127.0.0.3", 4028, canaan_entries(build))
    other = fake_miner("127.0.0.5", 4028, canaan_entries(build))
    service = start(start_service, tmp_path, [("canaan_avalon", "127.0.0.3", 4028),
                                              ("Canaan_avalon", "127.0.0.5", 4028)])
    assert miner.wait_for(lambda r: len(r) >= 4, timeout=20) is not None
    service.wait_for_line("[fatal] Plugin `Canaan_avalon` not supported!")
    service.wait_for_line("[error] Failed to start miner! Plugin instantiate error")
    time.sleep(0.3)
    stop(service)
    assert other.records() == []


@pytest.mark.parametrize("case", ["refused", "silent", "closes", "broken stats", "led", "stream"])
def test_a_failed_poll_logs_its_reason(start_service, fake_miner, build, tmp_path, case):
    entries = canaan_entries(build)
    expected = {
        "refused": "Connection refused", "silent": "Operation canceled", "closes": "End of file",
        "broken stats": "Plugin request response error", "led": "Plugin request response error",
        "stream": "Message too long",
    }[case]
    if case == "silent":
        entries[0] = dict(entries[0], mode="silent")
    elif case == "closes":
        entries[0] = dict(entries[0], mode="close_without_reply")
    elif case == "broken stats":
        entries[1] = dict(entries[1], reply='{"STATS":[')
    elif case == "led":
        entries[3] = dict(entries[3], reply='{"STATUS":[{"STATUS":"S","Msg":"ASC 0 set info"}]}')
    elif case == "stream":
        entries[0] = dict(entries[0], reply="x" * 65536, mode="endless_stream")
    miner = fake_miner("127.0.0.3", 0, entries)
    port = miner.port
    if case == "refused":
        miner.stop()
    service = start(start_service, tmp_path, [("canaan_avalon", "127.0.0.3", port)])
    line = f"[error] Data retrieval from canaan_avalon 127.0.0.3:{port} '{expected}'"
    service.wait_for_line(line, timeout=20)
    stop(service)
    messages = [m for _, m in service.messages()]
    assert not any(m.startswith("ip: ") for m in messages)
    if case == "broken stats":
        assert ("error", "Failed to parse json message") in service.messages()
        # Recorded once the fake has closed the connection, maybe after the log line.
        records = miner.wait_for(lambda records: len(records) >= 2)
        assert records is not None, miner.records()
        assert [r["received"] for r in records] == [VERSION, STATS]


def test_one_worker_name_on_two_miners_of_one_address_is_warned_about(start_service, fake_miner, build, tmp_path):
    fake_miner("127.0.0.3", 4028, canaan_entries(build, "addrA.rig1"))
    fake_miner("127.0.0.5", 4028, canaan_entries(build, "addrA.rig1"))
    service = start(start_service, tmp_path, [("canaan_avalon", "127.0.0.3", 4028),
                                              ("canaan_avalon", "127.0.0.5", 4028)])
    head = "Duplicate worker_name: rig1 used with mining address: addrA on devices:"
    service.wait_for_line(head, timeout=20)
    stop(service)
    messages = [m for s, m in service.messages() if s == "error" and m.startswith(head)]
    # The layout writes the message's own line feeds escaped.
    assert messages[0][len(head):] in ("\\n127.0.0.3\\n127.0.0.5\\n", "\\n127.0.0.5\\n127.0.0.3\\n")


@pytest.mark.parametrize("bad_ip", ["300.1.1.1", "192.168.001.010"])
def test_a_miner_with_an_unusable_address_does_not_stop_the_others(start_service, fake_miner, build, tmp_path,
                                                                  bad_ip):
    miner = fake_miner("127.0.0.3", 4028, canaan_entries(build))
    service = start(start_service, tmp_path, [("canaan_avalon", "127.0.0.3", 4028),
                                              ("canaan_avalon", bad_ip, 4028)])
    service.wait_for_line(f"[error] Data retrieval from canaan_avalon {bad_ip}:4028 'Invalid argument'")
    assert miner.wait_for(lambda r: len(r) >= 4, timeout=20) is not None
    stop(service)
    assert not any(s == "fatal" for s, _ in service.messages())
    assert ("debug", "Services stopped") in service.messages()
    assert ("debug", "Workers stopped") in service.messages()
