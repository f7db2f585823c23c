"""Drives tests/fakes/fake_brvm_server.py, the fake remote-management server,
over its control channel (one command line, one answer line)."""

import json
import os
import signal
import subprocess
import sys
import time

FAKES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "fakes")
SERVER = os.path.join(FAKES, "fake_brvm_server.py")
MAKE_PKI = os.path.join(FAKES, "make_test_pki.sh")


def make_pki(directory):
    subprocess.run(["/bin/sh", MAKE_PKI, str(directory)], check=True, timeout=120)


class FakeBrvmServer:
    def __init__(self, pki_dir, port, options=()):
        argv = [sys.executable, SERVER, "--pki", str(pki_dir), "--port", str(port), *options]
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        line = self.proc.stdout.readline().decode("ascii", "replace").strip()
        if not line.startswith("ready "):
            self.stop()
            raise RuntimeError(f"fake_brvm_server did not start: {line!r}")
        self.port = int(line.split()[1])

    def command(self, line):
        """One control line (str or bytes); returns what follows "ok"."""
        raw = line.encode("utf-8") if isinstance(line, str) else line
        self.proc.stdin.write(raw + b"\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline().decode("utf-8", "replace").rstrip("\n")
        if answer == "ok":
            return ""
        if answer.startswith("ok "):
            return answer[3:]
        raise RuntimeError(f"fake_brvm_server: {raw[:80]!r} -> {answer!r}")

    def text(self, payload):
        self.command("text " + payload)

    def connections(self):
        return json.loads(self.command("connections"))

    def open_count(self):
        return int(self.command("open"))

    def wait_until(self, predicate, timeout=10.0):
        """The connection records once predicate(records) holds, else None."""
        deadline = time.monotonic() + timeout
        while True:
            records = self.connections()
            if predicate(records):
                return records
            if time.monotonic() >= deadline:
                return None
            time.sleep(0.05)

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write(b"quit\n")
                self.proc.stdin.flush()
                self.proc.wait(timeout=5)
            except (OSError, subprocess.TimeoutExpired):
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait()


def message_bytes(message):
    return bytes.fromhex(message["hex"])


def texts(connection):
    """The texts a connection's client sent, in order, as str."""
    return [message_bytes(m).decode("utf-8") for m in connection["messages"]]
