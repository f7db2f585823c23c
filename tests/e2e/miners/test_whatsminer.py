"""Whatsminer miners polled by the real service against the fake Whatsminer at
127.0.0.4:4433 of the test's own network namespace: the enciphered envelope,
the token exchange and the failures, as the console and the web API show
them."""

import json
import time

import pytest

from miner_helpers import errors_besides_the_remote_link, miner_error, stop, web_api

ADDRESS = "127.0.0.4"
PORT = 4433
FIRST_SIGN = "4AQUpyBWR1icZOJ9gdwgn1"
TOKEN_REQUEST = '{"cmd":"get_token"}'
# A fresh agent's first command: get_version with an empty token under the
# all-zero key, then (after the token exchange) with the first sign.
FIRST_ENVELOPE = '{"enc":1,"data":"SKpth/raHaYWiqwVX4H+D67eH9m2fPNZeOUozE7UcUHclcB4okCJia1IohSShCCH"}'
SIGNED_ENVELOPE = ('{"enc":1,"data":"L8/pCu/cqxY87EiqFNSN+OlzhGfoEvEXV7h15ATEhh5SOXiF/E3d3xPdfYAu36XILptCyicP'
                   'JwSryvCfO3Us7Q=="}')


def command(cmd, sign=FIRST_SIGN, extra=""):
    return '{"cmd":"%s",%s"token":"%s"}' % (cmd, extra, sign)


def start(start_service, tmp_path, port=PORT):
    cfg = tmp_path / "cfg.json"
    cfg.write_text(json.dumps({"miners": [{"plugin": "microbt_whatsminer", "ip": ADDRESS, "port": port,
                                           "username": "", "password": "admin"}]}))
    return start_service("-c", str(cfg), "-b", "debug", "--www-interface", "127.0.0.1", "--www-port", "18080")


def test_the_first_poll_fetches_a_token_and_sends_every_command_enciphered(start_service, fake_whatsminer,
                                                                          tmp_path):
    miner = fake_whatsminer()
    service = start(start_service, tmp_path)
    records = miner.wait_for(lambda r: len(r) >= 7, timeout=10)
    assert records is not None, miner.records()
    assert [r["received"] for r in records[:3]] == [FIRST_ENVELOPE, TOKEN_REQUEST, SIGNED_ENVELOPE]
    assert '"Msg":"check token err"' in records[0]["reply"]
    assert [r["command"] for r in records[2:]] == [
        command("get_version"), command("summary"), command("edevs"), command("pools"),
        command("get_miner_info", extra='"info":"ledstat",')]
    service.wait_for_line(f"[info] Retrieving data from microbt_whatsminer {ADDRESS}:{PORT}")
    assert miner_error(ADDRESS, None) is None
    status, document = web_api("/v1/status")
    assert status == 200 and "microbt_whatsminer" in document["plugins"]
    time.sleep(0.3)
    assert len(miner.records()) == 7
    stop(service)
    assert errors_besides_the_remote_link(service) == []


@pytest.mark.parametrize("case, expected", [
    ("closed port", "Connection refused"),
    ("silent", "Operation canceled"),
    ("closed without a reply", "End of file"),
    ("enciphered text that is no JSON", "Plugin request response error"),
    ("an enc text of 20 characters", "Plugin request response error"),
])
def test_a_failed_poll_is_logged_and_listed(start_service, fake_whatsminer, tmp_path, case, expected):
    miner = None if case == "closed port" else fake_whatsminer()
    if case == "silent":
        miner.reply("get_version", mode="silent")
    elif case == "closed without a reply":
        miner.reply("get_version", mode="close_without_reply")
    elif case == "enciphered text that is no JSON":
        miner.reply("get_version", '{"STATUS":')
    elif case == "an enc text of 20 characters":
        miner.reply("get_version", '{"enc":"AAAAAAAAAAAAAAAAAAAA"}', raw=True)
    service = start(start_service, tmp_path)
    line = f"[error] Data retrieval from microbt_whatsminer {ADDRESS}:{PORT} '{expected}'"
    lines = service.wait_for_line(line, timeout=8)
    if expected == "Plugin request response error":
        parse = [i for i, l in enumerate(lines) if "[error] Failed to parse json message" in l]
        failed = [i for i, l in enumerate(lines) if line in l]
        assert parse and parse[0] < failed[0], "\n".join(lines)
    assert miner_error(ADDRESS, expected) == expected
    stop(service)
