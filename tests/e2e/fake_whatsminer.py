"""Drives the fake_whatsminer program: a Whatsminer's JSON command port with
its enciphered envelope and token exchange, answering from the canned replies
of tests/fixtures/microbt and recording every connection with the command it
deciphered and the reply it gave."""

import json
import os

from fake_program import FakeProgram

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "microbt")


def fixture(name, pool_domain=None):
    """The text of a canned reply (e.g. "pools"), the pool domain filled in."""
    with open(os.path.join(FIXTURES, name + ".json"), encoding="utf-8") as f:
        text = f.read().rstrip("\r\n")
    return text.replace("<POOL>", pool_domain) if pool_domain else text


class FakeWhatsminer(FakeProgram):
    def __init__(self, bin_dir, address="127.0.0.4", port=0, replies=(), netns_exec=None, **options):
        """options: password, salt, time, newsalt, token_lifetime, pool_domain."""
        self.address = address
        arguments = ["--address", address, "--port", str(port)]
        for name, value in options.items():
            arguments += ["--" + name.replace("_", "-"), str(value)]
        super().__init__(os.path.join(bin_dir, "fake_whatsminer"), "--replies", replies, arguments, netns_exec)

    def expire(self):
        self._control("expire")

    def rotate_salt(self):
        self._control("rotate_salt")

    def mode(self, name):
        """normal, plain or refuse."""
        self._control("mode " + name)

    def reply(self, cmd, reply="", raw=False, mode="reply_then_close", delay_ms=0):
        self._control("reply " + json.dumps({"cmd": cmd, "reply": reply, "raw": raw, "mode": mode,
                                             "delay_ms": delay_ms}))

    def erase(self, cmd):
        self._control("erase " + cmd)

    def commands(self):
        """The deciphered command (or clear request) of every closed connection."""
        return [r["command"] for r in self.records()]
