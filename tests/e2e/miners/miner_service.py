"""oremind started on a list of miners with its web API on 127.0.0.1:18080,
and the checks of the HTTP Digest exchange the plugins of web miners make."""

import json


def start_with_miners(start_service, tmp_path, miners, username="admin", password="pw"):
    """oremind polling miners [(plugin, ip, port)] with one set of credentials."""
    cfg = tmp_path / "cfg.json"
    cfg.write_text(json.dumps({"miners": [
        {"plugin": plugin, "ip": ip, "port": port, "username": username, "password": password}
        for plugin, ip, port in miners]}))
    return start_service("-c", str(cfg), "-b", "debug", "--www-interface", "127.0.0.1", "--www-port", "18080")


def split_request(raw):
    """(request line, header lines, body) of one raw request."""
    head, _, body = raw.partition("\r\n\r\n")
    lines = head.split("\r\n")
    return lines[0], lines[1:], body


def digest_fields(header_lines):
    """The fields of the Authorization header as a dict, and the other lines."""
    fields, others = None, []
    for line in header_lines:
        if line.startswith("Authorization: Digest "):
            fields = {}
            for part in line[len("Authorization: Digest "):].split(", "):
                name, _, value = part.partition("=")
                fields[name] = value.strip('"')
        else:
            others.append(line)
    return fields, others


def assert_digest_answer(first, second, expected_fields):
    """The second request of a connection is the first with an Authorization
    header of exactly these fields (in any order)."""
    line1, headers1, body1 = split_request(first)
    line2, headers2, body2 = split_request(second)
    fields, others = digest_fields(headers2)
    assert (line2, others, body2) == (line1, headers1, body1), second
    assert fields == expected_fields, second
