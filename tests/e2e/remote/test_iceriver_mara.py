"""IceRiver KAS and MARA firmware miners as rigs of the fake remote server:
what their canned replies become at login, and the server's locate and
restart reaching each miner's web interface."""

import json

import pytest

from iceriver_replies import PANEL, start_panel
from mara_replies import start_rest, target
from remote_helpers import stop, wait_texts

LOCATE = '{"method":"miner.set.mutable","id":8,"properties":[{"prop_id":100,"value":true}]}'
RESTART = '{"method":"miner.call.action","id":7,"action_id":1,"parameters":[]}'

MARA_LOCATE = ("POST /vorkam/v1/locate_miner HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: Boost.Beast/351\r\n"
               "Content-Type: application/json\r\nContent-Length: 17\r\n\r\n{\"blinking\":true}")


@pytest.fixture
def rig_on(brvm_server, oremind):
    """The fake remote server, and oremind polling one miner of that plugin at
    127.0.0.1:port; returns (service, server) once the rig has logged in."""

    def start(plugin, port):
        server = brvm_server()
        service = oremind([("127.0.0.1", port)], plugin, "admin", "pw")
        # The wait covers the start of a sanitizer build on a busy machine.
        wait_texts(server, 1, timeout=20)
        return service, server

    return start


def posts_to(web, path):
    return [r for c in web.records() for r in c["requests"] if r["target"] == path and r["method"] == "POST"]


def commands_to_panel(web):
    """The forms posted to the panel besides the status query of the polls."""
    return [r["body"] for r in posts_to(web, PANEL) if r["body"] != "post=4"]


def test_an_iceriver_rig_restarts_but_offers_no_locate(rig_on, fake_web, build):
    web = start_panel(fake_web, build)
    service, server = rig_on("iceriver_kas", web.port)
    login = wait_texts(server, 1)[0]
    assert ('"btc":"addr1","worker":"rig.1","rig_id":"rig.1","optional_dynamic_properties":[["Uptime","s"],'
            '["IP address"],["fan speed","RPM"],["fan speed","RPM"]],"version":["KAS-FW-1.2"]') in login
    assert '"optional_mutable_properties"' not in login
    document = json.loads(login)
    assert [a["display_name"] for a in document["actions"]] == ["Rig restart"]
    assert ('"miner.state":{"mdv":[2],"mmv":[2,"rig.1"],"odv":["93784","127.0.0.1","3600","3700"],'
            '"devices":[{"mdv":[2,[[62,1250000000000.0]]],"odv":["45","50"],"mmv":[2]},'
            '{"mdv":[4,[[62,3200000000000.0]]],"odv":["40","44"],"mmv":[4]}]}') in login

    server.text(RESTART)
    assert wait_texts(server, 2)[1] == '{"method":"executed","params":[7,0,"Success"]}'
    assert web.wait_for(lambda _: len(commands_to_panel(web)) >= 2) is not None

    server.text(LOCATE)
    assert wait_texts(server, 3)[2] == '{"method":"executed","params":[8,9,"Property not found error"]}'
    stop(service)
    # The Digest challenge and its answer of the restart, and nothing for the
    # locate.
    assert commands_to_panel(web) == ["locate=0&post=3"] * 2


def test_a_mara_rig_locates_and_restarts(rig_on, fake_web, build):
    web = start_rest(fake_web, build)
    service, server = rig_on("mara_brivane_fw", web.port)
    login = wait_texts(server, 1)[0]
    assert '["Fan 1 fan speed","RPM"],["Fan 0 fan speed","RPM"],["Power","W"]]' in login
    assert '"version":["1.2.3"]' in login
    document = json.loads(login)
    assert [p["prop_id"] for p in document["optional_mutable_properties"]] == [100]
    assert [d["static_properties"]["name"] for d in document["devices"]] == ["Hashboard 2", "Hashboard 0"]
    assert document["devices"][0]["static_properties"]["device_id"] == "2"
    assert ('"miner.state":{"mdv":[2],"mmv":[2,"rig.1"],"odv":["3600","127.0.0.1","5400","5500","2999"],'
            '"omv":[true],"devices":[{"mdv":[2,[[1,90500000000.0]]],"odv":["40","41","60","61","1500"],'
            '"mmv":[2]},{"mdv":[2,[[1,91000000000.0]]],"odv":["45","1499"],"mmv":[2]}]}') in login

    server.text(LOCATE)
    assert wait_texts(server, 2)[1] == '{"method":"executed","params":[8,0,"Success"]}'
    assert web.wait_for(lambda _: len(posts_to(web, target("locate_miner"))) >= 2) is not None
    assert posts_to(web, target("locate_miner"))[0]["raw"] == MARA_LOCATE

    server.text(RESTART)
    assert wait_texts(server, 3)[2] == '{"method":"executed","params":[7,0,"Success"]}'
    assert web.wait_for(lambda _: len(posts_to(web, target("maintenance"))) >= 2) is not None
    assert [r["body"] for r in posts_to(web, target("maintenance"))] == ['{"type":"reboot"}'] * 2

    web.set_mode("status_500")
    server.text(RESTART)
    assert wait_texts(server, 4)[3] == '{"method":"executed","params":[7,12,"HTTP unauthorized error"]}'
    stop(service)
