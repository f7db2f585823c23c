"""The service manager's end of the notify protocol, for tests that start
oremind --service with NOTIFY_SOCKET pointing at it."""

import socket
import time


class NotifySocket:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(str(path))
        self.sock.settimeout(0.2)
        self.received = []

    def wait_for(self, state, timeout=15.0):
        """True once a message holding the line `state` (READY=1, ...) came."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(state in message.split("\n") for message in self.received):
                return True
            try:
                self.received.append(self.sock.recv(4096).decode())
            except socket.timeout:
                pass
        return any(state in message.split("\n") for message in self.received)

    def close(self):
        self.sock.close()
