"""Drives the fake_http_server program: a miner's web interface with HTTP
Digest that serves pages from a table and records every connection."""

import json
import os

from fake_program import FakeProgram


class FakeWeb(FakeProgram):
    def __init__(self, bin_dir, address="127.0.0.1", port=0, pages=(), username="root",
                 password="root", mode="digest", netns_exec=None):
        self.address = address
        super().__init__(os.path.join(bin_dir, "fake_http_server"), "--pages", pages,
                         ["--address", address, "--port", str(port), "--username", username,
                          "--password", password, "--mode", mode], netns_exec)

    def set_mode(self, mode):
        self._control("mode " + mode)

    def set_page(self, target, body, content_type="text/plain"):
        self._control("page " + json.dumps({"target": target, "body": body, "content_type": content_type}))

    def set_challenge(self, realm, nonce, header=""):
        """The realm and nonce of the Digest challenge; header, when given, is
        the whole WWW-Authenticate value sent in its place."""
        self._control("challenge " + json.dumps({"realm": realm, "nonce": nonce, "header": header}))
