"""Running oremind: configuration file, console and file logs, signals, the
service manager's notify protocol."""

import json
import os
import re
import signal
import socket
import stat
import time

import pytest

from conftest import LINE
from notify_socket import NotifySocket


def wait_started(service, port=8080, timeout=15.0):
    """Returns once the web page answers: it accepts only once the start has
    finished (the configuration read, the miners loaded)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=deadline - time.monotonic()) as s:
                s.sendall(b"GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % port)
                if s.recv(16).startswith(b"HTTP/1.1 "):
                    return
        except OSError:
            pass
        time.sleep(0.05)
    raise AssertionError("the service did not finish its start:\n" + "\n".join(service.lines))


def expected_empty_file(build):
    return '{\n    "brvmws": "%s:%d",\n    "miners": []\n}' % (build["brvmws_host"], build["brvmws_port"])


def test_first_start_creates_the_configuration_and_logs_in_the_service_layout(start_service, tmp_path, build):
    cfg = tmp_path / "a" / "b" / "cfg.json"
    service = start_service("-c", str(cfg), "-b", "debug", "--www-port", "0")
    service.wait_for_line("Created default configuration file")
    service.signal(signal.SIGINT)
    assert service.wait() == 0

    assert cfg.read_text() == expected_empty_file(build)
    assert stat.S_IMODE(cfg.stat().st_mode) == 0o600
    assert stat.S_IMODE((tmp_path / "a").stat().st_mode) == 0o700
    for line in service.lines:
        assert LINE.match(line), line
    assert ("info", "Oremind starting ...") in service.messages()


@pytest.mark.parametrize("sig, number", [(signal.SIGINT, 2), (signal.SIGTERM, 15)])
def test_a_signal_stops_the_service_cleanly(start_service, tmp_path, sig, number):
    service = start_service("-c", str(tmp_path / "cfg.json"), "-b", "debug")
    wait_started(service)
    started = time.monotonic()
    service.signal(sig)
    assert service.wait() == 0
    # The wait notices a stop within a second (the workers' unit test checks
    # that); this bound also covers the sanitizers' work at exit on a busy
    # machine, so here it only catches a stop that hangs.
    assert time.monotonic() - started < 5.0
    messages = service.messages()
    stop_at = messages.index(("info", f"Stop called with signal: {number}"))
    assert messages[stop_at + 1:] == [("debug", "Services stopped"), ("debug", "Workers stopped")]


def test_info_verbosity_hides_the_debug_lines(start_service, tmp_path):
    service = start_service("-c", str(tmp_path / "cfg.json"), "-b", "info")
    service.wait_for_line("Oremind starting ...")
    service.signal(signal.SIGTERM)
    assert service.wait() == 0
    assert [m for m in service.messages() if m[0] == "debug"] == []
    assert ("info", "Stop called with signal: 15") in service.messages()


def test_an_unknown_verbosity_falls_back_to_info_in_the_verbose_layout(start_service, tmp_path):
    service = start_service("-c", str(tmp_path / "cfg.json"), "-b", "Info")
    service.wait_for_line("Oremind starting ...")
    service.signal(signal.SIGTERM)
    assert service.wait() == 0
    first = service.lines[0]
    # Written before the sinks are set up: time, severity, file, function.
    assert re.match(r"^\[[^]]+\] \[info\] \[src/om_services\.cpp:\d+\] \[[^]]+\] "
                    r"Invalid verbosity level chosen, overriding with 'info'$", first), first
    assert not any(m[0] == "debug" for m in service.messages())


def thread_count(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/task"))
    except FileNotFoundError:
        return 0


def test_a_signal_during_start_up_is_not_lost(start_service, tmp_path):
    service = start_service("-c", str(tmp_path / "cfg.json"), "-b", "debug")
    # As soon as the worker pool exists, while configuration is under way.
    deadline = time.monotonic() + 10
    while thread_count(service.proc.pid) < 2 and time.monotonic() < deadline:
        pass
    service.signal(signal.SIGTERM)
    assert service.wait() == 0
    assert ("info", "Stop called with signal: 15") in service.messages()


def test_an_unparsable_file_fails_the_start_and_stays_unchanged(start_service, tmp_path):
    cfg = tmp_path / "cfg.json"
    cfg.write_text("{")
    service = start_service("-c", str(cfg), "-b", "debug")
    assert service.wait() == 1
    messages = service.messages()
    assert ("error", f"Failed to parse configuration file {cfg}") in messages
    assert ("error", "Oremind start failed, reason: Configuration error") in messages
    assert ("info", "Stop called with signal: 0") in messages
    assert cfg.read_text() == "{"


MINER = '{"plugin": "canaan_avalon", "ip": "10.0.0.21", "port": 4028, "password": "pw"}'


@pytest.mark.parametrize("content, why", [
    ("[%s]" % MINER, "the root is an array, not an object"),
    ('{"miners": %s}' % MINER, 'member "miners" is an object, not an array'),
    ('{"Miners": [%s]}' % MINER, 'member "Miners" is neither "brvmws" nor "miners"'),
])
def test_a_file_of_another_shape_fails_the_start_and_stays_unchanged(start_service, tmp_path, content,
                                                                     why):
    cfg = tmp_path / "cfg.json"
    cfg.write_text(content)
    service = start_service("-c", str(cfg), "-b", "debug")
    assert service.wait() == 1
    messages = service.messages()
    assert ("error", f"Refused configuration file {cfg}: {why}") in messages
    assert ("error", "Oremind start failed, reason: Configuration error") in messages
    assert cfg.read_text() == content


def test_a_folder_at_the_configuration_path_cannot_be_opened(start_service, tmp_path):
    cfg = tmp_path / "cfg.json"
    cfg.mkdir()
    service = start_service("-c", str(cfg), "-b", "debug")
    assert service.wait() == 1
    assert ("error", f"Failed to open configuration file {cfg}") in service.messages()


def test_copies_left_by_a_save_cut_short_are_removed_at_start(start_service, tmp_path):
    cfg = tmp_path / "cfg.json"
    cfg.write_text('{"miners": []}')
    leftover = tmp_path / ".cfg.json.oremind-tmp.Xy12Zw"
    leftover.write_text('{"miners": [{"password": "secret"}]}')
    # Other programs' files beside it: one cut short, one rsync is writing.
    kept = [".cfg.json.oremind-tmp.Xy12Z", ".cfg.json.Ab12Cd"]
    for name in kept:
        (tmp_path / name).write_text("kept")
    service = start_service("-c", str(cfg), "-b", "debug", "--www-port", "0")
    service.wait_for_line("Oremind starting ...")
    service.wait_for_line(f"Removed temporary configuration file {leftover}")
    service.signal(signal.SIGTERM)
    assert service.wait() == 0
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(kept + ["cfg.json"])


def test_the_file_is_rewritten_with_the_valid_miners_only(start_service, tmp_path, build):
    good = {"plugin": "canaan_avalon", "ip": "10.0.0.9", "port": 4028, "username": "root", "password": "pw"}
    elements = [
        dict(good, extra="s3cret-extra"),
        dict(good, ip="1.2.3"),
        dict(good, port=-1),
        dict(good, port="4028"),
        dict(good, port=4028.5),
        dict(good, port=65536),
        dict(good, port=70000),
        dict(good, password=1234),
        {"plugin": "bitmain_series_s", "ip": "10.0.0.10", "port": 4028, "password": None},
        "root:s3cret@10.0.0.21:4028",
        dict(good, username={"user": "root", "pwd": "s3cret-user"}),
    ]
    cfg = tmp_path / "cfg.json"
    cfg.write_text(json.dumps({"brvmws": "elsewhere:1", "miners": elements}))
    service = start_service("-c", str(cfg), "-b", "debug", "--www-port", "0")
    service.wait_for_line("Oremind starting ...")
    service.wait_for(lambda lines: False, timeout=0.5)
    service.signal(signal.SIGTERM)
    assert service.wait() == 0

    messages = service.messages()
    assert ("error", 'Unknown member "extra" in miner entry of configuration file, not kept: '
                     '{"plugin":"canaan_avalon","ip":"10.0.0.9","port":4028,"username":"root",'
                     '"password":"***","extra":"***"}') in messages
    assert ("error", 'Invalid miner entry in configuration file: {"plugin":"canaan_avalon",'
                     '"ip":"10.0.0.9","port":4028,"username":"root","password":"***"}') in messages
    assert ("error", 'Invalid miner entry in configuration file: element 10 of "miners" is a string, '
                     'not an object') in messages
    assert ("error", 'Invalid miner entry in configuration file: {"plugin":"canaan_avalon",'
                     '"ip":"10.0.0.9","port":4028,"username":"***","password":"***"}') in messages
    assert not [line for line in service.lines if "s3cret" in line]

    written = json.loads(cfg.read_text())
    assert written["brvmws"] == f"{build['brvmws_host']}:{build['brvmws_port']}"
    expected = [good, {"plugin": "bitmain_series_s", "ip": "10.0.0.10", "port": 4028, "username": "",
                       "password": ""}]
    key = lambda m: json.dumps(m, sort_keys=True)
    assert sorted(map(key, written["miners"])) == sorted(map(key, expected))
    for miner in written["miners"]:
        assert list(miner) == ["plugin", "ip", "port", "username", "password"]


def test_the_log_file_is_appended_one_record_a_line(start_service, tmp_path):
    log = tmp_path / "log" / "o.log"
    log.parent.mkdir()
    log.write_text("earlier content\n")
    service = start_service("-c", str(tmp_path / "cfg.json"), "-b", "debug", "-l", str(log))
    service.wait_for_line("Oremind starting ...")
    service.signal(signal.SIGTERM)
    assert service.wait() == 0
    lines = log.read_text().splitlines()
    assert lines[0] == "earlier content"
    assert all(LINE.match(line) for line in lines[1:]), lines
    assert any(line.endswith("] [info] Oremind starting ...") for line in lines)


def test_a_log_file_that_cannot_be_made_does_not_stop_the_service(start_service, tmp_path):
    blocker = tmp_path / "regular"
    blocker.write_text("x")
    service = start_service("-c", str(tmp_path / "cfg.json"), "-b", "debug", "-l", str(blocker / "x.log"))
    service.wait_for_line("Oremind starting ...")
    service.signal(signal.SIGTERM)
    assert service.wait() == 0
    assert ("debug", "Workers stopped") in service.messages()


def test_a_miner_added_by_hand_is_read_within_the_check_period(start_service, tmp_path):
    cfg = tmp_path / "cfg.json"
    service = start_service("-c", str(cfg), "-b", "debug")
    # Written after the start's own rewrite of the file, or that would undo it.
    wait_started(service)
    content = json.loads(cfg.read_text())
    content["miners"].append({"plugin": "canaan_avalon", "ip": "10.0.0.9", "port": 4028})
    cfg.write_text(json.dumps(content))
    service.wait_for_line(f"Configuration file changed: {cfg}", timeout=7.0)
    service.signal(signal.SIGTERM)
    assert service.wait() == 0


def test_service_mode_reports_ready_and_stopping(start_service, tmp_path):
    notify = NotifySocket(tmp_path / "notify.sock")
    service = start_service("--service", "-c", str(tmp_path / "cfg.json"), "-b", "debug",
                            env={"NOTIFY_SOCKET": str(tmp_path / "notify.sock")})
    assert notify.wait_for("READY=1")
    service.wait_for_line("Oremind starting ...")
    service.signal(signal.SIGTERM)
    assert notify.wait_for("STOPPING=1")
    assert service.wait() == 0
    assert ("info", "Stop called with signal: 15") in service.messages()
