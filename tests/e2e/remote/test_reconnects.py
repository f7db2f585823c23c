"""How the rig's connection ends and comes back: server close, a failed poll,
a failed attempt and a dead server. Reconnects wait for the next accepted
poll, so most of these wait for polls."""

import time

import pytest

from remote_helpers import VERSION, canaan_login, stop, version_reply, wait_texts

SUCCESS = '{"method":"executed","params":[%d,0,"Success"]}'


def wait_connections(server, count, timeout):
    records = server.wait_until(lambda records: len(records) >= count, timeout)
    assert records is not None, server.connections()
    return records


@pytest.mark.slow
def test_server_close_and_a_failed_poll_end_the_link_until_the_next_accepted_poll(rig, build):
    service, server, miner = rig()
    wait_texts(server, 1)

    # The server closes: the client answers with its own close frame.
    server.command("close 1000")
    records = server.wait_until(lambda records: not records[0]["open"])
    assert records is not None
    first = records[0]
    assert first["end"] == "server_close"
    assert [f["hex"] for f in first["close_frames"]] == ["03e8"]
    closed_at = first["closed_mono"]

    # Nothing reconnects before the next poll; then the login has new ids.
    time.sleep(3)
    assert len(server.connections()) == 1
    records = wait_connections(server, 2, timeout=40)
    assert wait_texts(server, 1, connection=1)[0] == canaan_login(prop=101, action=2)
    version_polls = [r["accepted_monotonic"] for r in miner.records() if r["received"] == VERSION]
    assert any(closed_at < at <= records[1]["opened_mono"] for at in version_polls)

    # The ids of the first login still work.
    server.text('{"method":"miner.set.mutable","id":11,"properties":[{"prop_id":100,"value":false}]}')
    assert wait_texts(server, 2, connection=1)[1] == SUCCESS % 11
    server.text('{"method":"miner.call.action","id":12,"action_id":1,"parameters":[]}')
    assert wait_texts(server, 3, connection=1)[2] == SUCCESS % 12

    # A failed poll stops the link with a normal close.
    miner.set(VERSION, mode="close_without_reply", then=[{"request": VERSION, "reply": version_reply(build)}])
    records = server.wait_until(lambda records: not records[1]["open"], timeout=40)
    assert records is not None
    second = records[1]
    assert [f["hex"] for f in second["close_frames"]] == ["03e8"]
    assert server.open_count() == 0

    # The next accepted poll logs in again.
    wait_connections(server, 3, timeout=40)
    assert wait_texts(server, 1, connection=2)[0] == canaan_login(prop=102, action=3)
    stop(service)


@pytest.mark.slow
def test_a_failed_attempt_is_tried_again_at_the_next_poll(rig):
    service, server, _ = rig("--upgrade", "403")
    service.wait_for_line("Failed to connect! Generic error")
    # The service may log before the fake has finished closing its side.
    records = server.wait_until(lambda records: records and records[0].get("closed_mono") is not None)
    assert records is not None, server.connections()
    failed_at = records[0]["closed_mono"]
    server.command("set upgrade normal")
    records = wait_connections(server, 2, timeout=40)
    assert 25 <= records[1]["opened_mono"] - failed_at <= 35
    # The failed attempt registered nothing.
    assert wait_texts(server, 1, connection=1)[0] == canaan_login()
    stop(service)


@pytest.mark.slow
def test_a_dead_server_is_found_by_keepalive_and_replaced_at_the_next_poll(rig):
    service, server, _ = rig()
    server.command("set auto_pong off")
    wait_texts(server, 1)
    opened = server.connections()[0]["opened_mono"]

    records = server.wait_until(lambda records: not records[0]["open"], timeout=60)
    assert records is not None
    first = records[0]
    assert first["pings"], first
    assert 10 <= first["pings"][0]["mono"] - opened <= 20
    assert 25 <= first["closed_mono"] - opened <= 50
    assert not first["close_received"]
    # The server sees the close before the service's line about it reaches the test.
    service.wait_for_line("[debug] Read error: ")

    wait_connections(server, 2, timeout=40)
    assert wait_texts(server, 1, connection=1)[0] == canaan_login(prop=101, action=2)
    stop(service)
