"""The built-in page in Debian's Chromium (tests/browser/page.test.mjs),
against the real oremind in the scanner namespace."""

import os
import pathlib
import subprocess

from conftest import BASE, CANAAN_VERSION, TWO_MINERS, VERSION_REQUEST

BROWSER_TESTS = pathlib.Path(__file__).resolve().parents[2] / "browser"


def test_page_in_chromium(service, fake_miner, in_host):
    assert (BROWSER_TESTS / "node_modules" / "playwright-core").is_dir(), \
        "run 'npm ci' in tests/browser first (ctest does it in browser_npm_ci)"
    fake_miner("10.77.0.2", 4028, [{"request": VERSION_REQUEST, "reply": CANAAN_VERSION}],
               netns_exec=in_host("h2"))
    svc = service(TWO_MINERS)
    shots = os.path.join(os.environ.get("OREMIND_ARTIFACTS", "test-artifacts"), "web")
    env = dict(os.environ, OREMIND_URL=BASE, OREMIND_CONFIG=str(svc.config_path),
               OREMIND_SCREENSHOTS=shots)
    proc = subprocess.run(["node", "--test-reporter=spec", "--test", "page.test.mjs"],
                          cwd=BROWSER_TESTS, env=env, capture_output=True, text=True, timeout=600)
    print(proc.stdout)
    print(proc.stderr)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert svc.proc.poll() is None
