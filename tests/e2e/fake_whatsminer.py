"""Drives the fake_whatsminer program: a Whatsminer's JSON command port with
its enciphered envelope and token exchange, answering from the canned replies
of tests/fixtures/microbt (fixture_files reads them in the tests) and
recording every connection with the command it deciphered and the reply it
gave."""

import json
import os

from fake_program import FakeProgram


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
