"""The REST interface of a healthy miner on the MARA firmware
(tests/fixtures/mara/), as the fake web interface serves it: credentials
admin/pw, Digest realm "mara"."""

import fixture_files

USERNAME = "admin"
PASSWORD = "pw"
# The pages of one poll, in the order the plugin asks for them.
POLL = ["brief", "overview", "hashboards", "pools", "fans", "locate_miner"]


def target(name):
    return "/vorkam/v1/" + name


def rest_pages(build, **bodies):
    """Every page; a keyword (overview='{}') replaces that page's canned reply."""
    pages = []
    for name in POLL:
        body = bodies.get(name)
        if body is None:
            body = fixture_files.text("mara", name, build)
        pages.append({"target": target(name), "body": body, "content_type": "application/json"})
    pages.append({"target": target("maintenance"), "body": bodies.get("maintenance", "ok")})
    return pages


def start_rest(fake_web, build, bodies=None, **options):
    """A fake REST interface on loopback (or where options say) with the
    Digest challenge the black-box checks expect."""
    web = fake_web(rest_pages(build, **(bodies or {})), username=USERNAME, password=PASSWORD, **options)
    web.set_challenge("mara", "abc123")
    return web
