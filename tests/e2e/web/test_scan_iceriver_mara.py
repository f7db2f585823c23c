"""The scan finds IceRiver KAS and MARA firmware miners of the test LAN by a
status page their plugin accepts."""

from conftest import scan
from iceriver_replies import start_panel
from mara_replies import start_rest, target


def test_scan_finds_a_mara_miner_by_its_overview(service, fake_web, in_host, build):
    web = start_rest(fake_web, build, address="10.77.0.2", netns_exec=in_host("h2"))
    service()
    query = (f"/v1/scan_miners?network=10.77.0.0&plugin=mara_brivane_fw&port={web.port}"
             "&username=admin&password=pw")
    assert scan(query, [web]).text == (
        '{"miners":[{"plugin":"mara_brivane_fw","ip":"10.77.0.2","port":%d,'
        '"username":"admin","password":"pw"}]}' % web.port)

    # An overview without a firmware version is no MARA firmware.
    web.set_page(target("overview"), '{"model":"M","control_board":"CB"}', "application/json")
    assert scan(query).text == '{"miners":[]}'


def test_scan_finds_an_iceriver_miner_on_its_default_port(service, fake_web, in_host, build):
    panel = start_panel(fake_web, build, address="10.77.0.2", port=80, netns_exec=in_host("h2"))
    service()
    res = scan("/v1/scan_miners?network=10.77.0.0&plugin=iceriver_kas&port=0&username=admin&password=pw",
               [panel])
    assert res.text == ('{"miners":[{"plugin":"iceriver_kas","ip":"10.77.0.2","port":80,'
                        '"username":"admin","password":"pw"}]}')
