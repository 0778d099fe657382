#!/usr/bin/python3
"""Back-end service of the installer, run on loopback by tests, scripts and the demo.

HTTPS only, with a CA made for the run. It answers the installer's four back-end requests,
checks each request the way the installer builds it and records it as one JSON line, serves
component archives and a newer installer as files with byte ranges, accepts the diagnosis
upload and serves the feedback page. A control interface on the same port sets answers and
faults per endpoint. See README.md beside this file for the commands and the control calls.
"""

import argparse
import datetime
import hashlib
import ipaddress
import json
import os
import re
import socket
import ssl
import sys
import threading
import time
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "file_server"))
import file_server  # noqa: E402  (range-serving of files)

DEFAULT_HOSTS = ["api.backend.test", "api-test.backend.test"]

# Endpoint name -> (method, business id) for the JSON requests.
POST_ENDPOINTS = {
    "/pc_ovk/zezuv_get_downloader_policy": "policy",
    "/v3/zezuv_client_update": "client_update",
    "/pc_ovk_client/zezuv_get_app_detail": "app_detail",
    "/pc_ovk/zezuv_get_app_detail": "app_detail",
    "/pcovkopen/zezuv_recall": "recall",
}
BUSINESS_IDS = {"policy": "pc_ovk", "client_update": "pc_ovk", "app_detail": "pc_ovk", "recall": "ovkpcclient"}
ENDPOINTS = ("policy", "client_update", "app_detail", "recall", "upload", "feedback", "archives", "installer")
FILE_ENDPOINTS = ("archives", "installer")
# Faults also reach the other files of the files folder (the window's pictures).
FAULT_ENDPOINTS = ENDPOINTS + ("files", "*")
THROTTLED_SEND_BUFFER = 64 * 1024
FAULT_KINDS = ("status", "empty", "not_json", "wrong_shape", "raw", "stall", "close", "close_mid", "redirect",
               "endless")

ENV_INT = ("client_type", "oem_type", "cpu_core_number", "physical_memory", "is_auto_pre_download",
           "is_open_market", "vt_state", "hyperv_state", "is_support_hyperv")
ENV_UINT = ("max_disk_size", "ovk_install_time", "ovk_open_time")
ENV_TEXT = ("evix_version", "morvane_version", "architecture", "architecture_machine", "cpu_vendor",
            "cpu_model", "graphics_model", "graphics_vendor", "guid", "image_version", "locale",
            "login_openid", "login_type", "main_version", "media_channel", "sarvo", "region",
            "system_version")
GUID_RE = re.compile(r"^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$")

WRONG_SHAPES = {
    "policy": {"msg": "SUCCESS", "data": {"need_update": "yes"}},
    "client_update": {"code": 0, "data": {"version": 1, "components": "none"}},
    "app_detail": {"code": 0, "data": {"apps": []}},
    "recall": {"queue": {"items": "none"}},
}


# ---------------------------------------------------------------- certificates

def make_pki(out, names):
    """A CA and a server certificate for `names`, localhost and 127.0.0.1 (ca.pem, server.pem,
    server.key), and the same from an unrelated CA (other-ca.pem, other-server.pem,
    other-server.key) for tests that must see a foreign certificate refused."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    os.makedirs(out, exist_ok=True)
    now = datetime.datetime.utcnow() - datetime.timedelta(minutes=5)
    later = now + datetime.timedelta(days=7)

    def write_key(path, key):
        with open(path, "wb") as f:
            f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption()))
        os.chmod(path, 0o600)

    def write_cert(path, cert):
        with open(path, "wb") as f:
            f.write(cert.public_bytes(serialization.Encoding.PEM))

    def one(prefix, ca_name):
        ca_key = ec.generate_private_key(ec.SECP256R1())
        ca_subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, ca_name)])
        ca = (x509.CertificateBuilder().subject_name(ca_subject).issuer_name(ca_subject)
              .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
              .not_valid_before(now).not_valid_after(later)
              .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
              .add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False, False), critical=True)
              .add_extension(x509.SubjectKeyIdentifier.from_public_key(ca_key.public_key()), critical=False)
              .sign(ca_key, hashes.SHA256()))
        key = ec.generate_private_key(ec.SECP256R1())
        alt = [x509.DNSName(n) for n in list(names) + ["localhost"]] + [x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]
        cert = (x509.CertificateBuilder()
                .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, names[0] if names else "localhost")]))
                .issuer_name(ca_subject).public_key(key.public_key())
                .serial_number(x509.random_serial_number()).not_valid_before(now).not_valid_after(later)
                .add_extension(x509.SubjectAlternativeName(alt), critical=False)
                .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
                .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
                .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()), critical=False)
                .sign(ca_key, hashes.SHA256()))
        write_cert(os.path.join(out, prefix + "ca.pem"), ca)
        write_cert(os.path.join(out, prefix + "server.pem"), cert)
        write_key(os.path.join(out, prefix + "server.key"), key)

    one("", "Backend Test CA")
    one("other-", "Unrelated Test CA")


# ---------------------------------------------------------------- state

class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.faults = []          # guarded by lock: fault orders, first match wins
        self.throttles = {}       # guarded by lock: file endpoint -> bytes per second
        self.answers = {}         # guarded by lock: endpoint -> {"json": v} or {"raw": t, "status": n}
        self.records = []         # guarded by lock
        self.seq = 0
        self.generation = 0       # changes at every reset; stalls end on it
        self.record_file = None
        self.answers_dir = None
        self.archives_dir = None
        self.installer = None
        self.files_base = ""
        self.uploads_dir = None

    def take_fault(self, endpoint, transport):
        with self.lock:
            for fault in self.faults:
                if fault["endpoint"] not in (endpoint, "*"):
                    continue
                if fault.get("transport", "any") not in ("any", transport):
                    continue
                skip = fault.get("skip", 0)
                if skip > 0:
                    fault["skip"] = skip - 1
                    continue
                count = fault.get("count", -1)
                if count == 0:
                    continue
                if count > 0:
                    fault["count"] = count - 1
                fault["applied"] = fault.get("applied", 0) + 1
                return dict(fault)
        return None

    def add_record(self, entry):
        """Lists the request at once (a stalled one too); its status follows when answered."""
        with self.lock:
            self.seq += 1
            entry["seq"] = self.seq
            self.records.append(entry)

    def finish_record(self, entry, status):
        with self.lock:
            entry["status"] = status
            if self.record_file:
                with open(self.record_file, "a", encoding="utf-8") as f:
                    f.write(json.dumps(entry, ensure_ascii=False) + "\n")


STATE = State()


_MD5_CACHE = {}


def md5_of(path):
    """MD5 of a file, kept while the file's size and change time stay the same (the installer
    offered for self-update is large and asked for on every policy request)."""
    st = os.stat(path)
    key = (os.path.realpath(path), st.st_size, st.st_mtime_ns, st.st_ctime_ns, st.st_ino)
    cached = _MD5_CACHE.get(key)
    if cached is not None:
        return cached
    h = hashlib.md5()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    _MD5_CACHE[key] = h.hexdigest()
    return _MD5_CACHE[key]


def archive_components():
    """The component list made from the archives folder: components.json (name, type,
    version; optional url, md5, size) or every NAME.7z with type 0, each completed from its
    file."""
    folder = STATE.archives_dir
    if not folder or not os.path.isdir(folder):
        return []
    listing = os.path.join(folder, "components.json")
    if os.path.isfile(listing):
        with open(listing, encoding="utf-8") as f:
            comps = json.load(f)
        if isinstance(comps, dict):
            comps = comps.get("components", [])
    else:
        comps = [{"name": n[:-3], "type": 0, "version": "1.0.0.0"}
                 for n in sorted(os.listdir(folder)) if n.endswith(".7z")]
    out = []
    for c in comps:
        c = dict(c)
        path = os.path.join(folder, c["name"] + ".7z")
        if os.path.isfile(path):
            # Hashed only when the listing does not say: an archive of hundreds of MiB
            # would otherwise be read at every component-list request.
            if "size" not in c:
                c["size"] = os.path.getsize(path)
            if "md5" not in c:
                c["md5"] = md5_of(path)
        c.setdefault("size", 0)
        c.setdefault("md5", "")
        c.setdefault("url", "%s/archives/%s.7z" % (STATE.files_base, urllib.parse.quote(c["name"])))
        c.setdefault("version", "1.0.0.0")
        c.setdefault("type", 0)
        out.append(c)
    return out


def list_version():
    """The list's "version": components.json may be an object {"version", "components"}."""
    listing = os.path.join(STATE.archives_dir or "", "components.json")
    if STATE.archives_dir and os.path.isfile(listing):
        with open(listing, encoding="utf-8") as f:
            doc = json.load(f)
        if isinstance(doc, dict) and isinstance(doc.get("version"), str):
            return doc["version"]
    return "1.0.0.0"


def placeholders(extra=None):
    values = {"files": STATE.files_base}
    if STATE.installer and os.path.isfile(STATE.installer):
        values["installer_url"] = STATE.files_base + "/installer/" + os.path.basename(STATE.installer)
        values["installer_md5"] = md5_of(STATE.installer)
        values["installer_size"] = os.path.getsize(STATE.installer)
    if extra:
        values.update(extra)
    return values


def fill(value, values):
    """Replaces "{name}" in the strings of a JSON value; a string that is exactly one
    placeholder of a number becomes that number."""
    if isinstance(value, dict):
        return {k: fill(v, values) for k, v in value.items()}
    if isinstance(value, list):
        return [fill(v, values) for v in value]
    if isinstance(value, str):
        m = re.fullmatch(r"\{(\w+)\}", value)
        if m and m.group(1) in values and not isinstance(values[m.group(1)], str):
            return values[m.group(1)]
        return re.sub(r"\{(\w+)\}", lambda mm: str(values.get(mm.group(1), mm.group(0))), value)
    return value


def default_answer(endpoint, request_body):
    if endpoint == "policy":
        return {"msg": "SUCCESS", "data": {"need_update": 0, "policy_id": 1, "supply_id": 1,
                                           "download_url": "", "md5": ""}}
    if endpoint == "client_update":
        return {"code": 0, "data": {"version": list_version(), "exp_id": "exp-1", "components": archive_components()}}
    if endpoint == "app_detail":
        pkg = request_body.get("pkg_name", "") if isinstance(request_body, dict) else ""
        return {"code": 0, "data": {"apps": {pkg: {
            "pkg_name": pkg, "app_name": "App " + pkg, "icon": STATE.files_base + "/files/icon.png",
            "downloader_icon": STATE.files_base + "/files/downloader_icon.png", "game_type": 1,
            "developer": "Veltrix", "ext_info": json.dumps({"disk_space_required": 1073741824})}}}}
    if endpoint == "recall":
        content = json.dumps([{"kvx_number": 123456789,
                               "kvx_group_link": "http://kvx-group.backend.test/join?group_code=123456789"}])
        return {"queue": [{"items": [{"fieldS": {"content": content}}]}]}
    return {"code": 0, "msg": "ok"}


def answer_for(endpoint, request_body):
    """(status, body bytes, content type) of the answer: a control call's answer, else the
    answers folder's <endpoint>.json, else the built-in one."""
    with STATE.lock:
        override = STATE.answers.get(endpoint)
    extra = {}
    if isinstance(request_body, dict) and "pkg_name" in request_body:
        extra["pkg"] = request_body["pkg_name"]
    if override is None and STATE.answers_dir:
        path = os.path.join(STATE.answers_dir, endpoint + ".json")
        if os.path.isfile(path):
            with open(path, encoding="utf-8") as f:
                override = {"json": json.load(f)}
    ctype = "application/json"
    if override is None:
        value = default_answer(endpoint, request_body)
        return 200, json.dumps(fill(value, placeholders(extra)), ensure_ascii=False).encode(), ctype
    ctype = override.get("content_type", ctype)
    if "raw" in override:
        return override.get("status", 200), override["raw"], ctype
    return (override.get("status", 200),
            json.dumps(fill(override["json"], placeholders(extra)), ensure_ascii=False).encode(), ctype)


# ---------------------------------------------------------------- request checks

def check_env_info(env, problems):
    if not isinstance(env, dict):
        problems.append("env_info is not an object")
        return
    keys = set(ENV_INT) | set(ENV_UINT) | set(ENV_TEXT)
    if set(env) != keys:
        problems.append("env_info keys differ: missing %s, extra %s"
                        % (sorted(keys - set(env)), sorted(set(env) - keys)))
    for k in ENV_INT:
        if k in env and (not isinstance(env[k], int) or isinstance(env[k], bool) or not -2**31 <= env[k] < 2**31):
            problems.append("env_info.%s is not a 32-bit integer" % k)
    for k in ENV_UINT:
        if k in env and (not isinstance(env[k], int) or isinstance(env[k], bool) or not 0 <= env[k] < 2**64):
            problems.append("env_info.%s is not an unsigned integer" % k)
    for k in ENV_TEXT:
        if k in env and not isinstance(env[k], str):
            problems.append("env_info.%s is not a string" % k)
    if env.get("oem_type") != 0:
        problems.append("env_info.oem_type is not 0")
    if env.get("is_support_hyperv") != 1:
        problems.append("env_info.is_support_hyperv is not 1")
    if isinstance(env.get("region"), str) and env["region"] != env["region"].upper():
        problems.append("env_info.region is not upper case")


def expect_keys(body, keys, problems, where="body"):
    if set(body) != set(keys):
        problems.append("%s keys differ: missing %s, extra %s"
                        % (where, sorted(set(keys) - set(body)), sorted(set(body) - set(keys))))


def check_body(endpoint, body, problems):
    if not isinstance(body, dict):
        problems.append("body is not a JSON object")
        return
    if endpoint == "policy":
        expect_keys(body, ("enableNewPolicy", "env_info", "report_data", "version"), problems)
        if body.get("enableNewPolicy") is not True:
            problems.append("enableNewPolicy is not true")
        for k in ("report_data", "version"):
            if not isinstance(body.get(k), str):
                problems.append("%s is not a string" % k)
        check_env_info(body.get("env_info"), problems)
    elif endpoint == "client_update":
        expect_keys(body, ("env_info", "guid", "oem_type", "scene", "supply_channel"), problems)
        if not isinstance(body.get("guid"), str):
            problems.append("guid is not a string")
        if body.get("scene") != 2 or isinstance(body.get("scene"), bool):
            problems.append("scene is not 2")
        if body.get("oem_type") != 0 or isinstance(body.get("oem_type"), bool):
            problems.append("oem_type is not 0")
        sc = body.get("supply_channel")
        if not isinstance(sc, int) or isinstance(sc, bool) or not 0 <= sc < 2**32:
            problems.append("supply_channel is not an unsigned 32-bit integer")
        check_env_info(body.get("env_info"), problems)
    elif endpoint == "app_detail":
        expect_keys(body, ("env_info", "pkg_name"), problems)
        if not isinstance(body.get("pkg_name"), str):
            problems.append("pkg_name is not a string")
        check_env_info(body.get("env_info"), problems)
    elif endpoint == "recall":
        expect_keys(body, ("condition", "reqHead"), problems)
        cond, head = body.get("condition"), body.get("reqHead")
        if not isinstance(cond, dict) or set(cond) != {"bid", "listS"} or not isinstance(cond.get("bid"), str):
            problems.append("condition is not {bid, listS}")
        if not isinstance(head, dict):
            problems.append("reqHead is not an object")
            return
        expect_keys(head, ("cmd", "expSceneIds", "requestId", "userInfo"), problems, "reqHead")
        if not isinstance(head.get("cmd"), str):
            problems.append("reqHead.cmd is not a string")
        if head.get("expSceneIds") != "92403":
            problems.append('reqHead.expSceneIds is not the text "92403"')
        if not isinstance(head.get("requestId"), str) or not GUID_RE.match(head["requestId"]):
            problems.append("reqHead.requestId is not an upper-case GUID")
        ui = head.get("userInfo")
        if not isinstance(ui, dict) or set(ui) != {"guid"} or not isinstance(ui.get("guid"), str):
            problems.append("reqHead.userInfo is not {guid}")


def check_json_request(handler, endpoint, raw, transport, problems):
    """Checks method, headers and body of one of the four JSON requests; returns the body."""
    if handler.command != "POST":
        problems.append("method %s, not POST" % handler.command)
    bid = handler.headers.get("Ual-Access-Businessid")
    want = BUSINESS_IDS[endpoint]
    if bid != want:
        problems.append("Ual-Access-Businessid is %r, not %r" % (bid, want))
    ctype = handler.headers.get("Content-Type")
    want_type = "application/json" if endpoint == "recall" else None
    if transport == "winhttp":
        want_type = None
    if (ctype or None) != want_type:
        problems.append("Content-Type is %r, not %r" % (ctype, want_type))
    length = handler.headers.get("Content-Length")
    if length is None or length.strip() != str(len(raw)):
        problems.append("Content-Length is %r for %d body bytes" % (length, len(raw)))
    try:
        text = raw.decode("utf-8")
        body = json.loads(text)
    except (UnicodeDecodeError, ValueError):
        problems.append("body is not JSON")
        return raw.decode("utf-8", "backslashreplace")
    compact = json.dumps(body, separators=(",", ":"), sort_keys=True, ensure_ascii=False)
    if compact != text:
        problems.append("body is not compact JSON with keys in ascending order")
    check_body(endpoint, body, problems)
    if endpoint == "recall" and isinstance(body, dict) and isinstance(body.get("condition"), dict):
        if body["condition"].get("bid") != bid:
            problems.append("condition.bid differs from Ual-Access-Businessid")
    return body


def parse_multipart(ctype, raw):
    """{name: {"filename": f or None, "data": bytes}} of a multipart/form-data body."""
    m = re.search(r'boundary="?([^";]+)"?', ctype or "")
    if not m:
        return None
    boundary = b"--" + m.group(1).encode()
    parts = {}
    for chunk in raw.split(boundary)[1:]:
        if chunk.startswith(b"--"):
            break
        chunk = chunk[2:] if chunk.startswith(b"\r\n") else chunk
        head, _, data = chunk.partition(b"\r\n\r\n")
        if data.endswith(b"\r\n"):
            data = data[:-2]
        disp = ""
        for line in head.decode("utf-8", "replace").split("\r\n"):
            if line.lower().startswith("content-disposition:"):
                disp = line
        name = re.search(r'name="([^"]*)"', disp)
        filename = re.search(r'filename="([^"]*)"', disp)
        if name:
            parts[name.group(1)] = {"filename": filename.group(1) if filename else None, "data": data}
    return parts


# ---------------------------------------------------------------- handler

class Handler(file_server.Handler):
    protocol_version = "HTTP/1.1"
    server_version = "Backend/1.0"

    def send_response(self, code, message=None):
        self._status = code
        super().send_response(code, message)

    def send_rate(self):
        """A throttle of this request's endpoint, read before each piece of a file, so that
        setting or lifting it reaches transfers under way."""
        entry = getattr(self, "_entry", None)
        with STATE.lock:
            rate = STATE.throttles.get(entry["endpoint"]) if entry else None
        return rate or super().send_rate()

    def count_body(self, entry, n):
        super().count_body(entry, n)
        mine = getattr(self, "_entry", None)
        if mine is not None and "body_bytes" in mine:
            with STATE.lock:
                mine["body_bytes"] += n

    def transport(self):
        ua = self.headers.get("User-Agent")
        if ua == "morvane_install":
            return "winhttp"
        return "curl" if ua is None else "other"

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        length = self.headers.get("Content-Length")
        try:
            n = int(length) if length else 0
        except ValueError:
            n = 0
        return self.rfile.read(n) if n > 0 else b""

    def reply(self, status, body, ctype="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def do_POST(self):
        self.route()

    def do_GET(self):
        self.route()

    def do_HEAD(self):
        self.route()

    def route(self):
        self._status = None
        self._entry = None
        parsed = urllib.parse.urlsplit(self.path)
        path = urllib.parse.unquote(parsed.path)
        if path.startswith("/_control/"):
            return self.control(path[len("/_control/"):], parsed.query)
        raw = self.read_body() if self.command == "POST" else b""
        transport = self.transport()
        entry = {"time": time.time(), "method": self.command, "path": path, "query": parsed.query,
                 "host": self.headers.get("Host", ""), "transport": transport,
                 "user_agent": self.headers.get("User-Agent"), "headers": dict(self.headers.items()),
                 "problems": [], "fault": None, "status": None}
        if path in POST_ENDPOINTS:
            entry["endpoint"] = POST_ENDPOINTS[path]
            entry["test_path"] = path == "/pc_ovk/zezuv_get_app_detail"
            entry["body"] = check_json_request(self, entry["endpoint"], raw, transport, entry["problems"])
        elif path == "/upload/callback_log":
            entry["endpoint"] = "upload"
            entry["body"] = self.check_upload(raw, parsed.query, entry["problems"])
        elif path.startswith("/product/"):
            entry["endpoint"] = "feedback"
            entry["body"] = None
            entry["page"] = path[len("/product/"):]
            entry["params"] = {k: v[-1] for k, v in urllib.parse.parse_qs(parsed.query, keep_blank_values=True).items()}
        elif path.startswith("/archives/") or path.startswith("/installer/") or path.startswith("/files/"):
            entry["endpoint"] = path.split("/")[1]
            entry["body"] = None
            entry["range"] = self.headers.get("Range", "")
            entry["body_bytes"] = 0
            with STATE.lock:
                throttled = entry["endpoint"] in STATE.throttles
            if throttled:
                # As over a slow link, little is in flight: a client that stops reading
                # stops the transfer within moments, not after megabytes of socket buffers.
                try:
                    self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, THROTTLED_SEND_BUFFER)
                except OSError:
                    pass
        else:
            entry["endpoint"] = None
            entry["problems"].append("unknown path")
            STATE.add_record(entry)
            self.reply(404, b'{"code":404}')
            return STATE.finish_record(entry, self._status)

        fault = STATE.take_fault(entry["endpoint"], transport)
        STATE.add_record(entry)
        self._entry = entry
        try:
            if fault:
                entry["fault"] = fault["kind"]
                self.apply_fault(fault, entry)
            elif entry["problems"] and entry["endpoint"] in BUSINESS_IDS:
                self.reply(400, json.dumps({"code": 400, "msg": "request check failed",
                                            "problems": entry["problems"]}).encode())
            else:
                self.serve(entry)
        finally:
            STATE.finish_record(entry, self._status)

    def check_upload(self, raw, query, problems):
        if self.command != "POST":
            problems.append("method %s, not POST" % self.command)
        remote = urllib.parse.parse_qs(query).get("remote_path", [""])[-1]
        if not remote:
            problems.append("no remote_path")
        parts = parse_multipart(self.headers.get("Content-Type"), raw)
        if parts is None:
            problems.append("body is not multipart/form-data")
            return {"remote_path": remote}
        if "file" not in parts:
            problems.append('no form part "file"')
        info = {"remote_path": remote, "parts": sorted(parts)}
        if "file" in parts:
            data = parts["file"]["data"]
            info.update({"filename": parts["file"]["filename"], "size": len(data),
                         "md5": hashlib.md5(data).hexdigest()})
            if STATE.uploads_dir:
                safe = re.sub(r"[^A-Za-z0-9._-]", "_", remote) or "upload"
                with open(os.path.join(STATE.uploads_dir, safe), "wb") as f:
                    f.write(data)
                info["stored_as"] = safe
        return info

    def serve(self, entry):
        endpoint = entry["endpoint"]
        if endpoint in BUSINESS_IDS:
            status, body, ctype = answer_for(endpoint, entry["body"])
            return self.reply(status, body, ctype)
        if endpoint == "upload":
            status, body, ctype = answer_for("upload", None)
            return self.reply(status if not entry["problems"] else 400, body, ctype)
        if endpoint == "feedback":
            page = ("<html><head><meta charset=\"utf-8\"><title>Feedback</title></head>"
                    "<body><h1>Feedback %s</h1></body></html>" % entry["page"]).encode()
            return self.reply(200, page, "text/html; charset=utf-8")
        # Files: archives, the newer installer, other files of the archives folder.
        name = entry["path"].split("/", 2)[2]
        if endpoint == "installer":
            full = STATE.installer if STATE.installer and name == os.path.basename(STATE.installer) else None
        else:
            base = STATE.archives_dir or ""
            full = os.path.realpath(os.path.join(base, name)) if base else None
            if full and not full.startswith(os.path.realpath(base) + os.sep):
                full = None
        if not full or not os.path.isfile(full):
            return self.reply(404, b'{"code":404}')
        self.send_file(full, self.command == "HEAD")

    def apply_fault(self, fault, entry):
        kind = fault["kind"]
        endpoint = entry["endpoint"]
        if kind == "status":
            return self.reply(int(fault.get("status", 500)), json.dumps({"code": fault.get("status", 500)}).encode())
        if kind == "empty":
            return self.reply(200, b"")
        if kind == "not_json":
            return self.reply(200, b"<html>this is not json</html>", "text/html")
        if kind == "wrong_shape":
            return self.reply(200, json.dumps(fault.get("body", WRONG_SHAPES.get(endpoint, []))).encode())
        if kind == "raw":
            return self.reply(int(fault.get("status", 200)), fault.get("body", "").encode(),
                              fault.get("content_type", "application/json"))
        if kind == "redirect":
            status = int(fault.get("status", 307))
            hop = int(urllib.parse.parse_qs(entry["query"]).get("hop", ["0"])[-1]) + 1
            location = fault.get("location") or "%s?hop=%d" % (entry["path"], hop)
            self.send_response(status)
            self.send_header("Location", location)
            self.send_header("Content-Type", "text/plain")
            body = b"moved"
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return None
        if kind == "stall":
            generation = STATE.generation
            deadline = time.time() + float(fault.get("seconds", 60))
            while time.time() < deadline and STATE.generation == generation:
                time.sleep(0.05)
            if fault.get("then_answer") and STATE.generation == generation:
                # A slow answer, not a lost one; the client may have gone meanwhile.
                try:
                    self.serve(entry)
                except OSError:
                    self.close_connection = True
                return None
            self.close_connection = True
            return None
        if kind == "close":
            self.abort_connection()
            return None
        if kind == "endless":
            # A body without a length that never ends: sent until the client goes away or
            # the faults are reset.
            generation = STATE.generation
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Connection", "close")
            self.end_headers()
            chunk = b"[" + b"0," * 32767
            self.close_connection = True
            with STATE.lock:
                entry["body_bytes"] = 0
            try:
                while STATE.generation == generation:
                    self.wfile.write(chunk)
                    with STATE.lock:
                        entry["body_bytes"] += len(chunk)
            except OSError:
                pass
            return None
        if kind == "close_mid":
            if endpoint in BUSINESS_IDS:
                status, body, _ = answer_for(endpoint, entry["body"])
            else:
                body = b"x" * 4096
                status = 200
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body[: max(1, len(body) // 2)])
            self.wfile.flush()
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return None
        return self.reply(500, b'{"code":500}')

    # ------------------------------------------------------------ control

    def control(self, what, query):
        raw = self.read_body() if self.command == "POST" else b""
        try:
            order = json.loads(raw) if raw else {}
        except ValueError:
            return self.reply(400, b'{"error":"control body is not JSON"}')
        if what == "requests":
            with STATE.lock:
                out = json.dumps({"requests": STATE.records}, ensure_ascii=False).encode()
            return self.reply(200, out)
        if what == "reset":
            with STATE.lock:
                STATE.faults = []
                STATE.answers = {}
                STATE.throttles = {}
                STATE.records = []
                STATE.generation += 1
            return self.reply(200, b'{"ok":true}')
        if what == "fault":
            orders = order if isinstance(order, list) else [order]
            with STATE.lock:
                for s in orders:
                    if s.get("clear"):
                        STATE.faults = [f for f in STATE.faults if s.get("endpoint") not in (None, f["endpoint"])]
                        STATE.generation += 1
                        continue
                    if s.get("endpoint") not in FAULT_ENDPOINTS or s.get("kind") not in FAULT_KINDS:
                        return self.reply(400, b'{"error":"unknown endpoint or kind"}')
                    STATE.faults.append(dict(s))
                current = list(STATE.faults)
            return self.reply(200, json.dumps({"faults": current}).encode())
        if what == "throttle":
            endpoint, rate = order.get("endpoint"), order.get("rate", 0)
            if endpoint not in FILE_ENDPOINTS or not isinstance(rate, int) or isinstance(rate, bool) or rate < 0:
                return self.reply(400, b'{"error":"throttle needs a file endpoint and a rate of 0 or more"}')
            with STATE.lock:
                if rate:
                    STATE.throttles[endpoint] = rate
                else:
                    STATE.throttles.pop(endpoint, None)
                current = dict(STATE.throttles)
            return self.reply(200, json.dumps({"throttles": current}).encode())
        if what == "answer":
            endpoint = order.get("endpoint")
            if endpoint not in ENDPOINTS:
                return self.reply(400, b'{"error":"unknown endpoint"}')
            entry = {"status": order.get("status", 200)}
            if "content_type" in order:
                entry["content_type"] = order["content_type"]
            if "raw_hex" in order:
                entry["raw"] = bytes.fromhex(order["raw_hex"])
            elif "raw" in order:
                entry["raw"] = order["raw"].encode()
            elif "answer" in order:
                entry["json"] = order["answer"]
            else:
                entry = None
            with STATE.lock:
                if entry is None:
                    STATE.answers.pop(endpoint, None)
                else:
                    STATE.answers[endpoint] = entry
            return self.reply(200, b'{"ok":true}')
        if what == "info":
            return self.reply(200, json.dumps({"files": STATE.files_base, "placeholders": placeholders(),
                                               "components": archive_components()}).encode())
        return self.reply(404, b'{"error":"unknown control call"}')


class Server(file_server.Server):
    pass


def announce_port(port, port_file):
    """Prints the port and writes it whole to `port_file` (renamed into place), once the
    listener accepts connections."""
    if port_file:
        tmp = port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(str(port))
        os.rename(tmp, port_file)
    print(port, flush=True)


# ---------------------------------------------------------------- proxy

class ProxyHandler(threading.Thread):
    """One client of the proxy: a CONNECT tunnel to the mapped address of the named host."""

    def __init__(self, conn, mapping, record):
        super().__init__(daemon=True)
        self.conn, self.mapping, self.record = conn, mapping, record

    def run(self):
        try:
            head = b""
            while b"\r\n\r\n" not in head and len(head) < 65536:
                chunk = self.conn.recv(4096)
                if not chunk:
                    return
                head += chunk
            line = head.split(b"\r\n", 1)[0].decode("latin-1")
            parts = line.split()
            if len(parts) < 2 or parts[0] != "CONNECT":
                self.conn.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
                return
            host, _, port = parts[1].rpartition(":")
            address = self.mapping.get(host.lower(), host)
            with open(self.record, "a") as f:
                f.write(json.dumps({"connect": parts[1], "address": address}) + "\n")
            upstream = socket.create_connection((address, int(port)), timeout=30)
            self.conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            rest = head.split(b"\r\n\r\n", 1)[1]
            if rest:
                upstream.sendall(rest)
            pump = threading.Thread(target=self.pump, args=(upstream, self.conn), daemon=True)
            pump.start()
            self.pump(self.conn, upstream)
            pump.join()
        except OSError:
            pass
        finally:
            self.conn.close()

    @staticmethod
    def pump(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        finally:
            try:
                dst.shutdown(socket.SHUT_WR)
            except OSError:
                pass


def proxy(args):
    mapping = {}
    for m in args.map or []:
        name, _, address = m.partition("=")
        mapping[name.lower()] = address
    record = args.record
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(64)
    announce_port(listener.getsockname()[1], args.port_file)
    while True:
        conn, _ = listener.accept()
        ProxyHandler(conn, mapping, record).start()


# ---------------------------------------------------------------- commands

def settings_for(port, hosts, ca_file):
    return {
        "backend": {"production_url": "https://%s:%d" % (hosts[0], port),
                    "test_url": "https://%s:%d" % (hosts[1 if len(hosts) > 1 else 0], port)},
        "tls": {"ca_file": ca_file},
        "resolver": {"overrides": {h: "127.0.0.1" for h in hosts}},
    }


def serve(args):
    state_dir = os.path.abspath(args.dir)
    os.makedirs(state_dir, exist_ok=True)
    hosts = args.host_name or DEFAULT_HOSTS
    pki = os.path.join(state_dir, "pki")
    cert, key = args.cert, args.key
    if not cert:
        if not os.path.isfile(os.path.join(pki, "server.pem")):
            make_pki(pki, hosts)
        prefix = "other-" if args.foreign_cert else ""
        cert, key = os.path.join(pki, prefix + "server.pem"), os.path.join(pki, prefix + "server.key")
    ca_file = args.ca or os.path.join(pki, "ca.pem")
    STATE.record_file = args.record or os.path.join(state_dir, "requests.jsonl")
    STATE.answers_dir = os.path.abspath(args.answers) if args.answers else None
    STATE.archives_dir = os.path.abspath(args.archives) if args.archives else None
    STATE.installer = os.path.abspath(args.installer) if args.installer else None
    STATE.uploads_dir = os.path.join(state_dir, "uploads")
    os.makedirs(STATE.uploads_dir, exist_ok=True)
    server = Server(("127.0.0.1", args.port), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    port = server.server_address[1]
    STATE.files_base = args.files_base or "https://127.0.0.1:%d" % port
    with open(os.path.join(state_dir, "settings.json"), "w") as f:
        json.dump(settings_for(port, hosts, ca_file), f, indent=2)
    with open(os.path.join(state_dir, "port"), "w") as f:
        f.write(str(port))
    announce_port(port, args.port_file)
    try:
        server.serve_forever(poll_interval=0.1)
    except KeyboardInterrupt:
        pass
    return 0


def control(args):
    """Sends one control call to a running service of the state folder and prints the answer."""
    state_dir = os.path.abspath(args.dir)
    with open(os.path.join(state_dir, "port")) as f:
        port = int(f.read().strip())
    ctx = ssl.create_default_context(cafile=args.ca or os.path.join(state_dir, "pki", "ca.pem"))
    method = "GET" if args.call in ("requests", "info") else "POST"
    data = None
    if method == "POST":
        data = args.json.encode() if args.json else b"{}"
    req = urllib.request.Request("https://127.0.0.1:%d/_control/%s" % (port, args.call), data=data, method=method)
    with urllib.request.urlopen(req, context=ctx, timeout=30) as r:
        sys.stdout.write(r.read().decode() + "\n")
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="command", required=True)
    p = sub.add_parser("pki", help="make a CA and server certificates")
    p.add_argument("--out", required=True)
    p.add_argument("--host-name", action="append")
    p = sub.add_parser("serve", help="run the service")
    p.add_argument("--dir", required=True, help="state folder: pki/, settings.json, port, requests.jsonl, uploads/")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--port-file")
    p.add_argument("--host-name", action="append", help="production host, then test host")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--ca", help="CA file named in settings.json (with --cert)")
    p.add_argument("--foreign-cert", action="store_true",
                   help="present the unrelated CA's certificate (clients trusting pki/ca.pem refuse it)")
    p.add_argument("--archives", help="folder of component archives (NAME.7z, optional components.json)")
    p.add_argument("--installer", help="the newer installer served under /installer/")
    p.add_argument("--answers", help="folder of <endpoint>.json answers, read at every request")
    p.add_argument("--record", help="JSON-lines record of the requests (default DIR/requests.jsonl)")
    p.add_argument("--files-base", help="base URL of the files in answers (default https://127.0.0.1:PORT)")
    p = sub.add_parser("proxy", help="run an HTTP proxy that tunnels CONNECT requests")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--port-file")
    p.add_argument("--map", action="append", help="HOST=ADDRESS: where a tunnel to HOST goes")
    p.add_argument("--record", required=True, help="JSON-lines record of the tunnels")
    p = sub.add_parser("control", help="send a control call to a running service")
    p.add_argument("--dir", required=True)
    p.add_argument("--ca")
    p.add_argument("call", choices=("fault", "answer", "throttle", "reset", "requests", "info"))
    p.add_argument("json", nargs="?")
    args = ap.parse_args()
    if args.command == "pki":
        make_pki(args.out, args.host_name or DEFAULT_HOSTS)
        return 0
    if args.command == "serve":
        return serve(args)
    if args.command == "proxy":
        return proxy(args)
    return control(args)


if __name__ == "__main__":
    sys.exit(main())
