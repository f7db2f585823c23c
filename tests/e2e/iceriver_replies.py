"""The user panel of a healthy IceRiver KAS (tests/fixtures/iceriver/), as the
fake web interface serves it: credentials admin/pw, Digest realm "kas"."""

import fixture_files

PANEL = "/user/userpanel"
USERNAME = "admin"
PASSWORD = "pw"


def panel_pages(build, body=None):
    """The panel's one page; body replaces the canned status reply."""
    if body is None:
        body = fixture_files.text("iceriver", "userpanel", build)
    return [{"target": PANEL, "body": body, "content_type": "application/json"}]


def start_panel(fake_web, build, body=None, **options):
    """A fake panel on loopback (or where options say) with the Digest challenge
    the black-box checks expect."""
    web = fake_web(panel_pages(build, body), username=USERNAME, password=PASSWORD, **options)
    web.set_challenge("kas", "n0nce")
    return web
