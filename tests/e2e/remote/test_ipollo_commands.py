"""The server's locate and restart reach an iPollo BXV through its command port
and its ubus interface, and the server gets each command's true result."""

import json

import fixture_files
from fake_ipollo import LED_ON, ubus_body
from remote_helpers import locate_and_restart_login, stop, wait_texts


def test_locate_and_restart_of_an_ipollo(brvm_server, fake_ipollo, oremind, build):
    server = brvm_server()
    miner = fake_ipollo()
    service = oremind([("127.0.0.1", 4028)], plugin="ipollo_bxv", username="admin", password="pw")
    text = wait_texts(server, 1)[0]
    login = locate_and_restart_login(text)
    assert login["optional_mutable_properties"][0]["display_name"] == "Locate"
    assert login["actions"][0]["display_name"] == "Rig restart"
    # The record the plugin derives, as the rig reports it.
    record = fixture_files.load("ipollo", "status", build)
    board = record["boards"][0]
    assert login["devices"][0]["static_properties"]["device_id"] == board["id"]
    assert login["devices"][0]["static_properties"]["name"] == board["name"]
    mdv = '"mdv":[%d,[[%d,%r]]]' % (board["state"], board["algorithm"], board["hashrate"])
    odv = '"odv":%s' % json.dumps([str(t["value"]) for t in board["temperatures"]], separators=(",", ":"))
    for part in (mdv, odv, '"omv":[true]'):
        assert part in text, part
    assert mdv == '"mdv":[2,[[60,95500000000.0]]]' and odv == '"odv":["45","41","61"]'
    polled = miner.wait_for_exchanges(lambda e: len(e) >= 10)
    assert polled is not None
    session = json.loads(polled[2]["body"])[0]["params"][0]

    server.text('{"method":"miner.set.mutable","id":7,"properties":[{"prop_id":100,"value":true}]}')
    assert wait_texts(server, 2)[1] == '{"method":"executed","params":[7,0,"Success"]}'
    assert miner.wait_for_exchanges(lambda e: bool(e) and e[-1]["raw"] == LED_ON) is not None

    server.text('{"method":"miner.call.action","id":8,"action_id":1,"parameters":[]}')
    assert wait_texts(server, 3)[2] == '{"method":"executed","params":[8,0,"Success"]}'
    reboot = miner.wait_for_exchanges(lambda e: bool(e) and e[-1]["target"] == "/ubus" and "reboot" in e[-1]["body"])
    assert reboot is not None
    assert reboot[-1]["body"] == ubus_body(session, "reboot")

    miner.set("reboot", refusals=-1)
    server.text('{"method":"miner.call.action","id":9,"action_id":1,"parameters":[]}')
    assert wait_texts(server, 4)[3] == '{"method":"executed","params":[9,4,"Plugin request response error"]}'
    count = len(reboot)
    last = miner.wait_for_exchanges(lambda e: len(e) >= count + 3)
    assert last is not None
    assert [(e["target"], e["status"]) for e in last[count:]] == [
        ("/ubus", 200), ("/cgi-bin/luci", 302), ("/ubus", 200)]
    assert "reboot" in last[count]["body"] and "reboot" in last[count + 2]["body"]
    stop(service)
