"""Bitmain Antminer miners polled by the real service against a fake Antminer
at 127.0.0.2 of the test's own network namespace: its JSON command port
(4028) and its web interface with HTTP Digest (always port 80)."""

import datetime
import json
import time

import pytest

from conftest import LINE
from bitmain_replies import ADDRESS, BLINK_STATUS, PAGES, POOLS, STATS, VERSION, bitmain_entries
from miner_helpers import errors_besides_the_remote_link, miner_error, stop, web_api


GET_BLINK_STATUS = ("GET /cgi-bin/get_blink_status.cgi HTTP/1.1\r\nHost: 127.0.0.2\r\n"
                    "User-Agent: Boost.Beast/351\r\nContent-Type: text/plain\r\n\r\n")
AUTHORIZATION = ('Authorization: Digest username="root", realm="fake-realm", nonce="n0nce1", '
                 'uri="/cgi-bin/get_blink_status.cgi", response="cfa77d26dcc7f8c34fc5963b05081927"\r\n')


def start(start_service, tmp_path, miners):
    cfg = tmp_path / "cfg.json"
    cfg.write_text(json.dumps({"miners": [
        {"plugin": "bitmain_series_s", "ip": ip, "port": 4028, "username": username, "password": "root"}
        for ip, username in miners]}))
    return start_service("-c", str(cfg), "-b", "debug", "--www-interface", "127.0.0.1", "--www-port", "18080")


def line_times(service, text):
    """The times of the log lines that contain text, in seconds."""
    times = []
    for line in list(service.lines):
        m = LINE.match(line)
        if m and text in m.group(3):
            stamp = datetime.datetime.strptime(m.group(1), "%Y-%m-%d %H:%M:%S.%f")
            times.append(stamp.timestamp())
    return times


def test_one_poll_asks_the_command_port_then_the_led_page(start_service, fake_miner, fake_web, build, tmp_path):
    miner = fake_miner(ADDRESS, 4028, bitmain_entries(build))
    web = fake_web(PAGES, ADDRESS, 80)
    service = start(start_service, tmp_path, [(ADDRESS, "root")])
    # The waits cover the start of a sanitizer build on a busy machine: the
    # order is under test here, not the start-up time.
    commands = miner.wait_for(lambda r: len(r) >= 3, timeout=20)
    pages = web.wait_for(lambda r: len(r) >= 1, timeout=20)
    assert commands is not None and pages is not None
    assert [r["received"] for r in commands] == [VERSION, STATS, POOLS]
    assert len(pages) == 1
    requests = pages[0]["requests"]
    assert [r["raw"] for r in requests] == [GET_BLINK_STATUS, GET_BLINK_STATUS[:-2] + AUTHORIZATION + "\r\n"]
    assert [r["status"] for r in requests] == [401, 200]
    assert commands[2]["closed_monotonic"] <= pages[0]["accepted_monotonic"]
    service.wait_for_line("[info] Retrieving data from bitmain_series_s 127.0.0.2:4028")
    time.sleep(0.3)
    stop(service)
    assert errors_besides_the_remote_link(service) == []
    assert not any("Data retrieval" in m for _, m in service.messages())


@pytest.mark.slow
def test_each_miner_is_polled_again_thirty_seconds_after_its_last_poll(start_service, fake_miner, fake_web, build,
                                                                      tmp_path):
    miner = fake_miner(ADDRESS, 4028, bitmain_entries(build))
    web = fake_web(PAGES, ADDRESS, 80)
    service = start(start_service, tmp_path, [(ADDRESS, "root"), ("300.1.1.1", "root")])
    commands = miner.wait_for(lambda r: len(r) >= 4, timeout=40)
    assert commands is not None
    assert commands[3]["received"] == VERSION
    answered = web.records()[0]["closed_monotonic"]
    gap = commands[3]["accepted_monotonic"] - answered
    assert 29.0 <= gap <= 31.0, gap
    # The miner whose address is unusable fails each poll at once and is
    # tried again on the same schedule.
    text = "Data retrieval from bitmain_series_s 300.1.1.1:4028 'Invalid argument'"
    assert service.wait_for(lambda lines: sum(text in l for l in lines) >= 2, timeout=5) is not None
    first, second = line_times(service, text)[:2]
    assert 29.0 <= second - first <= 31.0, second - first
    stop(service)


@pytest.mark.parametrize("case, expected", [
    ("web port closed", "Connection refused"),
    ("wrong password", "Generic error"),
    ("first status 403", "HTTP unauthorized error"),
    ("401 then stall", "Operation canceled"),
])
def test_a_failing_led_page_fails_the_poll(start_service, fake_miner, fake_web, build, tmp_path, case, expected):
    miner = fake_miner(ADDRESS, 4028, bitmain_entries(build))
    web = None
    if case == "wrong password":
        web = fake_web(PAGES, ADDRESS, 80, password="other")
    elif case == "first status 403":
        web = fake_web(PAGES, ADDRESS, 80, mode="status_403")
    elif case == "401 then stall":
        web = fake_web(PAGES, ADDRESS, 80, mode="challenge_then_stall")
    service = start(start_service, tmp_path, [(ADDRESS, "root")])
    service.wait_for_line(f"[error] Data retrieval from bitmain_series_s 127.0.0.2:4028 '{expected}'", timeout=20)
    # The command port answered in full: the LED page alone failed the poll.
    # The fake records a connection after it has closed, which may come
    # after the service has moved on and logged.
    records = miner.wait_for(lambda records: len(records) >= 3)
    assert records is not None, miner.records()
    assert [r["received"] for r in records] == [VERSION, STATS, POOLS]
    assert miner_error(ADDRESS, expected) == expected
    stop(service)
    if web is not None:
        records = web.wait_for(lambda records: len(records) >= 1)
        assert records is not None and len(records) == 1, web.records()


@pytest.mark.slow
def test_a_stalled_digest_exchange_ends_at_its_deadline_and_polling_goes_on(start_service, fake_miner, fake_web,
                                                                            build, tmp_path):
    miner = fake_miner(ADDRESS, 4028, bitmain_entries(build))
    web = fake_web(PAGES, ADDRESS, 80, mode="challenge_then_stall")
    service = start(start_service, tmp_path, [(ADDRESS, "root")])
    commands = miner.wait_for(lambda r: len(r) >= 4, timeout=45)
    assert commands is not None
    first = web.records()[0]
    # The deadline of the Digest answer ends the connection...
    assert 1.5 <= first["closed_monotonic"] - first["accepted_monotonic"] <= 5.0
    assert len(first["requests"]) == 2
    # ...and the next poll follows the failed one after the usual wait.
    gap = commands[3]["accepted_monotonic"] - first["closed_monotonic"]
    assert 29.0 <= gap <= 31.0, gap
    stop(service)
    assert len(line_times(service, "Data retrieval from bitmain_series_s 127.0.0.2:4028 'Operation canceled'")) >= 1


def test_a_user_name_with_a_line_end_never_reaches_the_miner(start_service, fake_miner, fake_web, build, tmp_path):
    fake_miner(ADDRESS, 4028, bitmain_entries(build))
    web = fake_web(PAGES, ADDRESS, 80)
    service = start(start_service, tmp_path, [(ADDRESS, "root\r\nX-Injected: 1")])
    service.wait_for_line("[error] Data retrieval from bitmain_series_s 127.0.0.2:4028 'Invalid argument'",
                          timeout=20)
    assert miner_error(ADDRESS, "Invalid argument") == "Invalid argument"
    time.sleep(0.5)
    stop(service)
    assert web.records() == []


def test_a_miner_with_an_unusable_address_does_not_stop_the_others(start_service, fake_miner, fake_web, build,
                                                                  tmp_path):
    miner = fake_miner(ADDRESS, 4028, bitmain_entries(build))
    web = fake_web(PAGES, ADDRESS, 80)
    service = start(start_service, tmp_path, [(ADDRESS, "root"), ("300.1.1.1", "root")])
    service.wait_for_line("[error] Data retrieval from bitmain_series_s 300.1.1.1:4028 'Invalid argument'")
    assert miner.wait_for(lambda r: len(r) >= 3, timeout=20) is not None
    assert web.wait_for(lambda r: len(r) >= 1, timeout=20) is not None
    status, document = web_api("/v1/status")
    assert status == 200 and "bitmain_series_s" in document["plugins"]
    stop(service)
    assert not any(s == "fatal" for s, _ in service.messages())
    assert not any("Data retrieval from bitmain_series_s 127.0.0.2" in m for _, m in service.messages())
