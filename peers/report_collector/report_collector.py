#!/usr/bin/python3
"""Report collector: the implementer's report service, run on loopback by tests and the demo.

One request per TCP connection: a frame (2-byte big-endian total length, the encoded
common.SocketRequestPackage, CR LF). The header's "tol_key" is the request key text wrapped
with the service's RSA public key (PKCS#1 v1.5, base64); the body is the gzip stream of the
encoded common.RequestPackage, padded with n bytes of value n and AES-128-CBC encrypted with
key = IV = the key text. Every decoded event becomes one JSON line in the events file. The
answer is a framed common.SocketResponsePackage whose body (encrypted the same way) is the
reply envelope carrying, under the attribute "detail", a common.ResponsePackage.

Commands:
  serve   --private-key PEM --events FILE [--port 0] [--port-file FILE]
          [--behaviour B] [--control FILE] [--trickle-ms N] [--result N]
          Behaviours: normal, refuse (result -1), silent (close without answer),
          garbage, reset (RST after reading), trickle (answer a few bytes at a time),
          hang (answer, never close), endless (send bytes until the client goes away),
          bomb (a reply of about 1 MB whose body decompresses to 1,000 MiB).
          --control names a file whose content, read at every connection, overrides
          the behaviour: the behaviour's name, optionally followed by settings
          "delay_ms=N" (wait N ms before answering, a round trip) and "refuse_first=N"
          (refuse, with result -1, the first N requests from now on).
          --delay-ms N waits N ms before every answer; --refuse-first N refuses the
          first N requests.
  keygen  --out DIR   writes DIR/private.pem and DIR/settings.json (the installer's
          "/report" settings: public key, default key text and its wrapped form)
  encode  --key-text K --wrapped W   reads {"app_key","event_code","params",
          "event_time"} as JSON on stdin, prints {"package_hex","frame_hex"}
"""

import argparse
import base64
import json
import os
import socket
import struct
import sys
import threading
import time
import zlib

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tagged  # noqa: E402
from tagged import DecodeError, Reader  # noqa: E402

HEADER = [("sdk_platform", "2"), ("encr_type", "rsapost"), ("version", "v2"),
          ("cmd", "request_v2"), ("tol_key", None), ("vrp_version", "3.0"),
          ("TYPE_COMPRESS", "2")]
BEHAVIOURS = ("normal", "refuse", "silent", "garbage", "reset", "trickle", "hang", "endless", "bomb")


def text(b):
    return b.decode("utf-8", "backslashreplace")


# ---------------------------------------------------------------- protection

def aes_cbc(key, data, encrypt):
    c = Cipher(algorithms.AES(key), modes.CBC(key))
    op = c.encryptor() if encrypt else c.decryptor()
    return op.update(data) + op.finalize()


def protect(plain, key):
    comp = zlib.compressobj(-1, zlib.DEFLATED, 31, 8)
    z = comp.compress(plain) + comp.flush()
    n = 16 - len(z) % 16
    return aes_cbc(key, z + bytes([n]) * n, True)


def unprotect(body, key):
    """Returns (plain, padding_ok)."""
    if not body or len(body) % 16:
        raise DecodeError("body of %d bytes is not whole blocks" % len(body))
    dec = aes_cbc(key, body, False)
    d = zlib.decompressobj(31)
    plain = d.decompress(dec)
    if not d.eof:
        raise DecodeError("gzip stream incomplete")
    pad = d.unused_data
    ok = 1 <= len(pad) <= 16 and pad == bytes([len(pad)]) * len(pad)
    return plain, ok


def frame(payload):
    return struct.pack(">H", (len(payload) + 4) & 0xFFFF) + payload + b"\r\n"


# The gzip stream of 1,000 MiB of zero bytes, about 1 MB: one MiB deflated at the highest
# ratio and ended with a full flush, so that every MiB deflates to the same bytes, repeated.
BOMB_MIB = 1000
BOMB_CRC32 = 0x64E9D068  # of BOMB_MIB MiB of zero bytes
_bomb = None


def gzip_bomb():
    global _bomb
    if _bomb is None:
        c = zlib.compressobj(9, zlib.DEFLATED, -15, 9)
        mib = c.compress(bytes(1 << 20)) + c.flush(zlib.Z_FULL_FLUSH)
        _bomb = (b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff" + mib * BOMB_MIB + c.flush(zlib.Z_FINISH)
                 + struct.pack("<II", BOMB_CRC32, (BOMB_MIB << 20) & 0xFFFFFFFF))
    return _bomb


def encode_bomb_reply(key):
    """A reply whose body, decrypted, is the gzip bomb (padded like every body)."""
    z = gzip_bomb()
    n = 16 - len(z) % 16
    body = aes_cbc(key, z + bytes([n]) * n, True)
    return frame(tagged.int_field(0, 0) + tagged.map_field(1, []) + tagged.bytes_field(2, body))


# ---------------------------------------------------------------- records

def encode_event(event_code, params, event_time):
    def esc(v):
        v = v.encode("utf-8") if isinstance(v, str) else v
        v = v.split(b"\x00", 1)[0]
        for a, b in ((b"\r", b" "), (b"\n", b" "), (b"&", b"%26"), (b"+", b"%2B"),
                     (b"=", b"%3D"), (b"|", b"%7C")):
            v = v.replace(a, b)
        return v
    keys = sorted(params, key=lambda k: k.encode("utf-8"))
    return (tagged.str_field(0, b"") + tagged.str_field(1, b"") + tagged.str_field(2, b"")
            + tagged.str_field(3, event_code) + tagged.int_field(4, 0)
            + tagged.map_field(5, [(k, esc(params[k])) for k in keys])
            + tagged.bytes_field(6, b"") + tagged.int_field(7, event_time)
            + tagged.int_field(8, 1) + tagged.int_field(9, 1) + tagged.str_field(10, b""))


def encode_package(app_key, event_inner):
    return (tagged.int_field(0, 2) + tagged.str_field(1, app_key) + tagged.str_field(2, b"")
            + tagged.str_field(3, "1.1.2.3") + tagged.list_of_structs(4, [event_inner])
            + tagged.str_field(5, b"") + tagged.map_field(6, []) + tagged.str_field(7, b"")
            + tagged.str_field(8, b"") + tagged.str_field(9, b"") + tagged.str_field(10, "win"))


def encode_socket_request(wrapped, body):
    header = [(k, wrapped if v is None else v) for k, v in HEADER]
    return tagged.map_field(0, header) + tagged.bytes_field(1, body)


def decode_event(inner):
    r = Reader(inner)
    ev = {}
    ev["field0"] = text(r.string(0, False))
    ev["field1"] = text(r.string(1, False))
    ev["field2"] = text(r.string(2, False))
    ev["event_code"] = text(r.string(3))
    ev["field4"] = r.int(4, False)
    pairs = r.string_map(5, False)
    ev["param_order"] = [text(k) for k, _ in pairs]
    ev["params"] = {text(k): text(v) for k, v in pairs}
    ev["field6_len"] = len(r.byte_list(6, False))
    ev["event_time"] = r.int(7)
    ev["field8"] = r.int(8, False, 1)
    ev["field9"] = r.int(9, False, 1)
    ev["field10"] = text(r.string(10, False))
    return ev


def decode_package(plain):
    r = Reader(plain)
    pkg = {"version": r.int(0), "app_key": text(r.string(1)), "field2": text(r.string(2)),
           "sdk_version": text(r.string(3))}
    events = [decode_event(e) for e in r.struct_list(4)]
    pkg["field5"] = text(r.string(5, False))
    pkg["field6"] = [[text(k), text(v)] for k, v in r.string_map(6, False)]
    pkg["field7"] = text(r.string(7, False))
    pkg["field8"] = text(r.string(8, False))
    pkg["field9"] = text(r.string(9, False))
    pkg["platform"] = text(r.string(10, False))
    return pkg, events


def encode_reply(key, result):
    response = (tagged.int_field(0, result) + tagged.str_field(1, b"") + tagged.int_field(2, 0)
                + tagged.str_field(3, b""))
    detail = tagged.struct_field(0, response)
    attributes = tagged.map_field(0, [("detail", detail)], tagged.bytes_field)
    record = (tagged.int_field(1, 2) + tagged.int_field(2, 0) + tagged.int_field(3, 0)
              + tagged.int_field(4, 0) + tagged.str_field(5, b"") + tagged.str_field(6, b"")
              + tagged.bytes_field(7, attributes) + tagged.int_field(8, 0)
              + tagged.map_field(9, []) + tagged.map_field(10, []))
    envelope = struct.pack(">I", len(record)) + record
    outer = (tagged.int_field(0, 0) + tagged.map_field(1, [])
             + tagged.bytes_field(2, protect(envelope, key)))
    return frame(outer)


# ---------------------------------------------------------------- service

class Collector:
    def __init__(self, args):
        self.args = args
        with open(args.private_key, "rb") as f:
            self.private_key = serialization.load_pem_private_key(f.read(), password=None)
        self.lock = threading.Lock()
        self.attempts = {}
        self.stopping = threading.Event()
        self.control_text = None
        self.delay_ms = args.delay_ms
        self.refuse_left = args.refuse_first

    def behaviour(self):
        """The behaviour for one connection, with the control file's settings applied."""
        behaviour = self.args.behaviour
        if self.args.control:
            try:
                with open(self.args.control) as f:
                    words = f.read().split()
            except OSError:
                words = []
            if words and words[0] in BEHAVIOURS:
                behaviour = words[0]
            with self.lock:
                # Settings take effect when the file changes (a new refuse_first counts anew).
                if words != self.control_text:
                    self.control_text = words
                    self.delay_ms = self.args.delay_ms
                    for w in words[1:]:
                        key, _, value = w.partition("=")
                        if key == "delay_ms" and value.isdigit():
                            self.delay_ms = int(value)
                        elif key == "refuse_first" and value.isdigit():
                            self.refuse_left = int(value)
        with self.lock:
            if self.refuse_left > 0 and behaviour == "normal":
                self.refuse_left -= 1
                behaviour = "refuse"
        return behaviour

    def record(self, line):
        with self.lock:
            with open(self.args.events, "a", encoding="utf-8") as f:
                f.write(json.dumps(line, ensure_ascii=False, sort_keys=True) + "\n")
                f.flush()

    def read_request(self, conn):
        conn.settimeout(10)
        data = b""
        try:
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                data += chunk
                if len(data) >= 2 and len(data) >= struct.unpack(">H", data[:2])[0]:
                    break
        except (socket.timeout, OSError):
            pass
        return data

    def decode(self, data, behaviour):
        """Decodes one request; returns (key text or None, list of lines)."""
        if len(data) < 4:
            raise DecodeError("frame of %d bytes" % len(data))
        total = struct.unpack(">H", data[:2])[0]
        frame_ok = total == len(data) and data[-2:] == b"\r\n"
        r = Reader(data[2:total - 2] if frame_ok else data[2:-2])
        header_pairs = r.string_map(0)
        body = r.byte_list(1)
        header = {text(k): text(v) for k, v in header_pairs}
        wrapped = base64.b64decode(header.get("tol_key", ""), validate=True)
        key = self.private_key.decrypt(wrapped, padding.PKCS1v15())
        if len(key) != 16:
            raise DecodeError("request key of %d bytes" % len(key))
        plain, padding_ok = unprotect(body, key)
        pkg, events = decode_package(plain)
        lines = []
        for ev in events:
            ident = ev["params"].get("log_id") or json.dumps(
                [ev["event_code"], ev["event_time"],
                 sorted((k, v) for k, v in ev["params"].items() if k != "report_count")])
            with self.lock:
                self.attempts[ident] = self.attempts.get(ident, 0) + 1
                attempt = self.attempts[ident]
            line = dict(ev)
            line.update({
                "attempt": attempt, "behaviour": behaviour, "header": header,
                "header_order": [text(k) for k, _ in header_pairs], "key_text": text(key),
                "frame_ok": frame_ok, "frame_length": total, "padding_ok": padding_ok,
                "body_length": len(body), "package": pkg, "received_at": time.time(),
            })
            lines.append(line)
        return key, lines

    def handle(self, conn):
        with conn:
            behaviour = self.behaviour()
            data = self.read_request(conn)
            key = None
            try:
                key, lines = self.decode(data, behaviour)
                for line in lines:
                    self.record(line)
            except Exception as e:  # every undecodable request is recorded, never fatal
                self.record({"error": "%s: %s" % (type(e).__name__, e), "behaviour": behaviour,
                             "received": len(data), "received_at": time.time()})
            self.answer(conn, behaviour, key)

    def answer(self, conn, behaviour, key):
        if self.delay_ms > 0:
            time.sleep(self.delay_ms / 1000.0)
        try:
            if behaviour == "silent" or (key is None and behaviour in ("normal", "refuse",
                                                                       "trickle", "hang", "bomb")):
                return
            if behaviour == "reset":
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                return
            if behaviour == "garbage":
                conn.sendall(b"\x00\x10not a reply at all\xff\xfe\r\n")
                return
            if behaviour == "endless":
                chunk = b"\xAB" * 4096
                while not self.stopping.is_set():
                    conn.sendall(chunk)
                return
            if behaviour == "bomb":
                conn.sendall(encode_bomb_reply(key))
                return
            reply = encode_reply(key, -1 if behaviour == "refuse" else self.args.result)
            if behaviour == "trickle":
                step = max(1, self.args.trickle_bytes)
                for i in range(0, len(reply), step):
                    conn.sendall(reply[i:i + step])
                    time.sleep(self.args.trickle_ms / 1000.0)
                return
            conn.sendall(reply)
            if behaviour == "hang":
                self.stopping.wait(self.args.hang_seconds)
        except OSError:
            pass

    def serve(self):
        srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        srv.bind((self.args.bind, self.args.port))
        srv.listen(64)
        port = srv.getsockname()[1]
        if self.args.port_file:
            tmp = self.args.port_file + ".tmp"
            with open(tmp, "w") as f:
                f.write("%d\n" % port)
            os.replace(tmp, self.args.port_file)
        print("report collector listening on %s:%d" % (self.args.bind, port), flush=True)
        while True:
            conn, _ = srv.accept()
            threading.Thread(target=self.handle, args=(conn,), daemon=True).start()


# ---------------------------------------------------------------- commands

def cmd_keygen(args):
    os.makedirs(args.out, exist_ok=True)
    key = rsa.generate_private_key(public_exponent=65537, key_size=1024)
    pem = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                            serialization.NoEncryption())
    path = os.path.join(args.out, "private.pem")
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "wb") as f:
        f.write(pem)
    der = key.public_key().public_bytes(serialization.Encoding.DER,
                                        serialization.PublicFormat.SubjectPublicKeyInfo)
    public_pem = ("-----BEGIN PUBLIC KEY-----\n" + base64.b64encode(der).decode()
                  + "\n-----END PUBLIC KEY-----")
    key_text = os.urandom(8).hex().upper()
    wrapped = base64.b64encode(key.public_key().encrypt(key_text.encode(),
                                                        padding.PKCS1v15())).decode()
    settings = {"report": {"rsa_public_key_pem": public_pem, "default_key_text": key_text,
                           "default_wrapped_key": wrapped}}
    with open(os.path.join(args.out, "settings.json"), "w") as f:
        json.dump(settings, f, indent=2)
    return 0


def cmd_encode(args):
    req = json.load(sys.stdin)
    event = encode_event(req["event_code"], req.get("params", {}), int(req["event_time"]))
    package = encode_package(req.get("app_key", ""), event)
    body = protect(package, args.key_text.encode())
    payload = encode_socket_request(args.wrapped, body)
    json.dump({"package_hex": package.hex(), "frame_hex": frame(payload).hex()}, sys.stdout)
    return 0


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = p.add_subparsers(dest="cmd", required=True)
    s = sub.add_parser("serve")
    s.add_argument("--private-key", required=True)
    s.add_argument("--events", required=True)
    s.add_argument("--bind", default="127.0.0.1")
    s.add_argument("--port", type=int, default=0)
    s.add_argument("--port-file")
    s.add_argument("--behaviour", choices=BEHAVIOURS, default="normal")
    s.add_argument("--control")
    s.add_argument("--result", type=int, default=0)
    s.add_argument("--trickle-ms", type=int, default=20)
    s.add_argument("--trickle-bytes", type=int, default=8)
    s.add_argument("--hang-seconds", type=float, default=3600)
    s.add_argument("--delay-ms", type=int, default=0)
    s.add_argument("--refuse-first", type=int, default=0)
    k = sub.add_parser("keygen")
    k.add_argument("--out", required=True)
    e = sub.add_parser("encode")
    e.add_argument("--key-text", required=True)
    e.add_argument("--wrapped", required=True)
    args = p.parse_args()
    if args.cmd == "keygen":
        return cmd_keygen(args)
    if args.cmd == "encode":
        return cmd_encode(args)
    Collector(args).serve()
    return 0


if __name__ == "__main__":
    sys.exit(main())
