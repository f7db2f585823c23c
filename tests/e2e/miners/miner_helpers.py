"""What the miner suites share: oremind's error lines, its web API on port
18080, and its stop."""

import json
import signal
import time
import urllib.request


def errors_besides_the_remote_link(service):
    # The remote-management server is not part of these tests.
    return [m for s, m in service.messages() if s in ("error", "fatal") and not m.startswith("Failed to connect!")]


def web_api(path):
    with urllib.request.urlopen(f"http://127.0.0.1:18080{path}", timeout=10) as reply:
        return reply.status, json.loads(reply.read())


def miner_error(ip, expected, timeout=3.0):
    """The "error" that GET /v1/get_miners gives the miner at ip, once it is
    the expected one or the time is up (the device takes the poll's error
    just after the poll has logged it)."""
    deadline = time.monotonic() + timeout
    while True:
        status, document = web_api("/v1/get_miners")
        assert status == 200
        [miner] = [m for m in document["miners"] if m["ip"] == ip]
        if miner.get("error") == expected or time.monotonic() > deadline:
            return miner.get("error")
        time.sleep(0.1)


def stop(service):
    service.signal(signal.SIGTERM)
    assert service.wait() == 0
