#!/usr/bin/env python3
"""fake_brvm_server: a fake remote-management server, TLS WebSocket on loopback.

Written on the standard library alone (ssl, socket, hashlib, base64, struct,
select, threading) so that it answers pings, close frames and fragments only
as told and records what a client really sends.

    fake_brvm_server.py --pki DIR [--port N] [--tls MODE] [--cert NAME]
                        [--upgrade MODE] [--no-ipv6]

--pki DIR     the files of tests/fakes/make_test_pki.sh
--port N      the port on 127.0.0.1 and, when present, ::1 (default 0: any
              free port, the same on both)
--tls MODE    1.2 (default; TLS 1.2 only), 1.3 (TLS 1.3 only), any (1.2 or
              1.3), stall (accept TCP, never start TLS)
--cert NAME   default (localhost by the test CA), second_ca (localhost by a
              second CA), wrong_name (other.invalid by the test CA)
--upgrade M   normal (101), 403 (answer "403 Forbidden"), stall (read the
              request, never answer)

Control channel: standard input and output, one line each way. Once listening
the server prints "ready <port>". Every command line then gets exactly one
answer line: "ok", "ok <result>" or "error <reason>". End of input or "quit"
ends the server; so does SIGTERM.

Settings (apply to connections accepted afterwards; auto_pong and auto_close
to open ones at once):
    set tls 1.2|1.3|any|stall
    set cert default|second_ca|wrong_name
    set upgrade normal|403|stall
    set auto_pong on|off      answer pings with a pong of the same payload
    set auto_close on|off     answer a close frame with a close frame (the
                              same status code) and close the connection

Frames and actions, sent to the newest upgraded connection that is still open,
or to connection ID with the prefix "@ID " (e.g. "@2 drop"):
    text [PAYLOAD]            a text frame; the rest of the line after "text "
                              is the payload, as bytes ("text" alone: empty)
    text_hex HEX              a text frame with any bytes
    binary_hex HEX            a binary frame
    ping_hex HEX              a ping
    close [CODE [REASON]]     a close frame (no CODE: empty payload); the
                              connection is closed when the client answers
    raw_hex HEX               bytes as they are, inside TLS
    drop                      end TCP at once: no close frame, no TLS close
                              (works on any open connection, upgraded or not)
"ok" comes once the bytes have been handed to the socket.

Queries:
    connections               ok <JSON array of connection records>
    open                      ok <number of open TCP connections>
    clear                     forget the records of closed connections
    quit                      ok, then exit
A connection is recorded when it is accepted. "connections" and "open" first
accept every connection that TCP has completed and that still waits in the
listen queue: their answer holds every connection the client had opened by
then, also one it has closed again, however far the accepting thread lags.

A connection record (times: "…_wall" seconds since the epoch, "…_mono"
seconds on CLOCK_MONOTONIC, like Python's time.monotonic and C++'s
steady_clock):
    id, peer, family ("ipv4"/"ipv6"), open, opened_wall, opened_mono,
    closed_wall, closed_mono (null while open),
    sni (null when none was sent), tls_version, cipher, compression,
    tls_error (null when the handshake passed or was not tried),
    request_head (the raw request up to and with the empty line, null when
    none was read), request_line, headers ([[name, value], ...] in order),
    request_problems (reasons the head breaks RFC 6455; any makes a 400),
    response_status (101, 403, 400 or null), upgraded,
    messages ([{opcode: "text"|"binary", text (UTF-8 with replacement),
    hex, frames (how many frames it took), wall, mono}]),
    frames ([{opcode, fin, len}] for every frame received),
    pings, pongs, close_frames ([{hex, wall, mono}] received),
    sent_close (the server sent a close frame), frame_problems (mask bit
    missing, RSV bits set, bad fragment sequence, bad control frame),
    close_received (a close frame arrived before TCP ended),
    stalled_bytes (bytes read and ignored by a stalled TLS or upgrade step),
    end (how TCP ended: "eof", "reset", "error: …", "server_close",
    "server_drop", "tls_error", "upgrade_refused", null while open).
"""

import argparse
import base64
import errno
import hashlib
import json
import os
import select
import signal
import socket
import ssl
import struct
import sys
import threading
import time

WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
MAX_HEAD = 16 * 1024
OP_CONT, OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG = 0, 1, 2, 8, 9, 10
OPCODE_NAMES = {OP_CONT: "continuation", OP_TEXT: "text", OP_BINARY: "binary",
                OP_CLOSE: "close", OP_PING: "ping", OP_PONG: "pong"}
CERTS = {"default": "server", "second_ca": "server2", "wrong_name": "other"}
TLS_MODES = ("1.2", "1.3", "any", "stall")
UPGRADE_MODES = ("normal", "403", "stall")


def now():
    return time.time(), time.monotonic()


def ws_accept(key):
    digest = hashlib.sha1((key + WS_GUID).encode("ascii")).digest()
    return base64.b64encode(digest).decode("ascii")


def encode_frame(opcode, payload, fin=True):
    """A server frame: never masked."""
    head = bytes([(0x80 if fin else 0) | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([n])
    elif n < 65536:
        head += bytes([126]) + struct.pack("!H", n)
    else:
        head += bytes([127]) + struct.pack("!Q", n)
    return head + payload


class ConnectionEnded(Exception):
    pass


class Server:
    def __init__(self, args):
        self.pki = args.pki
        self.lock = threading.Lock()
        self.out_lock = threading.Lock()
        self.tls_mode = args.tls
        self.cert = args.cert
        self.upgrade_mode = args.upgrade
        self.auto_pong = True
        self.auto_close = True
        self.contexts = {}
        self.connections = []  # every Connection, in accept order
        self.next_id = 1
        self.listeners = []
        self.use_ipv6 = not args.no_ipv6
        self.port = self.listen(args.port)

    # --- listening -------------------------------------------------------

    def listen(self, port):
        for _ in range(50):
            v4 = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            v4.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            v4.bind(("127.0.0.1", port))
            chosen = v4.getsockname()[1]
            v6 = None
            if self.use_ipv6 and socket.has_ipv6:
                try:
                    v6 = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
                    v6.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                    v6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
                    v6.bind(("::1", chosen))
                except OSError as e:
                    v6.close()
                    v6 = None
                    if e.errno == errno.EADDRINUSE:
                        v4.close()
                        if port == 0:
                            continue  # that port is taken on ::1: try another
                        raise
                    # no ::1 here: IPv4 only
            v4.listen(64)
            self.listeners.append(v4)
            if v6 is not None:
                v6.listen(64)
                self.listeners.append(v6)
            for sock in self.listeners:
                # Both the accepting thread and a query take connections from
                # the queue: whoever comes second must find it empty, not wait.
                sock.setblocking(False)
                threading.Thread(target=self.accept_loop, args=(sock,), daemon=True).start()
            return chosen
        raise OSError("no port free on both 127.0.0.1 and ::1")

    def accept_loop(self, listener):
        while True:
            try:
                select.select([listener], [], [])
            except (OSError, ValueError):
                return
            with self.lock:
                taken = self.take_waiting(listener)
            self.serve_taken(taken)

    def take_waiting(self, listener):
        """Accepts and records every connection waiting on `listener`; the
        caller holds the lock, so no query sees a connection that has left
        the queue but has no record yet."""
        taken = []
        while True:
            try:
                sock, peer = listener.accept()
            except OSError:
                return taken  # the queue is empty (or fails now: the next try)
            conn = Connection(self, self.next_id, sock, peer, listener.family,
                              self.tls_mode, self.cert, self.upgrade_mode)
            self.next_id += 1
            self.connections.append(conn)
            taken.append(conn)

    def take_all_waiting(self):
        """Under the lock: what every listener has waiting (see take_waiting)."""
        return [conn for listener in self.listeners for conn in self.take_waiting(listener)]

    @staticmethod
    def serve_taken(taken):
        for conn in taken:
            threading.Thread(target=conn.run, daemon=True).start()

    def context(self, cert, tls_mode):
        key = (cert, tls_mode)
        with self.lock:
            ctx = self.contexts.get(key)
            if ctx is not None:
                return ctx
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        base = os.path.join(self.pki, CERTS[cert])
        ctx.load_cert_chain(base + ".pem", base + ".key")
        if tls_mode == "1.2":
            ctx.minimum_version = ssl.TLSVersion.TLSv1_2
            ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        elif tls_mode == "1.3":
            ctx.minimum_version = ssl.TLSVersion.TLSv1_3
            ctx.maximum_version = ssl.TLSVersion.TLSv1_3
        else:
            ctx.minimum_version = ssl.TLSVersion.TLSv1_2
            ctx.maximum_version = ssl.TLSVersion.TLSv1_3

        def on_sni(sslsock, server_name, _ctx):
            conn = getattr(sslsock, "fake_connection", None)
            if conn is not None:
                with self.lock:
                    conn.rec["sni"] = server_name
            return None

        ctx.sni_callback = on_sni
        with self.lock:
            self.contexts.setdefault(key, ctx)
            return self.contexts[key]

    # --- control channel --------------------------------------------------

    def reply(self, line):
        with self.out_lock:
            sys.stdout.write(line + "\n")
            sys.stdout.flush()

    def target(self, conn_id, upgraded_only=True):
        with self.lock:
            if conn_id is not None:
                for conn in self.connections:
                    if conn.id == conn_id:
                        return conn
                raise ValueError(f"no connection {conn_id}")
            for conn in reversed(self.connections):
                if conn.rec["open"] and (conn.rec["upgraded"] or not upgraded_only):
                    return conn
        raise ValueError("no open upgraded connection")

    def handle(self, raw):
        line = raw.rstrip(b"\r\n")
        conn_id = None
        if line.startswith(b"@"):
            head, _, line = line.partition(b" ")
            conn_id = int(head[1:])
        verb, _, rest = line.partition(b" ")
        verb = verb.decode("ascii", "replace")
        words = rest.decode("utf-8", "replace").split()

        if verb == "set":
            return self.set_option(words)
        if verb == "connections":
            with self.lock:
                taken = self.take_all_waiting()
                answer = "ok " + json.dumps([conn.rec for conn in self.connections],
                                            separators=(",", ":"))
            self.serve_taken(taken)
            return answer
        if verb == "open":
            with self.lock:
                taken = self.take_all_waiting()
                count = sum(1 for conn in self.connections if conn.rec["open"])
            self.serve_taken(taken)
            return f"ok {count}"
        if verb == "clear":
            with self.lock:
                self.connections = [c for c in self.connections if c.rec["open"]]
            return "ok"

        if verb == "text":
            action = ("frame", OP_TEXT, rest)
        elif verb in ("text_hex", "binary_hex", "ping_hex", "raw_hex"):
            data = bytes.fromhex(rest.decode("ascii"))
            opcode = {"text_hex": OP_TEXT, "binary_hex": OP_BINARY, "ping_hex": OP_PING}.get(verb)
            action = ("raw", None, data) if verb == "raw_hex" else ("frame", opcode, data)
        elif verb == "close":
            payload = b""
            if words:
                payload = struct.pack("!H", int(words[0]))
                if len(words) > 1:
                    payload += rest.decode("utf-8").split(" ", 1)[1].encode("utf-8")
            action = ("close", OP_CLOSE, payload)
        elif verb == "drop":
            action = ("drop", None, b"")
        else:
            return f"error unknown command {verb!r}"
        conn = self.target(conn_id, upgraded_only=(action[0] != "drop"))
        return conn.submit(action)

    def set_option(self, words):
        if len(words) != 2:
            return "error usage: set NAME VALUE"
        name, value = words
        if name == "tls" and value in TLS_MODES:
            self.tls_mode = value
        elif name == "cert" and value in CERTS:
            self.cert = value
        elif name == "upgrade" and value in UPGRADE_MODES:
            self.upgrade_mode = value
        elif name in ("auto_pong", "auto_close") and value in ("on", "off"):
            setattr(self, name, value == "on")
        else:
            return f"error bad setting {name} {value}"
        return "ok"

    def control_loop(self):
        for raw in sys.stdin.buffer:
            if raw.strip() == b"quit":
                self.reply("ok")
                break
            if not raw.strip():
                continue
            try:
                answer = self.handle(raw)
            except Exception as e:  # a bad command must not end the server
                answer = f"error {type(e).__name__}: {e}"
            self.reply(answer)
        for conn in list(self.connections):
            conn.abort()
        os._exit(0)


class Connection:
    def __init__(self, server, conn_id, sock, peer, family, tls_mode, cert, upgrade_mode):
        self.server = server
        self.id = conn_id
        self.raw = sock
        self.sock = sock
        self.tls_mode = tls_mode
        self.cert = cert
        self.upgrade_mode = upgrade_mode
        self.wake_r, self.wake_w = os.pipe()
        self.pipe_closed = False
        self.actions = []  # (action, event, result list), run on the connection's thread
        self.buffer = b""
        self.fragments = None  # (opcode, [payloads]) of a message in pieces
        wall, mono = now()
        self.rec = {
            "id": conn_id, "peer": f"{peer[0]}:{peer[1]}",
            "family": "ipv6" if family == socket.AF_INET6 else "ipv4",
            "open": True, "opened_wall": wall, "opened_mono": mono,
            "closed_wall": None, "closed_mono": None,
            "sni": None, "tls_version": None, "cipher": None, "compression": None, "tls_error": None,
            "request_head": None, "request_line": None, "headers": [], "request_problems": [],
            "response_status": None, "upgraded": False,
            "messages": [], "frames": [], "pings": [], "pongs": [], "close_frames": [],
            "sent_close": False, "frame_problems": [], "close_received": False, "end": None,
            "stalled_bytes": 0,
        }

    # --- helpers on the record ------------------------------------------

    def note(self, key, value):
        with self.server.lock:
            self.rec[key] = value

    def append(self, key, value):
        with self.server.lock:
            self.rec[key].append(value)

    def finish(self, how):
        with self.server.lock:
            if not self.rec["open"]:
                return
            wall, mono = now()
            self.rec["open"] = False
            self.rec["closed_wall"] = wall
            self.rec["closed_mono"] = mono
            self.rec["end"] = how
        try:
            self.sock.close()  # after wrapping, the TLS socket owns the descriptor
        except OSError:
            pass

    # --- actions from the control thread ---------------------------------

    def submit(self, action):
        done = threading.Event()
        result = []
        with self.server.lock:
            if not self.rec["open"] or self.pipe_closed:
                return f"error connection {self.id} is closed"
            self.actions.append((action, done, result))
            os.write(self.wake_w, b"x")
        if not done.wait(10):
            return "error timed out"
        return result[0] if result else "ok"

    def abort(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def take_actions(self):
        with self.server.lock:
            actions, self.actions = self.actions, []
        return actions

    def fail_actions(self, reason):
        for _, done, result in self.take_actions():
            result.append(f"error {reason}")
            done.set()

    def run_actions(self, upgraded):
        """Runs queued actions; raises ConnectionEnded after a drop."""
        for (kind, opcode, payload), done, result in self.take_actions():
            try:
                if kind == "drop":
                    self.drop()
                    result.append("ok")
                    raise ConnectionEnded()
                if not upgraded:
                    result.append("error connection not upgraded")
                elif kind == "raw":
                    self.send_all(payload)
                else:
                    if kind == "close":
                        self.note("sent_close", True)
                    self.send_all(encode_frame(opcode, payload))
            except ConnectionEnded:
                done.set()
                raise
            except (OSError, ssl.SSLError) as e:
                result.append(f"error {e}")
            done.set()

    def drop(self):
        # A plain TCP end: FIN, no close frame, no TLS close_notify.
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.finish("server_drop")

    # --- socket I/O -------------------------------------------------------

    def wait_readable(self, upgraded):
        """Waits for input while running actions; True when the socket has input."""
        while True:
            self.run_actions(upgraded)
            if isinstance(self.sock, ssl.SSLSocket) and self.sock.pending():
                return True
            readable, _, _ = select.select([self.sock, self.wake_r], [], [])
            if self.wake_r in readable:
                os.read(self.wake_r, 4096)
                continue
            return True

    def recv(self):
        """Bytes, b"" at the end, or None when no whole TLS record is in yet."""
        try:
            return self.sock.recv(65536)
        except (ssl.SSLWantReadError, BlockingIOError):
            return None
        except ssl.SSLWantWriteError:
            select.select([], [self.sock], [], 1)
            return None

    def send_all(self, data):
        view = memoryview(data)
        while view:
            try:
                sent = self.sock.send(view)
                view = view[sent:]
            except (ssl.SSLWantWriteError, BlockingIOError):
                select.select([], [self.sock], [], 1)
            except ssl.SSLWantReadError:
                select.select([self.sock], [], [], 1)

    def read_until_eof(self, upgraded=False):
        """Keeps the connection without answering until the peer ends it."""
        while True:
            self.wait_readable(upgraded)
            data = self.recv()
            if data is None:
                continue
            if not data:
                raise ConnectionEnded("eof")
            with self.server.lock:
                self.rec["stalled_bytes"] += len(data)

    # --- the connection's life -----------------------------------------

    def run(self):
        try:
            self.serve()
        except ConnectionEnded as e:
            self.finish(str(e.args[0]) if e.args else "server_drop")
        except ConnectionResetError:
            self.finish("reset")
        except (OSError, ssl.SSLError) as e:
            self.finish(f"error: {e}")
        finally:
            self.fail_actions("connection closed")
            with self.server.lock:
                self.pipe_closed = True
                os.close(self.wake_r)
                os.close(self.wake_w)

    def serve(self):
        self.raw.setblocking(False)
        if self.tls_mode == "stall":
            self.read_until_eof()
        ctx = self.server.context(self.cert, self.tls_mode)
        self.sock = ctx.wrap_socket(self.raw, server_side=True, do_handshake_on_connect=False)
        self.sock.fake_connection = self
        self.handshake()
        head = self.read_head()
        if head is None:
            raise ConnectionEnded("eof")
        if self.upgrade_mode == "stall":
            self.read_until_eof()
        if self.upgrade_mode == "403":
            self.note("response_status", 403)
            self.send_all(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            self.close_tls()
            raise ConnectionEnded("upgrade_refused")
        key = self.check_head(head)
        if key is None:
            self.note("response_status", 400)
            self.send_all(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            self.close_tls()
            raise ConnectionEnded("upgrade_refused")
        self.send_all(("HTTP/1.1 101 Switching Protocols\r\n"
                       "Upgrade: websocket\r\n"
                       "Connection: Upgrade\r\n"
                       f"Sec-WebSocket-Accept: {ws_accept(key)}\r\n\r\n").encode("ascii"))
        with self.server.lock:
            self.rec["response_status"] = 101
            self.rec["upgraded"] = True
        self.frame_loop()

    def handshake(self):
        deadline = time.monotonic() + 30
        while True:
            try:
                self.sock.do_handshake()
                break
            except ssl.SSLWantReadError:
                self.wait_io(self.sock, False, deadline)
            except ssl.SSLWantWriteError:
                self.wait_io(self.sock, True, deadline)
            except (ssl.SSLError, OSError) as e:
                self.note("tls_error", str(e))
                raise ConnectionEnded("tls_error")
        cipher = self.sock.cipher()
        with self.server.lock:
            self.rec["tls_version"] = self.sock.version()
            self.rec["cipher"] = cipher[0] if cipher else None
            self.rec["compression"] = self.sock.compression()

    def wait_io(self, sock, write, deadline):
        while True:
            self.run_actions(False)
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                self.note("tls_error", "handshake timed out")
                raise ConnectionEnded("tls_error")
            readable, writable, _ = select.select([] if write else [sock, self.wake_r],
                                                  [sock] if write else [], [], remaining)
            if self.wake_r in readable:
                os.read(self.wake_r, 4096)
                continue
            if readable or writable:
                return

    def read_head(self):
        while b"\r\n\r\n" not in self.buffer:
            if len(self.buffer) > MAX_HEAD:
                self.note("request_problems", ["request head too long"])
                return None
            self.wait_readable(False)
            data = self.recv()
            if data is None:
                continue
            if not data:
                return None
            self.buffer += data
        end = self.buffer.index(b"\r\n\r\n") + 4
        head, self.buffer = self.buffer[:end], self.buffer[end:]
        self.note("request_head", head.decode("latin-1"))
        return head

    def check_head(self, head):
        """Records the request line and fields; returns the key, or None when
        the request is not a valid WebSocket upgrade."""
        lines = head.decode("latin-1").split("\r\n")[:-2]
        request_line = lines[0] if lines else ""
        headers = []
        problems = []
        for line in lines[1:]:
            name, sep, value = line.partition(":")
            if not sep:
                problems.append(f"malformed field line {line!r}")
                continue
            headers.append([name.strip(), value.strip()])
        with self.server.lock:
            self.rec["request_line"] = request_line
            self.rec["headers"] = headers
        parts = request_line.split(" ")
        if len(parts) != 3 or parts[0] != "GET" or parts[2] != "HTTP/1.1":
            problems.append(f"bad request line {request_line!r}")

        def field(name):
            values = [v for n, v in headers if n.lower() == name]
            if len(values) > 1:
                problems.append(f"field {name} repeated")
            return values[0] if values else None

        if not field("host"):
            problems.append("no host")
        if (field("upgrade") or "").lower() != "websocket":
            problems.append("upgrade is not websocket")
        tokens = [t.strip().lower() for t in (field("connection") or "").split(",")]
        if "upgrade" not in tokens:
            problems.append("connection lacks upgrade")
        if field("sec-websocket-version") != "13":
            problems.append("version is not 13")
        key = field("sec-websocket-key")
        try:
            if key is None or len(base64.b64decode(key, validate=True)) != 16:
                problems.append("bad sec-websocket-key")
        except ValueError:
            problems.append("bad sec-websocket-key")
        self.note("request_problems", problems)
        return None if problems else key

    def close_tls(self):
        """Ends TLS politely (close_notify both ways, briefly), then TCP."""
        try:
            self.sock.settimeout(1)
            self.sock.unwrap()
        except (OSError, ssl.SSLError, ValueError):
            pass

    def frame_loop(self):
        while True:
            self.parse_frames()
            self.wait_readable(True)
            data = self.recv()
            if data is None:
                continue
            if not data:
                raise ConnectionEnded("eof")
            self.buffer += data

    def parse_frames(self):
        while True:
            buf = self.buffer
            if len(buf) < 2:
                return
            b0, b1 = buf[0], buf[1]
            fin, rsv, opcode = bool(b0 & 0x80), b0 & 0x70, b0 & 0x0F
            masked, length = bool(b1 & 0x80), b1 & 0x7F
            pos = 2
            if length == 126:
                if len(buf) < 4:
                    return
                length = struct.unpack("!H", buf[2:4])[0]
                pos = 4
            elif length == 127:
                if len(buf) < 10:
                    return
                length = struct.unpack("!Q", buf[2:10])[0]
                pos = 10
            if masked:
                if len(buf) < pos + 4:
                    return
                mask = buf[pos:pos + 4]
                pos += 4
            if len(buf) < pos + length:
                return
            payload = buf[pos:pos + length]
            self.buffer = buf[pos + length:]
            if masked:
                payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
            self.on_frame(fin, rsv, opcode, masked, payload)

    def on_frame(self, fin, rsv, opcode, masked, payload):
        self.append("frames", {"opcode": OPCODE_NAMES.get(opcode, str(opcode)), "fin": fin,
                               "len": len(payload)})
        if not masked:
            self.append("frame_problems", "unmasked frame")
        if rsv:
            self.append("frame_problems", f"RSV bits set ({rsv >> 4:#x})")
        wall, mono = now()
        if opcode >= 8:
            if not fin or len(payload) > 125:
                self.append("frame_problems", "fragmented or long control frame")
            entry = {"hex": payload.hex(), "wall": wall, "mono": mono}
            if opcode == OP_PING:
                self.append("pings", entry)
                if self.server.auto_pong:
                    self.send_all(encode_frame(OP_PONG, payload))
            elif opcode == OP_PONG:
                self.append("pongs", entry)
            elif opcode == OP_CLOSE:
                self.on_close_frame(entry, payload)
            else:
                self.append("frame_problems", f"unknown control opcode {opcode}")
            return
        if opcode == OP_CONT:
            if self.fragments is None:
                self.append("frame_problems", "continuation without a message")
                return
            self.fragments[1].append(payload)
        elif opcode in (OP_TEXT, OP_BINARY):
            if self.fragments is not None:
                self.append("frame_problems", "new message inside a fragmented one")
            self.fragments = (opcode, [payload])
        else:
            self.append("frame_problems", f"unknown data opcode {opcode}")
            return
        if fin:
            kind, parts = self.fragments
            self.fragments = None
            data = b"".join(parts)
            self.append("messages", {"opcode": OPCODE_NAMES[kind],
                                     "text": data.decode("utf-8", "replace"),
                                     "hex": data.hex(), "frames": len(parts),
                                     "wall": wall, "mono": mono})

    def on_close_frame(self, entry, payload):
        with self.server.lock:
            self.rec["close_frames"].append(entry)
            self.rec["close_received"] = True
            already_sent = self.rec["sent_close"]
        if already_sent:
            # The client answered our close: the server ends TCP.
            self.close_tls()
            raise ConnectionEnded("server_close")
        if not self.server.auto_close:
            return  # leave the client waiting for our answer
        self.note("sent_close", True)
        self.send_all(encode_frame(OP_CLOSE, payload[:2]))
        self.close_tls()
        raise ConnectionEnded("server_close")


def main():
    parser = argparse.ArgumentParser(description="Fake remote-management server (TLS WebSocket).")
    parser.add_argument("--pki", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--tls", choices=TLS_MODES, default="1.2")
    parser.add_argument("--cert", choices=sorted(CERTS), default="default")
    parser.add_argument("--upgrade", choices=UPGRADE_MODES, default="normal")
    parser.add_argument("--no-ipv6", action="store_true")
    args = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    server = Server(args)
    server.reply(f"ready {server.port}")
    server.control_loop()


if __name__ == "__main__":
    main()
