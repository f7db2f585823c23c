"""Drives the fake_tcp_miner program: a miner's JSON-over-TCP port that
answers from a table and records every connection."""

import json
import os
import signal
import subprocess
import tempfile
import time


class FakeTcpMiner:
    def __init__(self, bin_dir, address="127.0.0.1", port=0, entries=(), netns_exec=None):
        self.address = address
        self._dir = tempfile.TemporaryDirectory(prefix="fake-miner-")
        self.record_path = os.path.join(self._dir.name, "record.jsonl")
        replies = os.path.join(self._dir.name, "replies.json")
        with open(replies, "w", encoding="utf-8") as f:
            json.dump(list(entries), f)
        argv = [os.path.join(bin_dir, "fake_tcp_miner"), "--address", address, "--port", str(port),
                "--replies", replies, "--record", self.record_path]
        if netns_exec:
            argv = list(netns_exec) + argv
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.strip().isdigit():
            self.stop()
            raise RuntimeError(f"fake_tcp_miner did not start: {line!r}")
        self.port = int(line)

    def _control(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline().strip()
        if answer != "ok":
            raise RuntimeError(f"fake_tcp_miner: {line!r} -> {answer!r}")

    def set(self, request, reply="", mode="reply_then_close", delay_ms=0, then=()):
        self._control("set " + json.dumps({"request": request, "reply": reply, "mode": mode,
                                           "delay_ms": delay_ms, "then": list(then)}))

    def records(self):
        """One dict per closed connection, in the order they closed."""
        try:
            with open(self.record_path, encoding="utf-8") as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def requests(self):
        return [r["received"] for r in self.records()]

    def wait_for(self, predicate, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            records = self.records()
            if predicate(records):
                return records
            time.sleep(0.05)
        return None

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self._dir.cleanup()
