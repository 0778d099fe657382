#!/usr/bin/python3
"""Local file server for the downloader's tests and demo.

Serves the files of one folder over HTTP/1.1 (keep-alive) or HTTPS, with HEAD, single byte
ranges ("Range: bytes=a-b", "a-"), validators (a strong ETag and Last-Modified on every file
answer) with If-Range, redirects and switches that make it misbehave the way real servers do.
It listens on loopback; with --port 0 the system picks the port, which is written to
--port-file once the server accepts connections.

Paths:
  /<name>                      the file <root>/<name>
  /redirect/<n>/<name>         302 to /redirect/<n-1>/<name>, and /redirect/0/<name> to /<name>
  /_control?key=value&...      sets switches (values are integers unless noted), answers JSON
  /_control?reset=1            clears every switch and the statistics
  /_stats                      JSON: {"requests": [...], "arrived": {method: n},
                               "connections": n, "body_bytes": n}; each request has method,
                               path, status, range, start, body_bytes (counted as sent), life
                               (its "X-Life" header), conn (the connection's number) and time.
                               A request enters "requests" once answered (a HEAD) or once its
                               body starts (a GET); "arrived" counts requests as they come in.

Switches (all off by default):
  fail_get=n        the next n GET requests of a file answer 500 (a short error page)
  fail_head=n       the next n HEAD requests answer 500
  page_get=n        the next n GET requests of a file answer "200 text/html" with an error
                    page of page_size bytes (default 404) and no validators, whatever the
                    Range, as some front ends do
  page_size=b       size of that page
  head_status=c     HEAD answers status c (e.g. 404, 350) with the file's headers
  head_delay=s      HEAD requests wait s seconds (or until the switch is cleared) first
  reset_after=b     GET responses are cut after b body bytes by a connection reset (RST)
  reset_count=n     ... for the next n responses only (default: all while reset_after is set)
  truncate_after=b  GET responses send the full Content-Length but close after b bytes
  truncate_count=n  ... for the next n responses only
  ignore_range=1    ranges are ignored: 200 with the whole file
  stall_after=b     GET responses stop sending after b bytes and hold the connection
  stall_seconds=s   ... for s seconds (default 3600), then close it
  stall_count=n     ... for the next n responses only
  no_length=1       no Content-Length; the body ends with the connection
  accept_ranges=t   value of the Accept-Ranges header (text; default "bytes", "-" omits it)
  content_md5=t     sends "Content-MD5: t" (text)
  rate=bps          send rate of each connection in bytes per second: a connection's body
                    bytes, over all its requests, never run ahead of rate x the time since
                    its first byte was due (each piece is sent only once it is earned); the
                    switch is read before each piece, so a change reaches answers under way
  validators=t      which validators file answers carry (text): "both" (default), "etag",
                    "last_modified" or "none"; If-Range is judged against the same ones
  ignore_if_range=1 If-Range is not heeded: a range is served whatever version it names
  shift_range=n     206 answers carry the asked range moved n bytes further (Content-Range
                    and body alike, held inside the file)
  shift_count=n     ... for the next n such answers only
  head_size_delta=n HEAD answers announce the file's size plus n as Content-Length
  change_after=n    once n GET answers of a file have begun, the file is rewritten in place
                    with other bytes of the same size and its modification time moves 5 s on
                    (new validators), as if it were replaced on the server during a download
  line_end=t        how the status and header lines of every answer end (text): "crlf"
                    (default) or "lf", a bare LF as some servers send and HTTP readers accept
"""

import argparse
import email.utils
import json
import os
import socket
import ssl
import struct
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CHUNK = 256 * 1024


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.switches = {}
        self.requests = []
        self.arrived = {}
        self.body_bytes = 0
        self.gets_begun = {}

    def get(self, key, default=None):
        with self.lock:
            return self.switches.get(key, default)

    def take(self, key):
        """Decrements a counted switch; True when it was still positive."""
        with self.lock:
            n = self.switches.get(key, 0)
            if isinstance(n, int) and n > 0:
                self.switches[key] = n - 1
                return True
            return False

    def take_optional_count(self, count_key):
        """For a fault limited by `count_key`: True while the count allows (no count: always)."""
        with self.lock:
            if count_key not in self.switches:
                return True
            n = self.switches[count_key]
            if n > 0:
                self.switches[count_key] = n - 1
                return True
            return False


STATE = State()
ROOT = "."
TEXT_SWITCHES = {"accept_ranges", "content_md5", "validators", "line_end"}
CONNECTIONS = [0]  # connections accepted since the last reset, under STATE.lock


def validators_of(full):
    """(ETag, Last-Modified) of a file as served now; either may be None by the switch."""
    st = os.stat(full)
    which = STATE.get("validators", "both")
    etag = '"%x-%x-%x"' % (st.st_ino, st.st_mtime_ns, st.st_size)
    modified = email.utils.formatdate(st.st_mtime, usegmt=True)
    return (etag if which in ("both", "etag") else None,
            modified if which in ("both", "last_modified") else None)


def rewrite_with_other_bytes(full):
    """Replaces the file's bytes in place (same size) and moves its time on."""
    st = os.stat(full)
    with open(full, "r+b") as f:
        left = st.st_size
        while left > 0:
            n = min(left, 1 << 20)
            f.write(os.urandom(n))
            left -= n
    os.utime(full, ns=(st.st_atime_ns, st.st_mtime_ns + 5 * 10**9))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FileServer/1.0"

    def log_message(self, fmt, *args):
        pass

    def setup(self):
        super().setup()
        with STATE.lock:
            CONNECTIONS[0] += 1
            self.conn_id = CONNECTIONS[0]
        # When this connection's next body byte is due under the rate switch (None: no
        # byte was sent yet).
        self.rate_due = None

    def parse_request(self):
        ok = super().parse_request()
        if ok and not self.path.startswith("/_"):
            with STATE.lock:
                STATE.arrived[self.command] = STATE.arrived.get(self.command, 0) + 1
        return ok

    def record(self, status, range_header, sent, start=None):
        """Adds this request to the statistics, before the end of its headers goes out: a
        client that has its answer always finds it here. The entry is returned so that a body
        being sent can update its count as it goes."""
        entry = {
            "method": self.command, "path": self.path, "status": status,
            "range": range_header or "", "start": start, "body_bytes": sent,
            "life": self.headers.get("X-Life", ""), "conn": getattr(self, "conn_id", 0),
            "time": time.time(),
        }
        with STATE.lock:
            STATE.requests.append(entry)
        return entry

    def count_body(self, entry, n):
        with STATE.lock:
            STATE.body_bytes += n
            entry["body_bytes"] += n

    def end_headers(self):
        if STATE.get("line_end") != "lf":
            return super().end_headers()
        # The status line and every header line were buffered with CR LF; they go out with
        # a bare LF, and so does the empty line that ends them.
        self._headers_buffer = [line[:-2] + b"\n" if line.endswith(b"\r\n") else line
                                for line in self._headers_buffer]
        self._headers_buffer.append(b"\n")
        self.flush_headers()

    def send_json(self, obj):
        body = json.dumps(obj).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.handle_request(head=False)

    def do_HEAD(self):
        self.handle_request(head=True)

    def handle_request(self, head):
        parsed = urllib.parse.urlsplit(self.path)
        path = urllib.parse.unquote(parsed.path)
        if path == "/_control":
            query = urllib.parse.parse_qs(parsed.query)
            with STATE.lock:
                if "reset" in query:
                    STATE.switches = {}
                    STATE.requests = []
                    STATE.arrived = {}
                    STATE.body_bytes = 0
                    STATE.gets_begun = {}
                    CONNECTIONS[0] = 0
                for k, v in query.items():
                    if k == "reset":
                        continue
                    STATE.switches[k] = v[-1] if k in TEXT_SWITCHES else int(v[-1])
                current = dict(STATE.switches)
            return self.send_json(current)
        if path == "/_stats":
            with STATE.lock:
                stats = {"requests": list(STATE.requests), "arrived": dict(STATE.arrived),
                         "connections": CONNECTIONS[0], "body_bytes": STATE.body_bytes}
            return self.send_json(stats)
        if path.startswith("/redirect/"):
            parts = path.split("/", 3)
            if len(parts) == 4 and parts[2].isdigit():
                n = int(parts[2])
                target = "/" + parts[3] if n == 0 else "/redirect/%d/%s" % (n - 1, parts[3])
                self.send_response(302)
                self.send_header("Location", target)
                self.send_header("Content-Length", "0")
                self.record(302, self.headers.get("Range"), 0)
                self.end_headers()
                return
        name = path.lstrip("/")
        full = os.path.realpath(os.path.join(ROOT, name))
        if not full.startswith(os.path.realpath(ROOT) + os.sep) or not os.path.isfile(full):
            return self.send_error_page(404, head)
        if head and STATE.get("head_delay"):
            deadline = time.time() + STATE.get("head_delay")
            while time.time() < deadline and STATE.get("head_delay"):
                time.sleep(0.05)
        if head and STATE.take("fail_head"):
            return self.send_error_page(500, head)
        if not head and STATE.take("fail_get"):
            return self.send_error_page(500, head)
        if not head and STATE.take("page_get"):
            return self.send_html_page(STATE.get("page_size", 404))
        self.send_file(full, head)

    def send_error_page(self, code, head):
        body = ("error %d\n" % code).encode()
        self.send_response(code)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.record(code, self.headers.get("Range"), 0)
        self.end_headers()
        if not head:
            self.wfile.write(body)

    def send_html_page(self, size):
        head = b"<html><body>Not Found</body></html>"
        body = (head + b" " * max(0, size - len(head)))[:size]
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.record(200, self.headers.get("Range"), 0)
        self.end_headers()
        self.wfile.write(body)

    def parse_range(self, size, validators=(None, None)):
        """(first, last) of the asked range, or None for the whole file: no Range, ranges
        switched off, or an If-Range that names another version than `validators`."""
        header = self.headers.get("Range")
        if not header or STATE.get("ignore_range") or not header.startswith("bytes="):
            return None
        if_range = self.headers.get("If-Range")
        if if_range is not None and not STATE.get("ignore_if_range"):
            etag, modified = validators
            strong = etag is not None and not etag.startswith("W/")
            if not ((strong and if_range == etag) or (modified is not None and if_range == modified)):
                return None
        wanted = header[6:].split(",")[0].strip()
        first, _, last = wanted.partition("-")
        try:
            if first == "":
                n = int(last)
                return (max(0, size - n), size - 1)
            start = int(first)
            end = int(last) if last else size - 1
        except ValueError:
            return None
        return (start, min(end, size - 1))

    def send_file(self, full, head):
        if not head:
            with STATE.lock:
                begun = STATE.gets_begun.get(full, 0)
                STATE.gets_begun[full] = begun + 1
                change = STATE.switches.get("change_after")
            if change is not None and begun == change:
                rewrite_with_other_bytes(full)
        size = os.path.getsize(full)
        etag, modified = validators_of(full)
        rng = self.parse_range(size, (etag, modified))
        status = 200
        start, end = 0, size - 1
        if rng is not None:
            start, end = rng
            if start >= size or start > end:
                self.send_response(416)
                self.send_header("Content-Range", "bytes */%d" % size)
                self.send_header("Content-Length", "0")
                self.record(416, self.headers.get("Range"), 0)
                self.end_headers()
                return
            status = 206
            shift = STATE.get("shift_range")
            if shift and STATE.take_optional_count("shift_count"):
                shift = max(-start, min(shift, size - 1 - end))
                start, end = start + shift, end + shift
        length = end - start + 1 if size > 0 else 0
        if head:
            status = STATE.get("head_status", 200)
            length += STATE.get("head_size_delta", 0)
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        no_length = STATE.get("no_length")
        if not no_length:
            self.send_header("Content-Length", str(length))
        else:
            self.send_header("Connection", "close")
            self.close_connection = True
        accept = STATE.get("accept_ranges", "bytes")
        if accept != "-":
            self.send_header("Accept-Ranges", accept)
        if etag is not None:
            self.send_header("ETag", etag)
        if modified is not None:
            self.send_header("Last-Modified", modified)
        md5 = STATE.get("content_md5")
        if md5:
            self.send_header("Content-MD5", md5)
        if status == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end, size))
        if head:
            self.record(status, self.headers.get("Range"), 0)
            self.end_headers()
            return
        entry = self.record(status, self.headers.get("Range"), 0, start)
        self.end_headers()

        limit = length
        mode = None
        if STATE.get("reset_after") is not None and STATE.take_optional_count("reset_count"):
            limit, mode = min(length, STATE.get("reset_after")), "reset"
        elif STATE.get("truncate_after") is not None and STATE.take_optional_count("truncate_count"):
            limit, mode = min(length, STATE.get("truncate_after")), "truncate"
        elif STATE.get("stall_after") is not None and STATE.take_optional_count("stall_count"):
            limit, mode = min(length, STATE.get("stall_after")), "stall"
        try:
            self.wfile.flush()
            self.copy(full, start, limit, entry)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            self.close_connection = True
        if mode == "reset":
            self.abort_connection()
        elif mode == "truncate":
            self.close_connection = True
        elif mode == "stall":
            deadline = time.time() + STATE.get("stall_seconds", 3600)
            while time.time() < deadline and STATE.get("stall_after") is not None:
                time.sleep(0.05)
            self.close_connection = True
        elif no_length:
            self.close_connection = True

    def send_rate(self):
        """Bytes per second this connection may send now (None: no limit)."""
        return STATE.get("rate")

    def copy(self, full, start, count, entry):
        """Sends `count` bytes of the file from `start`. Under a send rate, this connection's
        bytes are paced: a piece goes out only once the connection has earned it, counting
        from its first byte and across all of its requests, so no connection ever runs ahead
        of the rate (time a connection sits idle earns nothing). The rate is asked for before
        each piece."""
        sent = 0
        plain = not isinstance(self.connection, ssl.SSLSocket)
        with open(full, "rb") as f:
            while sent < count:
                n = min(CHUNK, count - sent)
                rate = self.send_rate()
                if rate:
                    n = min(n, max(1024, rate // 50))
                    now = time.monotonic()
                    due = now if self.rate_due is None or self.rate_due < now else self.rate_due
                    self.rate_due = due + n / rate
                    if self.rate_due > now:
                        time.sleep(self.rate_due - now)
                if plain:
                    done = os.sendfile(self.connection.fileno(), f.fileno(), start + sent, n)
                    if done <= 0:
                        break
                else:
                    f.seek(start + sent)
                    data = f.read(n)
                    if not data:
                        break
                    self.connection.sendall(data)
                    done = len(data)
                sent += done
                self.count_body(entry, done)
        return sent

    def abort_connection(self):
        try:
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.connection.close()
        except OSError:
            pass
        self.close_connection = True


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128

    def handle_error(self, request, client_address):
        # Clients that drop or reset connections are part of the tests, not server faults.
        exc = sys.exc_info()[1]
        if isinstance(exc, (ConnectionError, ssl.SSLError, TimeoutError)):
            return
        super().handle_error(request, client_address)


def main():
    global ROOT
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--root", required=True)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--port-file")
    ap.add_argument("--cert", help="PEM certificate chain; serves HTTPS")
    ap.add_argument("--key", help="PEM private key of --cert")
    args = ap.parse_args()
    ROOT = os.path.abspath(args.root)
    server = Server((args.host, args.port), Handler)
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    port = server.server_address[1]
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(str(port))
        os.rename(tmp, args.port_file)
    print(port, flush=True)
    try:
        server.serve_forever(poll_interval=0.1)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
