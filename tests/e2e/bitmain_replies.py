"""The replies of a healthy Bitmain Antminer at 127.0.0.2: its JSON command
port and the pages of its web interface."""

import fixture_files

ADDRESS = "127.0.0.2"
VERSION = '{"command":"version"}'
STATS = '{"command":"stats"}'
POOLS = '{"command":"pools"}'
BLINK_STATUS = "/cgi-bin/get_blink_status.cgi"


def bitmain_entries(build):
    """The canned replies of its command port (tests/fixtures/bitmain/)."""
    return [{"request": request, "reply": fixture_files.text("bitmain", name, build)}
            for request, name in ((VERSION, "version"), (STATS, "stats"), (POOLS, "pools"))]


PAGES = [
    {"target": BLINK_STATUS, "body": fixture_files.text("bitmain", "get_blink_status"),
     "content_type": "application/json"},
    {"target": "/cgi-bin/blink.cgi", "body": "ok"},
    {"target": "/cgi-bin/reboot.cgi", "body": "ok"},
]
