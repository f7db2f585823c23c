"""Framing of requests and responses, the listener's start failures and its
back-off at the descriptor limit, against the real oremind."""

import os
import socket
import subprocess
import time

from conftest import HOST, PORT, connect, get, read_response, read_until_closed, wait_listening


def test_pipelined_requests_are_answered_in_order(service):
    service()
    with connect() as s:
        s.sendall(b"GET /v1/status HTTP/1.1\r\nHost: 10.77.0.1\r\n\r\nGET /favicon.ico HTTP/1.1\r\nHost: 10.77.0.1\r\n\r\n")
        first, rest = read_response(s)
        second, rest = read_response(s, rest)
        assert first.headers["content-type"] == "application/json"
        assert second.headers["content-type"] == "image/vnd.microsoft.icon"
        # Still open: a third request on the same connection.
        s.sendall(b"GET /v1/status HTTP/1.1\r\nHost: 10.77.0.1\r\n\r\n")
        third, _ = read_response(s, rest)
        assert third.body == first.body


def test_connection_close_and_http_1_0(service):
    service()
    with connect() as s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: 10.77.0.1\r\nConnection: close\r\n\r\n")
        res, rest = read_response(s)
        assert res.headers["connection"] == "close"
        assert rest + read_until_closed(s) == b""

    with connect() as s:
        s.sendall(b"GET / HTTP/1.0\r\n\r\n")
        res, rest = read_response(s)
        assert res.status_line == "HTTP/1.0 200 OK"
        assert "connection" not in res.headers
        assert rest + read_until_closed(s) == b""

    with connect() as s:
        s.sendall(b"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
        res, rest = read_response(s)
        assert res.headers["connection"] == "keep-alive"
        s.sendall(b"GET /favicon.ico HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
        res, _ = read_response(s, rest)
        assert res.status == 200


def test_oversized_requests_get_no_response(service):
    service()
    for request in (b"GET / HTTP/1.1\r\nHost: 10.77.0.1\r\nX-Long: " + b"a" * 9000 + b"\r\n\r\n",
                    b"POST /v1/set_miners HTTP/1.1\r\nHost: 10.77.0.1\r\nContent-Length: 1048577\r\n\r\n"):
        with connect() as s:
            try:
                s.sendall(request)
            except (BrokenPipeError, ConnectionResetError):
                pass
            assert read_until_closed(s) == b""
    assert get("/v1/status").status == 200


def test_listen_address_that_is_no_ip_address_fails_the_start(run_oremind, tmp_path):
    cfg = tmp_path / "c.json"
    cfg.write_text("{}")
    code, _, err = run_oremind("-c", str(cfg), "--www-interface", "localhost", timeout=30)
    lines = err.decode().splitlines()
    assert code == 1
    assert any("[error] Exception received: " in line for line in lines), lines
    assert any("Oremind start failed, reason: State not recoverable" in line for line in lines), lines


def test_port_in_use_fails_the_start(run_oremind, tmp_path):
    cfg = tmp_path / "c.json"
    cfg.write_text("{}")
    with socket.socket() as taken:
        # Address reuse only steps over the connections of earlier tests in
        # TIME_WAIT; a listening socket still keeps the port taken.
        taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        taken.bind((HOST, PORT))
        taken.listen()
        code, _, err = run_oremind("-c", str(cfg), timeout=30)
    lines = err.decode().splitlines()
    assert code == 1
    exception = [line for line in lines if "Exception received: " in line]
    assert exception and "Address already in use" in exception[0], lines
    assert any("Oremind start failed, reason: State not recoverable" in line for line in lines), lines


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat", encoding="ascii") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime, fields 14 and 15 of the whole line.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_accept_backs_off_at_the_descriptor_limit(service):
    svc = service()
    pid = svc.proc.pid
    open_now = len(os.listdir(f"/proc/{pid}/fd"))
    limit = open_now + 4
    subprocess.run(["prlimit", "--pid", str(pid), f"--nofile={limit}:{limit}"], check=True)

    # More clients than descriptors left: the rest wait in the backlog and
    # every accept fails with EMFILE.
    clients = []
    try:
        for _ in range(32):
            clients.append(socket.create_connection((HOST, PORT), timeout=5))
        # A service that retried at once would burn a core; one that backs
        # off uses almost none. The window is long and the bound loose so
        # that a busy machine (other work of the service's own start-up,
        # slow scheduling) cannot fail it, while a busy loop still would.
        time.sleep(1.0)
        window = 5.0
        before = cpu_seconds(pid)
        time.sleep(window)
        used = cpu_seconds(pid) - before
        assert used < 0.1 * window, f"{used:.2f} s of CPU in {window:.0f} s at the descriptor limit"
    finally:
        for c in clients:
            c.close()

    # Serving again once the clients are gone.
    deadline = time.monotonic() + 10
    while True:
        try:
            res = get("/v1/status")
            assert res.status == 200
            break
        except OSError:
            assert time.monotonic() < deadline, "not serving again after the clients closed"
            time.sleep(0.2)
    assert svc.proc.poll() is None
    assert not any("Exception received" in line for line in svc.lines)
