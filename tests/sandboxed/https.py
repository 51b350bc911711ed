"""vesk terminating TLS with certificates on demand, and everything around it, for tests that run
inside tests/sandbox/run:

- a dnsmasq with the names below, asked by vesk, the clients and pebble alike;
- pebble as the ACME authority;
- a relay between pebble's HTTP-01 requests and vesk's challenge responder, which can hold them,
  so that a test can act while an issuance is in progress;
- the fake Gitea with a small site for alpha.pages.example;
- vesk with ACME enabled, on free ports.

    with Setup(tmp_path) as s:
        v = s.start_vesk()
        hs = v.handshake("alpha.pages.example", alpn="h2,http/1.1")
        hs.alpn, hs.version, hs.cipher, hs.certificate.issuer
        r = v.curl("alpha.pages.example", "/")     # checks chain and name against pebble's root
        run = v.nghttp("alpha.pages.example", ["/", "/about.html"])   # HTTP/2, one connection
        s.stored("alpha.pages.example")            # the store record, its certificate parsed

Clients send the host without a port (Host header, :authority), the way vesk is reached on 443.
"""

import base64
import contextlib
import dataclasses
import itertools
import json
import os
import pathlib
import random
import re
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.request

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

import dnsmasq  # noqa: E402
from harness import IO_TIMEOUT, START_TIMEOUT, FakeGitea, Vesk, free_port  # noqa: E402
from pebble import Pebble  # noqa: E402

PAGES_DOMAIN = "pages.example"
EMAIL = "ops@example.org"

RECORDS = [
    "host-record=alpha.pages.example,127.0.0.1",
    # Ends with the pages domain as plain text, without a dot before it.
    "host-record=xpages.example,127.0.0.1",
    "cname=www.custom.example,alpha.pages.example",
    "host-record=other.example,127.0.0.1",
    "cname=away.example.net,other.example",
]

SITE_OWNER, SITE_REPO = "alpha", "alpha.pages.example"
SITE = {
    "index.html": "<h1>alpha's pages</h1>\n",
    "about.html": "<p>about alpha</p>\n",
    "CNAME": "alpha.pages.example\n",
}

# What vesk answers plain HTTP on its TLS port with.
PLAIN_HTTP_REPLY = (b"HTTP/1.0 400 Bad Request\r\n\r\n"
                    b"Client sent an HTTP request to an HTTPS server.\n")

# Lines that a sanitizer build writes when it finds a fault.
SANITIZER_MARKS = ("ThreadSanitizer", "AddressSanitizer", "LeakSanitizer", "runtime error:")

# A bound for an external tool's whole run (it may wait for a certificate issuance).
TOOL_TIMEOUT = 120.0

_serial = itertools.count(1)


def unassigned_port():
    """A free port below the kernel's ephemeral range, so that no socket bound to port 0 and no
    outgoing connection takes it meanwhile: vesk binds its challenge port only while an issuance
    is in progress, and another test's free_port() must not pick it in between."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        low = int(f.read().split()[0])
    rng = random.SystemRandom()
    while True:
        port = rng.randrange(10000, low)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue


def vesk_binary():
    path = os.environ.get("VESK_BIN", str(ROOT / "build" / "cmd" / "vesk" / "vesk"))
    if not os.access(path, os.X_OK):
        raise RuntimeError(f"vesk binary not found at {path}; build first or set VESK_BIN")
    return path


def aes_hardware():
    """Whether this machine's CPUs have the AES instructions (vesk's suite order depends on it)."""
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("flags"):
                return "aes" in line.split(":", 1)[1].split()
    return False


# ---- certificates


@dataclasses.dataclass
class Certificate:
    pem: str
    subject: dict  # attribute -> value, e.g. {"CN": "pages.example", "O": "Zevad Ezizer"}
    issuer: dict
    serial: str
    names: list  # the DNS names of the subjectAltName
    text: str  # openssl's summary lines

    @classmethod
    def from_pem(cls, pem):
        out = subprocess.run(["openssl", "x509", "-noout", "-subject", "-issuer", "-serial",
                              "-ext", "subjectAltName", "-nameopt", "RFC2253"],
                             input=pem, capture_output=True, text=True, check=True).stdout
        fields = {}
        for line in out.splitlines():
            key, sep, value = line.partition("=")
            if sep and key in ("subject", "issuer", "serial"):
                fields[key] = value
        return cls(pem, _dn(fields["subject"]), _dn(fields["issuer"]), fields["serial"],
                   re.findall(r"DNS:([^,\s]+)", out), out)

    @property
    def self_signed(self):
        return self.subject == self.issuer


def _dn(text):
    return dict(part.split("=", 1) for part in text.split(",") if "=" in part)


def pem_blocks(text):
    return re.findall(r"-----BEGIN CERTIFICATE-----\n.*?\n-----END CERTIFICATE-----\n?", text,
                      re.S)


# ---- openssl s_client


@dataclasses.dataclass
class Handshake:
    returncode: int
    stdout: bytes
    stderr: str
    reused: bool
    version: str  # "TLSv1.2", "TLSv1.3"; None when no handshake completed
    cipher: str
    alpn: str  # the negotiated protocol; None when none was
    alert: int  # the alert that ended a failed handshake, when one came from the server
    chain: list  # PEM of the certificates presented, the server certificate first
    data: bytes  # what the server sent after the handshake
    local_port: int  # the client's port, as vesk logs it

    @property
    def established(self):
        return self.version is not None

    @property
    def certificate(self):
        assert self.chain, "no certificate presented:\n" + self.stderr
        return Certificate.from_pem(self.chain[0])

    def describe(self):
        return (f"rc={self.returncode} version={self.version} cipher={self.cipher} "
                f"alpn={self.alpn} alert={self.alert}\nstderr:\n{self.stderr}")


_SUMMARY = re.compile(rb"\n---\n(New|Reused), (\S+), Cipher is (\S+)\n(.*?)\n---\n", re.S)
_TICKET = re.compile(rb"---\nPost-Handshake New Session Ticket arrived:\n.*?\n---\n", re.S)
# s_client's own notes between the data it received: a read that waits, the peer's close_notify.
_STATUS = re.compile(rb"read R BLOCK\n|closed\n\Z")


def s_client(port, servername, *, alpn=None, version=None, cipher=None, ciphersuites=None,
             send=None, sess_out=None, sess_in=None, extra=()):
    """One TLS connection with openssl s_client. `version` is "tls1", "tls1_1", "tls1_2" or
    "tls1_3" (the only version offered); `servername` None sends no SNI. With `send`, those bytes
    go out after the handshake and the connection is read until the server closes it (ask for
    that, e.g. "Connection: close"); without, the client closes right after the handshake."""
    cmd = ["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-showcerts"]
    cmd += ["-servername", servername] if servername is not None else ["-noservername"]
    if alpn is not None:
        cmd += ["-alpn", alpn]
    if version is not None:
        cmd.append(f"-{version}")
    if version in ("tls1", "tls1_1"):
        # OpenSSL 3 refuses these versions itself unless the security level allows them.
        cipher = cipher or "DEFAULT:@SECLEVEL=0"
    if cipher is not None:
        cmd += ["-cipher", cipher]
    if ciphersuites is not None:
        cmd += ["-ciphersuites", ciphersuites]
    if sess_out is not None:
        cmd += ["-sess_out", str(sess_out)]
    if sess_in is not None:
        cmd += ["-sess_in", str(sess_in)]
    if send is not None:
        cmd.append("-ign_eof")
    cmd += list(extra)
    for _ in range(3):  # a free port can be taken by someone else before s_client binds it
        local_port = free_port()
        proc = subprocess.run(cmd + ["-bind", f"127.0.0.1:{local_port}"], input=send or b"",
                              capture_output=True, timeout=TOOL_TIMEOUT)
        out, err = proc.stdout, proc.stderr.decode(errors="replace")
        if "Address already in use" not in err:
            break
    reused = version_ = cipher_ = alpn_ = None
    data = b""
    m = _SUMMARY.search(out)
    if m and m.group(2) != b"(NONE)":
        reused = m.group(1) == b"Reused"
        version_, cipher_ = m.group(2).decode(), m.group(3).decode()
        a = re.search(rb"^ALPN protocol: (.*)$", m.group(4), re.M)
        alpn_ = a.group(1).decode() if a else None
        data = _STATUS.sub(b"", _TICKET.sub(b"", out[m.end():]))
    alert = re.search(r"SSL alert number (\d+)", err)
    head = out[:m.start()] if m else out
    return Handshake(proc.returncode, out, err, bool(reused), version_, cipher_, alpn_,
                     int(alert.group(1)) if alert else None,
                     pem_blocks(head.decode(errors="replace")), data, local_port)


def http_request(host, path="/"):
    return (f"GET {path} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n").encode()


# ---- curl and nghttp


@dataclasses.dataclass
class CurlReply:
    returncode: int
    stderr: str
    version: str  # "1.1", "2"
    status: int
    headers: list  # (name, value)
    body: bytes

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None


def parse_nghttp(lines):
    """Per stream of an `nghttp -nv` run: the path asked for, the answer's headers and whether it
    ended. Returns {stream_id: {"path", "headers", "data", "ended"}}."""
    streams = {}
    current = None  # the stream whose request headers follow
    for line in lines:
        m = re.match(r"\[\s*[\d.]+\] send HEADERS frame <.*stream_id=(\d+)>", line)
        if m:
            current = streams.setdefault(int(m.group(1)), {"path": None, "headers": [],
                                                           "data": 0, "ended": False})
            continue
        if line.startswith("["):
            current = None
        elif current is not None:
            p = re.match(r"\s+:path: (.*)$", line)
            if p:
                current["path"] = p.group(1)
        m = re.match(r"\[\s*[\d.]+\] recv \(stream_id=(\d+)\) ([^:\s][^:]*|:[a-z]+): (.*)$", line)
        if m and int(m.group(1)) in streams:
            streams[int(m.group(1))]["headers"].append((m.group(2), m.group(3)))
        m = re.match(r"\[\s*[\d.]+\] recv (DATA|HEADERS) frame <length=(\d+), flags=0x([0-9a-f]+), "
                     r"stream_id=(\d+)>", line)
        if m and int(m.group(4)) in streams:
            s = streams[int(m.group(4))]
            if m.group(1) == "DATA":
                s["data"] += int(m.group(2))
            if int(m.group(3), 16) & 0x01:
                s["ended"] = True
    return streams


class Nghttp:
    """An `nghttp -nv` run whose output is read as it comes, so a test can wait on its frames."""

    def __init__(self, cmd, env):
        # Line-buffered: without it the frames arrive only when nghttp ends.
        self.proc = subprocess.Popen(["stdbuf", "-oL", *cmd], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env,
                                     text=True, errors="replace")
        self.lines = []
        self._cond = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self._cond:
                self.lines.append(line.rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def streams(self):
        with self._cond:
            return parse_nghttp(list(self.lines))

    def wait(self, predicate, timeout=IO_TIMEOUT):
        """Waits until predicate(streams) holds; fails when nghttp ends first."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                streams = parse_nghttp(self.lines)
                if predicate(streams):
                    return streams
                if not self._reader.is_alive() or time.monotonic() > deadline:
                    raise AssertionError("nghttp output:\n" + "\n".join(self.lines))
                self._cond.wait(0.2)

    def finish(self):
        self.proc.wait(TOOL_TIMEOUT)
        self._reader.join(IO_TIMEOUT)
        return self.proc.returncode, self.streams()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


# ---- the challenge relay


class ChallengeRelay:
    """pebble's HTTP-01 requests reach vesk's challenge responder through here. Every request's
    host is recorded; while held, requests wait here before they are passed on."""

    def __init__(self, target_port):
        self.target_port = target_port
        self._open = threading.Event()
        self._open.set()
        self._cond = threading.Condition()
        self._hosts = []
        self._sock = socket.socket()
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(64)
        self.port = self._sock.getsockname()[1]
        self._closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    def hold(self):
        self._open.clear()

    def release(self):
        self._open.set()

    def mark(self):
        with self._cond:
            return len(self._hosts)

    def hosts(self, since=0):
        with self._cond:
            return list(self._hosts[since:])

    def wait_request(self, name, since=0, vesk=None, unless=None, timeout=START_TIMEOUT):
        """Waits for a validation request for `name` from the mark `since` on; fails at once
        when `unless()` turns true (say, the handshake that should be waiting has ended)."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while name not in self._hosts[since:]:
                left = deadline - time.monotonic()
                if left <= 0 or (unless is not None and unless()):
                    log = "\n".join(l.raw for l in vesk.lines()) if vesk else ""
                    raise AssertionError(f"no validation request for {name}; seen "
                                         f"{self._hosts[since:]}\n{log}")
                self._cond.wait(min(left, 0.2))

    def close(self):
        self._closed = True
        self._open.set()
        self._sock.close()

    def _accept(self):
        while not self._closed:
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return
            threading.Thread(target=self._relay, args=(conn,), daemon=True).start()

    def _relay(self, conn):
        with conn:
            conn.settimeout(IO_TIMEOUT)
            head = b""
            try:
                while b"\r\n\r\n" not in head and len(head) < 65536:
                    chunk = conn.recv(4096)
                    if not chunk:
                        return
                    head += chunk
            except OSError:
                return
            m = re.search(rb"\r\nHost: ([^\r:]+)", head, re.I)
            with self._cond:
                self._hosts.append(m.group(1).decode() if m else "")
                self._cond.notify_all()
            self._open.wait(START_TIMEOUT)
            try:
                with socket.create_connection(("127.0.0.1", self.target_port),
                                              timeout=IO_TIMEOUT) as up:
                    up.sendall(head)
                    while True:
                        data = up.recv(65536)
                        if not data:
                            break
                        conn.sendall(data)
            except OSError:
                return  # nothing listens there: pebble sees the connection go away


# ---- vesk


class TlsVesk(Vesk):
    """vesk serving TLS on `tls_port`, with clients for it."""

    def __init__(self, setup, args, tls_port, env=None):
        super().__init__(setup.binary, args, env={**setup.pebble.client_env(), **(env or {})})
        self.setup = setup
        self.tls_port = tls_port
        self.ready = 0
        self.exit_expected = False

    def wait_exit(self, timeout=START_TIMEOUT):
        self.exit_expected = True
        return super().wait_exit(timeout)

    def wait_serving(self):
        """Waits for the account (the last start-up step), then for a plain-HTTP request to be
        answered: from then on the port serves, and the probe itself logs nothing."""
        self.wait_line(lambda l: (l.level, l.msg) in (("info", "ACME account registered"),
                                                      ("info", "ACME client data read from disk")),
                       timeout=START_TIMEOUT)
        deadline = time.monotonic() + START_TIMEOUT
        while True:
            try:
                self.plain(b"GET / HTTP/1.1\r\nHost: probe.invalid\r\n\r\n")
                break
            except ConnectionRefusedError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    raise AssertionError("vesk does not listen:\n" +
                                         "\n".join(l.raw for l in self.lines()))
                time.sleep(0.02)
        self.ready = self.mark()

    def plain(self, data):
        """Sends raw bytes to the TLS port; returns (what came back until close, our port)."""
        with socket.create_connection(("127.0.0.1", self.tls_port), timeout=IO_TIMEOUT) as s:
            local = s.getsockname()[1]
            s.sendall(data)
            out = b""
            while True:
                try:
                    chunk = s.recv(65536)
                except ConnectionResetError:
                    break
                if not chunk:
                    break
                out += chunk
            return out, local

    def handshake(self, servername, **kwargs):
        return s_client(self.tls_port, servername, **kwargs)

    def handshake_error(self, port, since):
        """The reason of the handshake error vesk logs for a client on `port`."""
        prefix = f"http: TLS handshake error from 127.0.0.1:{port}: "
        line = self.wait_line(lambda l: l.msg.startswith(prefix), since=since)
        assert line.level == "plain", line.raw
        return line.msg[len(prefix):]

    def curl(self, name, path="/", http="1.1", extra=()):
        """GET https://name/path over HTTP/1.1 or 2, trusting only pebble's issuing root."""
        n = next(_serial)
        body = self.setup.workdir / f"curl-{n}.body"
        headers = self.setup.workdir / f"curl-{n}.head"
        cmd = ["curl", "-sS", "--max-time", str(TOOL_TIMEOUT),
               "--http2" if http == "2" else "--http1.1",
               "--resolve", f"{name}:{self.tls_port}:127.0.0.1",
               "--cacert", str(self.setup.root_file), "-H", f"Host: {name}",
               "-o", str(body), "-D", str(headers), "-w", "%{http_version}",
               *extra, f"https://{name}:{self.tls_port}{path}"]
        proc = subprocess.run(cmd, capture_output=True, text=True, timeout=TOOL_TIMEOUT + 10)
        reply = CurlReply(proc.returncode, proc.stderr, proc.stdout.strip(), 0, [], b"")
        if proc.returncode == 0:
            lines = headers.read_text(errors="replace").splitlines()
            reply.status = int(lines[0].split()[1])
            reply.headers = [tuple(p.strip() for p in l.split(":", 1))
                             for l in lines[1:] if ":" in l]
            reply.body = body.read_bytes()
        return reply

    def nghttp(self, name, paths):
        """Starts `nghttp -nv` for several paths of https://name/ on one connection."""
        env = dict(os.environ)
        env["SSL_CERT_FILE"] = str(self.setup.root_file)  # nghttp has no option for it
        cmd = ["nghttp", "-nv", "-H", f":authority: {name}"]
        cmd += [f"https://{name}:{self.tls_port}{p}" for p in paths]
        return Nghttp(cmd, env)

    def quiet_since(self, mark):
        """The lines logged since `mark`, up to a handshake made now for a name not ours, whose
        warning closes them. vesk writes what a connection logs before it closes it, so whatever
        an earlier connection logged is in there."""
        name = f"quiet-{next(_serial)}.example.invalid"
        self.handshake(name)
        line = self.wait_line(("warning", f"Got ServerName for Domain {name} that we're not "
                                          "responsible for"), since=mark)
        lines = self.lines(mark)
        return lines[:lines.index(line)]


class Setup:
    """dnsmasq, pebble, the relay and the fake Gitea; vesk is started on demand (several times,
    for restarts) with the same files and ports."""

    def __init__(self, workdir, records=RECORDS, validity=None):
        self.workdir = pathlib.Path(workdir)
        self.records = list(records)
        self.validity = validity
        self.binary = vesk_binary()
        self.certs_file = self.workdir / "certs.json"
        self.acme_file = self.workdir / "acme.json"
        self.acme_port = unassigned_port()
        self.started = []
        self._stack = contextlib.ExitStack()

    def __enter__(self):
        try:
            self._start()
        except BaseException:
            self._stack.close()
            raise
        return self

    def _start(self):
        st = self._stack
        st.enter_context(dnsmasq.resolver_files_restored())
        self.dns = st.enter_context(dnsmasq.Dnsmasq(self.records))
        dnsmasq.write_resolv_conf(self.dns)
        self.relay = ChallengeRelay(self.acme_port)
        st.callback(self.relay.close)
        self.pebble = st.enter_context(Pebble(self.workdir, dns_port=53, dns_host=self.dns.address,
                                              http_port=self.relay.port,
                                              validity=self.validity))
        self.root_file = self.workdir / "issuing-root.pem"
        self.root_file.write_text(self.pebble.issuing_root())
        self.intermediate = Certificate.from_pem(
            self._pebble_get(f"https://127.0.0.1:{self.pebble.management_port}/intermediates/0"))
        self.gitea = FakeGitea().start()
        st.callback(self.gitea.stop)
        self.gitea.add_repo(SITE_OWNER, SITE_REPO)
        for path, content in SITE.items():
            self.gitea.add_file(SITE_OWNER, SITE_REPO, path, content)
        st.callback(self._stop_all)

    def __exit__(self, *exc):
        self._stack.close()

    def _pebble_get(self, url):
        ctx = ssl.create_default_context(cafile=str(self.pebble.tls_ca_file))
        with urllib.request.urlopen(url, context=ctx, timeout=IO_TIMEOUT) as r:
            return r.read().decode()

    def _stop_all(self):
        faults = []
        for v in self.started:
            if v.proc.poll() is not None and not v.exit_expected:
                faults.append((f"vesk died (status {v.proc.returncode})", v))
            v.stop()
            if any(m in l.raw for l in v.lines() for m in SANITIZER_MARKS):
                faults.append(("sanitizer report", v))
        if faults:
            what, v = faults[0]
            raise AssertionError(f"{what}:\n" + "\n".join(l.raw for l in v.lines()))

    def vesk_args(self, tls_port, drop=()):
        options = {
            "gitea-url": self.gitea.url, "pages-domain": PAGES_DOMAIN,
            "listen-host": "127.0.0.1", "listen-port": str(tls_port),
            "acme-host": "127.0.0.1", "acme-port": str(self.acme_port),
            "certs-file": str(self.certs_file), "acme-file": str(self.acme_file),
            "acme-email": EMAIL, "acme-server": self.pebble.directory_url,
        }
        args = []
        for k, v in options.items():
            if k not in drop:
                args += [f"--{k}", v]
        return args

    def start_vesk(self, wait=True, drop=(), env=None):
        """Starts vesk (`env` added to its environment); with `wait`, returns once it serves."""
        last = None
        for _ in range(3):  # a free port can be taken by someone else before vesk binds it
            port = free_port()
            v = TlsVesk(self, self.vesk_args(port, drop), port, env)
            self.started.append(v)
            if not wait:
                return v
            try:
                v.wait_serving()
                return v
            except AssertionError as e:
                last = e
                v.exit_expected = True
                v.stop()
                if not any("address already in use" in l.msg.lower() for l in v.lines()):
                    raise
        raise last

    def stop_vesk(self, v):
        """Stops vesk and checks that it was still running."""
        alive = v.proc.poll() is None
        v.stop()
        v.exit_expected = True
        assert alive, f"vesk died (status {v.proc.returncode}):\n" + "\n".join(
            l.raw for l in v.lines())

    # ---- what pebble and the store file say

    def orders(self):
        """The orders pebble has taken so far."""
        return self.pebble.log_path.read_text().count("Added order ")

    def store(self):
        return json.loads(self.certs_file.read_text())

    def stored(self, name):
        """The store record for `name`, with "pem" (the certificate chain) and "leaf" (the server
        certificate parsed) added; None when there is none."""
        found = [r for r in self.store().get("certificates") or [] if r["domain"] == name]
        assert len(found) <= 1, found
        if not found:
            return None
        record = dict(found[0])
        record["pem"] = base64.b64decode(record["certificate"]).decode()
        record["leaf"] = Certificate.from_pem(pem_blocks(record["pem"])[0])
        return record

    def fallback(self):
        """The fallback certificate of the store file, parsed."""
        pem = base64.b64decode(self.store()["fallback"]["certificate"]).decode()
        return Certificate.from_pem(pem_blocks(pem)[0])

    def set_stored_not_after(self, name, not_after):
        """Rewrites the store file (while vesk is stopped) with another not_after for `name`."""
        doc = self.store()
        for r in doc["certificates"]:
            if r["domain"] == name:
                r["not_after"] = not_after
        self.certs_file.write_text(json.dumps(doc))

    def verify(self, chain, name):
        """openssl's verdict on a presented chain for `name` against pebble's issuing root."""
        leaf, untrusted = self.workdir / "verify-leaf.pem", self.workdir / "verify-chain.pem"
        leaf.write_text(chain[0])
        cmd = ["openssl", "verify", "-CAfile", str(self.root_file), "-purpose", "sslserver",
               "-verify_hostname", name]
        if chain[1:]:
            untrusted.write_text("".join(chain[1:]))
            cmd += ["-untrusted", str(untrusted)]
        proc = subprocess.run(cmd + [str(leaf)], capture_output=True, text=True)
        return proc.returncode == 0, proc.stdout + proc.stderr
