"""Drives the fake_tcp_miner program: a miner's JSON-over-TCP port that
answers from a table and records every connection."""

import json
import os

from fake_program import FakeProgram


class FakeTcpMiner(FakeProgram):
    def __init__(self, bin_dir, address="127.0.0.1", port=0, entries=(), netns_exec=None):
        self.address = address
        super().__init__(os.path.join(bin_dir, "fake_tcp_miner"), "--replies", entries,
                         ["--address", address, "--port", str(port)], netns_exec)

    def set(self, request, reply="", mode="reply_then_close", delay_ms=0, then=()):
        self._control("set " + json.dumps({"request": request, "reply": reply, "mode": mode,
                                           "delay_ms": delay_ms, "then": list(then)}))

    def requests(self):
        return [r["received"] for r in self.records()]
