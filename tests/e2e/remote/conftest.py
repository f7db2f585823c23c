"""Fixtures of the remote-link tests: the test PKI, the fake remote server on
the built-in port, fake Canaan miners, and oremind trusting the test CA."""

import json

import pytest

from brvm_server import FakeBrvmServer, make_pki
from remote_helpers import canaan_entries


@pytest.fixture(scope="session")
def pki(tmp_path_factory):
    directory = tmp_path_factory.mktemp("pki")
    make_pki(directory)
    return directory


@pytest.fixture
def brvm_server(pki, build):
    """Starts the fake remote server on the built-in port; ends it after the test."""
    started = []

    def start(*options):
        server = FakeBrvmServer(pki, build["brvmws_port"], options)
        started.append(server)
        return server

    yield start
    for server in started:
        server.stop()


@pytest.fixture
def oremind(start_service, pki, tmp_path):
    """Starts oremind with the given miners [(ip, port)] of one plugin, trusting the test CA."""

    def start(miners, plugin="canaan_avalon", username="", password=""):
        cfg = tmp_path / "cfg.json"
        cfg.write_text(json.dumps({"miners": [
            {"plugin": plugin, "ip": ip, "port": port, "username": username, "password": password}
            for ip, port in miners]}))
        service = start_service("-c", str(cfg), "-b", "debug", "--www-interface", "127.0.0.1",
                                "--www-port", "18080", env={"SSL_CERT_FILE": str(pki / "ca.pem")})
        if service.wait_for(lambda lines: any("Oremind starting" in line for line in lines)) is None:
            service.end()
            service.wait()
            pytest.fail(f"oremind did not start: {service.stdout!r} {service.lines!r}")
        return service

    return start


@pytest.fixture
def rig(brvm_server, fake_miner, oremind, build):
    """One Avalon logged in over one connection: (service, server, miner)."""

    def start(*server_options):
        server = brvm_server(*server_options)
        miner = fake_miner("127.0.0.1", 4028, canaan_entries(build))
        service = oremind([("127.0.0.1", 4028)])
        return service, server, miner

    return start
