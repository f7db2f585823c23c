"""The canned replies of tests/fixtures/<vendor>/, shared with the GoogleTests
and the C++ fakes: one file per command as the miner sends it, and the status
record the plugin must derive (status.json)."""

import json
import os

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "fixtures")


def text(vendor, name, build=None):
    """The file's text, "<POOL>" replaced by the build's pool domain (a file
    without it needs no build)."""
    with open(os.path.join(FIXTURES, vendor, name + ".json"), encoding="utf-8") as f:
        content = f.read().rstrip("\r\n")
    if "<POOL>" in content:
        content = content.replace("<POOL>", build["pool_domain"])
    return content


def load(vendor, name, build=None):
    """The file parsed; a test that needs a variant edits it and sends dump() of it."""
    return json.loads(text(vendor, name, build))


def dump(document):
    return json.dumps(document, separators=(",", ":"))
