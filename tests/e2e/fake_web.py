"""Drives the fake_http_server program: a miner's web interface with HTTP
Digest that serves pages from a table and records every connection."""

import json
import os
import signal
import subprocess
import tempfile
import time


class FakeWeb:
    def __init__(self, bin_dir, address="127.0.0.1", port=0, pages=(), username="root",
                 password="root", mode="digest"):
        self.address = address
        self._dir = tempfile.TemporaryDirectory(prefix="fake-web-")
        self.record_path = os.path.join(self._dir.name, "record.jsonl")
        pages_path = os.path.join(self._dir.name, "pages.json")
        with open(pages_path, "w", encoding="utf-8") as f:
            json.dump(list(pages), f)
        argv = [os.path.join(bin_dir, "fake_http_server"), "--address", address, "--port", str(port),
                "--username", username, "--password", password, "--mode", mode,
                "--pages", pages_path, "--record", self.record_path]
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.strip().isdigit():
            self.stop()
            raise RuntimeError(f"fake_http_server did not start: {line!r}")
        self.port = int(line)

    def _control(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline().strip()
        if answer != "ok":
            raise RuntimeError(f"fake_http_server: {line!r} -> {answer!r}")

    def set_mode(self, mode):
        self._control("mode " + mode)

    def set_page(self, target, body, content_type="text/plain"):
        self._control("page " + json.dumps({"target": target, "body": body, "content_type": content_type}))

    def records(self):
        """One dict per closed connection, in the order they closed."""
        try:
            with open(self.record_path, encoding="utf-8") as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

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
