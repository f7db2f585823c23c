"""Miners on the MARA firmware polled by the real service against a fake REST
interface with HTTP Digest on loopback of the test's own network namespace."""

from mara_replies import POLL, target, start_rest
from miner_helpers import errors_besides_the_remote_link, miner_error, stop
from miner_service import assert_digest_answer, start_with_miners

GET_BRIEF = ("GET /vorkam/v1/brief HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: Boost.Beast/351\r\n"
             "Content-Type: text/plain\r\n\r\n")


def test_a_poll_gets_six_pages_each_on_a_connection_with_digest(start_service, fake_web, build, tmp_path):
    web = start_rest(fake_web, build)
    service = start_with_miners(start_service, tmp_path, [("mara_brivane_fw", "127.0.0.1", web.port)])
    # The wait covers the start of a sanitizer build on a busy machine.
    service.wait_for_line(f"[info] Retrieving data from mara_brivane_fw 127.0.0.1:{web.port}", timeout=20)
    records = web.wait_for(lambda r: len(r) >= len(POLL), timeout=5)
    assert records is not None
    assert [[r["target"] for r in c["requests"]] for c in records] == [[target(p)] * 2 for p in POLL]
    assert all([r["status"] for r in c["requests"]] == [401, 200] for c in records)
    brief = records[0]["requests"]
    assert brief[0]["raw"] == GET_BRIEF
    assert_digest_answer(brief[0]["raw"], brief[1]["raw"], {
        "username": "admin", "realm": "mara", "nonce": "abc123", "uri": target("brief"),
        "response": "48cfd92d1d9288989051ad207fcb4576"})
    stop(service)
    assert errors_besides_the_remote_link(service) == []


def test_an_overview_without_firmware_fails_the_poll_before_the_next_page(start_service, fake_web, build,
                                                                         tmp_path):
    web = start_rest(fake_web, build, {"overview": '{"model":"M","control_board":"CB"}'})
    service = start_with_miners(start_service, tmp_path, [("mara_brivane_fw", "127.0.0.1", web.port)])
    expected = "Plugin request response error"
    service.wait_for_line(f"[error] Data retrieval from mara_brivane_fw 127.0.0.1:{web.port} '{expected}'",
                          timeout=20)
    assert miner_error("127.0.0.1", expected) == expected
    stop(service)
    # Recorded once the fake has closed each connection, maybe after the log line.
    records = web.wait_for(lambda records: len(records) >= 2)
    assert records is not None, web.records()
    assert [c["requests"][0]["target"] for c in records] == [target("brief"), target("overview")]
