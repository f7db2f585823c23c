"""What the remote-link tests share: the fake Canaan miner's replies, the
texts the rig must send, and small waits over the fake server's records."""

import json
import signal

import fixture_files
from brvm_server import texts

VERSION = '{"command":"version"}'
STATS = '{"command":"stats"}'
POOLS = '{"command":"pools"}'
LED_QUERY = '{"command":"ascset","parameter":"0,led,1-255"}'
LED_ON = '{"command":"ascset","parameter":"0,led,1-1"}'
LED_OFF = '{"command":"ascset","parameter":"0,led,1-0"}'
RESTART = '{"command":"restart"}'

OK_REPLY = '{"STATUS":[{"STATUS":"S","Msg":"OK"}]}'


def version_reply(build):
    """The canned version reply with the firmware text the rig's login below
    carries."""
    version = fixture_files.load("canaan", "version", build)
    version["VERSION"][1]["PROD"] = "FAKE1246"
    return fixture_files.dump(version)


def led_reply(build, on):
    led = fixture_files.load("canaan", "led", build)
    led["STATUS"][0]["Msg"] = "ASC 0 set info: LED[%d]" % (1 if on else 0)
    return fixture_files.dump(led)


def canaan_entries(build, user="addr1.rig7"):
    """The canned replies of a healthy Avalon on the maker's pool, as the rig's
    login below expects them: its firmware text, an uptime of 3600 s, `user` on
    the reported pool and the LED off; the LED switches change the reply to the
    next LED query, and restart is answered as a real Avalon answers it."""
    stats = fixture_files.load("canaan", "stats", build)
    stats["STATS"][0]["Elapsed"] = 3600
    pools = fixture_files.load("canaan", "pools", build)
    pools["POOLS"][1]["User"] = user
    query = {"request": LED_QUERY, "reply": led_reply(build, False)}
    return [
        {"request": VERSION, "reply": version_reply(build)},
        {"request": STATS, "reply": fixture_files.dump(stats)},
        {"request": POOLS, "reply": fixture_files.dump(pools)},
        query,
        {"request": LED_ON, "reply": OK_REPLY,
         "then": [{"request": LED_QUERY, "reply": led_reply(build, True)}]},
        {"request": LED_OFF, "reply": OK_REPLY,
         "then": [{"request": LED_QUERY, "reply": led_reply(build, False)}]},
        {"request": RESTART, "reply": fixture_files.text("canaan", "restart")},
    ]


def canaan_login(rig="rig7", prop=100, action=1, ip="127.0.0.1"):
    return ('{"method":"login","protocol":4,"btc":"addr1","worker":"%s","rig_id":"%s",'
            '"optional_dynamic_properties":[["Uptime","s"],["IP address"],["fan speed","RPM"],["fan speed","RPM"]],'
            '"optional_mutable_properties":[{"prop_id":%d,"display_group":0,"display_name":"Locate","type":1,'
            '"default":false,"range":null}],"version":["FAKE1246"],'
            '"actions":[{"action_id":%d,"display_name":"Rig restart","display_group":0,"parameters":[]}],'
            '"devices":[{"static_properties":{"device_id":"AVA100","class":"10","name":"BOARD x 3","optional":[]},'
            '"optional_dynamic_properties":[["chip temperature","°C"]],"actions":[]}],'
            '"miner.state":{"mdv":[2],"mmv":[2,"%s"],"odv":["3600","%s","900","880"],"omv":[false],'
            '"devices":[{"mdv":[2,[[1,100500000000.0]]],"odv":["77"],"mmv":[2]}]}}'
            % (rig, rig, prop, action, rig, ip))


def canaan_state(omv=None, ip="127.0.0.1"):
    return ('{"mdv":[2],"mmv":[2,"rig7"],"odv":["3600","%s","900","880"],%s'
            '"devices":[{"mdv":[2,[[1,100500000000.0]]],"odv":["77"],"mmv":[2]}],"method":"miner.state"}'
            % (ip, "" if omv is None else '"omv":%s,' % omv))


def messages_of(service, severity):
    return [m for s, m in service.messages() if s == severity]


def stop(service):
    service.signal(signal.SIGTERM)
    assert service.wait() == 0


def wait_texts(server, count, connection=0, timeout=10.0):
    """The texts of connection `connection` once it has `count` of them."""
    records = server.wait_until(
        lambda records: len(records) > connection and len(records[connection]["messages"]) >= count, timeout)
    assert records is not None, f"connection {connection} did not get {count} texts: {server.connections()}"
    return texts(records[connection])


def locate_and_restart_login(text):
    """The rig's login in `text`, checked to offer locate (property 100) and
    restart (action 1), as every plugin with both commands does."""
    login = json.loads(text)
    assert login["method"] == "login"
    assert login["optional_mutable_properties"][0]["prop_id"] == 100
    assert login["actions"][0]["action_id"] == 1
    return login
