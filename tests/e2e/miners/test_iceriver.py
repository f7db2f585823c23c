"""IceRiver KAS miners polled by the real service against a fake user panel
with HTTP Digest on loopback of the test's own network namespace."""

import pytest

from conftest import free_port
from iceriver_replies import PANEL, start_panel
from miner_helpers import errors_besides_the_remote_link, miner_error, stop, web_api
from miner_service import assert_digest_answer, start_with_miners

STATUS_POST = ("POST /user/userpanel HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: Boost.Beast/351\r\n"
               "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 6\r\n\r\npost=4")


def test_a_poll_posts_the_status_form_with_digest(start_service, fake_web, build, tmp_path):
    web = start_panel(fake_web, build)
    service = start_with_miners(start_service, tmp_path, [("iceriver_kas", "127.0.0.1", web.port)])
    # The wait covers the start of a sanitizer build on a busy machine.
    service.wait_for_line(f"[info] Retrieving data from iceriver_kas 127.0.0.1:{web.port}", timeout=20)
    records = web.wait_for(lambda r: len(r) >= 1, timeout=5)
    assert records is not None
    [connection] = records
    requests = connection["requests"]
    assert [r["status"] for r in requests] == [401, 200]
    assert requests[0]["raw"] == STATUS_POST
    assert_digest_answer(requests[0]["raw"], requests[1]["raw"], {
        "username": "admin", "realm": "kas", "nonce": "n0nce", "uri": PANEL,
        "response": "d83a2cc577c9eef8105d217b8d944198"})

    status, document = web_api("/v1/status")
    assert status == 200
    assert {"iceriver_kas", "mara_brivane_fw"} <= set(document["plugins"])
    stop(service)
    assert errors_besides_the_remote_link(service) == []


@pytest.mark.parametrize("case, expected", [
    ("not json", "Plugin request response error"),
    ("port closed", "Connection refused"),
])
def test_a_failed_poll_logs_its_reason(start_service, fake_web, build, tmp_path, case, expected):
    if case == "not json":
        port = start_panel(fake_web, build, body="not json").port
    else:
        port = free_port()
    service = start_with_miners(start_service, tmp_path, [("iceriver_kas", "127.0.0.1", port)])
    service.wait_for_line(f"[error] Data retrieval from iceriver_kas 127.0.0.1:{port} '{expected}'", timeout=20)
    assert miner_error("127.0.0.1", expected) == expected
    stop(service)
    parse_failures = [m for s, m in service.messages() if s == "error" and m == "Failed to parse json message"]
    assert len(parse_failures) == (1 if case == "not json" else 0)
