"""What the fake programs (fake_tcp_miner, fake_http_server) have in common:
they print their port, take control lines on standard input, append one JSON
line per closed connection to a record file, and end on SIGTERM."""

import json
import os
import signal
import subprocess
import tempfile
import time


class FakeProgram:
    def __init__(self, name, table_option, table, arguments, netns_exec=None):
        self.name = name
        self._dir = tempfile.TemporaryDirectory(prefix=name + "-")
        self.record_path = os.path.join(self._dir.name, "record.jsonl")
        table_path = os.path.join(self._dir.name, "table.json")
        with open(table_path, "w", encoding="utf-8") as f:
            json.dump(list(table), f)
        argv = [name, *arguments, table_option, table_path, "--record", self.record_path]
        if netns_exec:
            argv = list(netns_exec) + argv
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.strip().isdigit():
            self.stop()
            raise RuntimeError(f"{os.path.basename(name)} did not start: {line!r}")
        self.port = int(line)

    def _control(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline().strip()
        if answer != "ok":
            raise RuntimeError(f"{os.path.basename(self.name)}: {line!r} -> {answer!r}")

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
