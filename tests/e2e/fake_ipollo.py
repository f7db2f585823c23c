"""Drives the fake_ipollo_miner program: an iPollo BXV whose command port and
web interface share one port, with its LuCI login on port 80, answering from
the replies under tests/fixtures/ipollo/ and recording every request."""

import json
import os

from fake_program import FakeProgram

# The exact texts of the command port, in poll order; uptime and LED read the
# same status.
INFO = '{"command":"ascset", "parameter":"0,info,null"}'
SUMMARY = '{"command": "summary"}'
POOLS = '{"command":"pools"}'
TEMPERATURES = '{"command": "ascset", "parameter": "0,gettsensor,0x04"}'
FAN_SPEEDS = '{"command": "ascset", "parameter": "0,getfanspeed,0x04"}'
STATUS = '{"command": "ascset", "parameter": "0,status,null"}'
POLL_COMMANDS = [INFO, SUMMARY, POOLS, TEMPERATURES, FAN_SPEEDS, STATUS, STATUS]
LED_ON = '{"command": "ascset", "parameter": "0,setled,0x000101f4"}'
LED_OFF = '{"command": "ascset", "parameter": "0,setled,0x00000000"}'


def ubus_body(session, call):
    """The JSON-RPC text of a ubus call ("uci" or "reboot") with a session id."""
    if call == "uci":
        return '[{"jsonrpc":"2.0","method":"call","params":["%s","uci","get",{"config":"cgminer"}]}]' % session
    return '[{"jsonrpc":"2.0","method":"call","params":["%s","system","reboot",{}]}]' % session


class FakeIpollo(FakeProgram):
    def __init__(self, bin_dir, address="127.0.0.1", port=4028, login_port=80,
                 username="admin", password="pw", commands=()):
        self.address = address
        super().__init__(os.path.join(bin_dir, "fake_ipollo_miner"), "--commands", commands,
                         ["--address", address, "--port", str(port),
                          "--login-port", "none" if login_port is None else str(login_port),
                          "--username", username, "--password", password])

    def set(self, name, reply=None, refusals=0, silent=False):
        command = {"name": name, "refusals": refusals, "silent": silent}
        if reply is not None:
            command["reply"] = reply
        self._control("set " + json.dumps(command))

    def set_credentials(self, username, password):
        self._control("credentials " + json.dumps({"username": username, "password": password}))

    def expire_sessions(self):
        self._control("expire")

    def exchanges(self):
        """Every request of the closed connections, in the order they arrived,
        each with the local port and the connection (numbered in the order
        they closed) it came in on."""
        out = []
        for connection, record in enumerate(self.records()):
            for exchange in record["exchanges"]:
                out.append(dict(exchange, local_port=record["local_port"], connection=connection))
        return sorted(out, key=lambda exchange: exchange["sequence"])

    def wait_for_exchanges(self, predicate, timeout=10.0):
        found = self.wait_for(lambda _: predicate(self.exchanges()), timeout)
        return None if found is None else self.exchanges()
