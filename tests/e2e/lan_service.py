"""Waiting for oremind in the scanner namespace of the test LAN, where it
listens on its default address and port and is reached at 10.77.0.1:8080."""

import socket
import time

HOST = "10.77.0.1"
PORT = 8080


def wait_listening(service, timeout=15.0, address=(HOST, PORT)):
    """Returns once the service accepts connections at `address`; fails with
    its log lines when it ends or does not listen in time."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if service.proc.poll() is not None:
            service.wait()
            raise AssertionError("oremind ended:\n" + service.stdout.decode("utf-8", "replace") +
                                 "\n".join(service.lines))
        try:
            with socket.create_connection(address, timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise AssertionError(f"oremind does not listen on {address}:\n" + "\n".join(service.lines))
