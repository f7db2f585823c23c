"""The server's locate and restart reach a Bitmain Antminer through its web
interface, and the server gets each command's result."""

from bitmain_replies import ADDRESS, PAGES, bitmain_entries
from fake_web import FakeWeb
from remote_helpers import locate_and_restart_login, stop, wait_texts


def requests_to(web, target):
    return [r for record in web.records() for r in record["requests"] if r["target"] == target]


def test_locate_and_restart_of_an_antminer(brvm_server, fake_miner, oremind, build):
    server = brvm_server()
    fake_miner(ADDRESS, 4028, bitmain_entries(build))
    web = FakeWeb(build["bin_dir"], ADDRESS, 80, PAGES)
    try:
        service = oremind([(ADDRESS, 4028)], "bitmain_series_s", "root", "root")
        locate_and_restart_login(wait_texts(server, 1)[0])

        server.text('{"method":"miner.set.mutable","id":7,"properties":[{"prop_id":100,"value":true}]}')
        assert wait_texts(server, 2)[1] == '{"method":"executed","params":[7,0,"Success"]}'
        blinks = web.wait_for(lambda _: len(requests_to(web, "/cgi-bin/blink.cgi")) >= 2)
        assert blinks is not None
        posts = requests_to(web, "/cgi-bin/blink.cgi")
        assert posts[0]["method"] == "POST" and posts[0]["body"] == '{"blink":true}'
        assert 'response="8fac93080525937c0130e4e619c7dc97"' in posts[1]["raw"]

        server.text('{"method":"miner.call.action","id":8,"action_id":1,"parameters":[]}')
        assert wait_texts(server, 3)[2] == '{"method":"executed","params":[8,0,"Success"]}'
        assert web.wait_for(lambda _: len(requests_to(web, "/cgi-bin/reboot.cgi")) >= 2) is not None
        reboots = requests_to(web, "/cgi-bin/reboot.cgi")
        assert reboots[0]["method"] == "GET"
        assert 'response="a97150e125c52a646daa38492947e8da"' in reboots[1]["raw"]
        stop(service)
    finally:
        web.stop()
