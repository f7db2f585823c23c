"""Command line of oremind: help, version, option errors, single instance."""

import signal

import pytest

HELP_OPTIONS = [
    "-c [ --configuration ] arg",
    "-d [ --working-directory ] arg",
    "-b [ --verbosity ] arg (=info)",
    "-l [ --log-file ] arg",
    "--www-interface arg (=0.0.0.0)",
    "--www-port arg (=8080)",
    "-s [ --service ]",
    "-v [ --version ]",
    "-h [ --help ]",
]


def test_without_options_the_configuration_is_asked_for(run_oremind):
    code, out, err = run_oremind()
    assert (code, out, err) == (1, b"Missing mandatory parameter -c [ --configuration ]\n", b"")


def test_version_line_has_one_trailing_blank(run_oremind):
    assert run_oremind("-v") == (0, b"oremind 1.0.0 (production) \n", b"")


@pytest.mark.parametrize("args", [["-h"], ["-h", "-v"], ["--help", "-c", "x"]])
def test_help_lists_the_options_in_order(run_oremind, args):
    code, out, err = run_oremind(*args)
    assert code == 0 and err == b""
    text = out.decode()
    assert text.startswith("Oremind options:\n")
    positions = [text.index(option) for option in HELP_OPTIONS]
    assert positions == sorted(positions)
    assert "Configuration [mandatory]" in text
    assert "Verbosity level <optional> [info, fatal, \n" in text  # Boost's own 80-column wrap


@pytest.mark.parametrize("args, message", [
    (["--www-port", "70000", "-c", "x"], b"the argument ('70000') for option '--www-port' is invalid"),
    (["--www-port", "-1", "-c", "x"], b"the argument ('-1') for option '--www-port' is invalid"),
    (["--bogus"], b"unrecognised option '--bogus'"),
    (["-c", "a", "-c", "b"], b"option '--configuration' cannot be specified more than once"),
    (["-c"], b"the required argument for option '--configuration' is missing"),
])
def test_option_errors_print_the_library_text_without_line_end(run_oremind, args, message):
    assert run_oremind(*args) == (1, message, b"")


def test_missing_working_directory_fails_before_any_log_line(run_oremind, tmp_path):
    code, out, err = run_oremind("-c", str(tmp_path / "cfg.json"), "-d", str(tmp_path / "missing"))
    assert code == 1
    assert out.startswith(b"filesystem error: ") and not out.endswith(b"\n")
    assert err == b""
    assert not (tmp_path / "cfg.json").exists()


def test_a_second_instance_is_refused(start_service, run_oremind, tmp_path):
    service = start_service("-c", str(tmp_path / "cfg.json"), "-b", "debug")
    service.wait_for_line("Oremind starting ...")
    assert run_oremind("-h") == (1, b"Oremind is already running!\n", b"")
    service.signal(signal.SIGTERM)
    assert service.wait() == 0


def test_service_mode_needs_the_service_manager(run_oremind, tmp_path):
    code, out, err = run_oremind("--service", "-c", str(tmp_path / "cfg.json"), unset=["NOTIFY_SOCKET"])
    assert (code, out, err) == (1, b"", b"")
