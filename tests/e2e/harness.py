"""Running the real vesk binary in tests: start-up, captured log lines, and plain HTTP clients.

Used by tests/e2e and tests/sandboxed. Requests carry a Host header without a port, the way vesk
expects to be reached (port 80 or a proxy that keeps the Host header).
"""

import dataclasses
import os
import pathlib
import re
import resource
import socket
import subprocess
import sys
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "fakegitea"))

from fakegitea import FakeGitea  # noqa: E402,F401  (re-exported for the tests)

# Harness bounds only: how long to wait for a process or a line before giving up on it. A slow
# machine or a sanitizer build must still fit well inside them.
START_TIMEOUT = 60.0
LINE_TIMEOUT = 20.0
IO_TIMEOUT = 30.0


def free_port():
    """A port for a server that must be told its port. The probe binds the wildcard address
    (dual-stack where IPv6 exists): a port handed out there is free on every address, while
    one free on 127.0.0.1 may be held elsewhere (a client socket's local port) and then fail a
    listener on all interfaces."""
    if socket.has_ipv6:
        try:
            with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
                s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
                s.bind(("::", 0))
                return s.getsockname()[1]
        except OSError:
            pass
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("0.0.0.0", 0))
        return s.getsockname()[1]


def memory_bytes(pid, field="VmRSS"):
    """A memory figure of /proc/<pid>/status in bytes: VmRSS (resident now), VmHWM (its peak)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise AssertionError(f"no {field} in /proc/{pid}/status")


def process_tree(pid):
    """`pid` and every process below it (a wrapper such as strace, and what it runs)."""
    pids, i = [pid], 0
    while i < len(pids):
        try:
            for task in pathlib.Path(f"/proc/{pids[i]}/task").iterdir():
                pids += [int(c) for c in (task / "children").read_text().split()]
        except (FileNotFoundError, ProcessLookupError):
            pass
        i += 1
    return pids


def listening_port(pid, besides=()):
    """The TCP port that process `pid`, or one below it, listens on, other than those in
    `besides`; None while none does."""
    for p in process_tree(pid):
        try:
            inodes = set()
            for fd in pathlib.Path(f"/proc/{p}/fd").iterdir():
                target = os.readlink(fd)
                if target.startswith("socket:["):
                    inodes.add(target[8:-1])
            for table in ("tcp", "tcp6"):
                for row in pathlib.Path(f"/proc/{p}/net/{table}").read_text().splitlines()[1:]:
                    fields = row.split()
                    if fields[3] == "0A" and fields[9] in inodes:  # 0A: LISTEN
                        port = int(fields[1].rsplit(":", 1)[1], 16)
                        if port not in besides:
                            return port
        except (FileNotFoundError, ProcessLookupError):
            pass  # ended meanwhile
    return None


# ---- log lines

_LEVELLED = re.compile(r'^time="([^"]*)" level=([a-z]+) msg=(.*)$')
_PLAIN = re.compile(r"^(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d) (.*)$")


def _unquote(value):
    """The logger writes a value bare, or quoted with Go-style backslash escapes."""
    if not value.startswith('"'):
        return value
    assert value.endswith('"') and len(value) >= 2, f"badly quoted log value: {value!r}"
    body, i = value[1:-1], 0
    simple = {"n": "\n", "t": "\t", "r": "\r", '"': '"', "\\": "\\", "a": "\a", "b": "\b",
              "f": "\f", "v": "\v"}
    raw = bytearray()
    while i < len(body):
        ch = body[i]
        if ch != "\\":
            raw += ch.encode()
            i += 1
            continue
        nxt = body[i + 1]
        if nxt in simple:
            raw += simple[nxt].encode()
            i += 2
        elif nxt == "x":
            raw.append(int(body[i + 2:i + 4], 16))
            i += 4
        elif nxt == "u":
            raw += chr(int(body[i + 2:i + 6], 16)).encode()
            i += 6
        elif nxt == "U":
            raw += chr(int(body[i + 2:i + 10], 16)).encode()
            i += 10
        else:
            raise AssertionError(f"unknown escape in log value: {value!r}")
    return raw.decode("utf-8", "surrogateescape")


@dataclasses.dataclass
class LogLine:
    raw: str
    level: str  # "debug", "info", ..., or "plain" for the HTTP server's own lines
    msg: str
    time: str


def parse_log_line(raw):
    m = _LEVELLED.match(raw)
    if m:
        return LogLine(raw, m.group(2), _unquote(m.group(3)), m.group(1))
    m = _PLAIN.match(raw)
    if m:
        return LogLine(raw, "plain", m.group(2), m.group(1))
    return LogLine(raw, "other", raw, "")


# ---- the process


def end_process(proc):
    """Ends `proc` with SIGTERM, or SIGKILL when it has not ended 10 s later."""
    if proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class Vesk:
    """One vesk process with its standard error captured line by line."""

    def __init__(self, binary, args, env=None, cwd=None, nofile=None, hold_log=False):
        self.args = [binary] + list(args)
        full_env = dict(os.environ)
        # Keep DNS failures quick where the machine's resolver drops or cannot take queries
        # (c-ares 1.18 reads "retrans" in ms and "retry" here, not "timeout"/"attempts").
        full_env.setdefault("RES_OPTIONS", "retrans:1000 retry:1")
        full_env.update(env or {})
        # `nofile` caps the descriptors, hard limit included: vesk raises its soft limit itself.
        limit = (lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))) \
            if nofile else None
        self.proc = subprocess.Popen(self.args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=full_env, cwd=cwd,
                                     preexec_fn=limit)
        self._lines = []
        self._cond = threading.Condition()
        self._stdout = b""
        self._readers = [threading.Thread(target=self._read_err, daemon=True),
                         threading.Thread(target=self._read_out, daemon=True)]
        # With `hold_log`, nobody reads standard error until release_log().
        for t in self._readers[1:] if hold_log else self._readers:
            t.start()
        self.port = None

    def _read_err(self):
        for raw in self.proc.stderr:
            line = parse_log_line(raw.decode("utf-8", "surrogateescape").rstrip("\n"))
            with self._cond:
                self._lines.append(line)
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def _read_out(self):
        data = self.proc.stdout.read()
        with self._cond:
            self._stdout = data

    def release_log(self):
        """Starts reading standard error, if it was held."""
        if self._readers[0].ident is None:
            self._readers[0].start()

    # lines

    def lines(self, since=0):
        with self._cond:
            return list(self._lines[since:])

    def mark(self):
        with self._cond:
            return len(self._lines)

    def messages(self, since=0):
        """(level, msg) of the levelled lines since a mark."""
        return [(l.level, l.msg) for l in self.lines(since) if l.level not in ("other",)]

    def wait_line(self, predicate, since=0, timeout=LINE_TIMEOUT):
        """The first line from `since` on that satisfies `predicate`; fails after the timeout.
        `predicate` may also be a (level, msg) pair."""
        if isinstance(predicate, tuple):
            level, msg = predicate
            predicate = lambda l: l.level == level and l.msg == msg  # noqa: E731
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for l in self._lines[since:]:
                    if predicate(l):
                        return l
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self._readers[0].is_alive()):
                    break
                self._cond.wait(min(left, 0.2))
        raise AssertionError(f"no matching log line; lines since {since}:\n" +
                             "\n".join(l.raw for l in self._lines[since:]))

    def wait_exit(self, timeout=START_TIMEOUT):
        self.release_log()
        rc = self.proc.wait(timeout)
        for t in self._readers:
            t.join(IO_TIMEOUT)
        return rc

    @property
    def stdout(self):
        return self._stdout

    def wait_listening(self, port=None, host="127.0.0.1", besides=()):
        """Waits until vesk accepts on `port`; without one, until it listens on any TCP port
        other than those in `besides` (a port of the system's choice), which becomes
        `self.port`."""
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                self.wait_exit()
                raise AssertionError(f"vesk exited with {self.proc.returncode} before listening:\n"
                                     + "\n".join(l.raw for l in self.lines()))
            if port is None:
                self.port = listening_port(self.proc.pid, besides)
                if self.port is not None:
                    return self.port
            else:
                try:
                    with socket.create_connection((host, port), timeout=1):
                        self.port = port
                        return port
                except OSError:
                    pass
            time.sleep(0.02)
        raise AssertionError("vesk did not start listening:\n" +
                             "\n".join(l.raw for l in self.lines()))

    def stop(self):
        self.release_log()  # a process that waits for its log reader must still end
        end_process(self.proc)
        for t in self._readers:
            t.join(IO_TIMEOUT)

    # clients

    def get(self, host, path="/", **kwargs):
        return request(self.port, host, path, **kwargs)


def start_vesk(binary, gitea_url, pages_domain="pages.example", extra=(), env=None,
               listen_host="127.0.0.1", nofile=None, hold_log=False):
    """Starts vesk with ACME disabled against `gitea_url` and waits until it accepts."""
    last = None
    for _ in range(3):  # a free port can be taken by someone else before vesk binds it
        port = free_port()
        v = Vesk(binary, ["--acme-disable", "--gitea-url", gitea_url, "--pages-domain",
                          pages_domain, "--listen-host", listen_host, "--listen-port", str(port),
                          *extra], env=env, nofile=nofile, hold_log=hold_log)
        try:
            v.wait_listening(port)
            return v
        except AssertionError as e:
            last = e
            v.stop()
            if not any("address already in use" in l.msg.lower() for l in v.lines()):
                raise
    raise last


# ---- HTTP clients


@dataclasses.dataclass
class Reply:
    status: int
    headers: list  # (name, value) pairs as received
    body: bytes
    version: str = "HTTP/1.1"

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def header_all(self, name):
        return [v for k, v in self.headers if k.lower() == name.lower()]


class ConnectionClosed(Exception):
    pass


def read_reply(f, method="GET"):
    """Reads one HTTP/1.x reply from a binary file object."""
    line = f.readline()
    if not line:
        raise ConnectionClosed()
    version, status, *_ = line.decode("latin-1").rstrip("\r\n").split(" ", 2)
    headers = []
    while True:
        h = f.readline()
        if not h:
            raise ConnectionClosed()
        if h in (b"\r\n", b"\n"):
            break
        name, _, value = h.decode("latin-1").rstrip("\r\n").partition(":")
        headers.append((name, value.strip(" \t")))
    reply = Reply(int(status), headers, b"", version)
    status = int(status)
    if method == "HEAD" or status in (204, 304) or 100 <= status < 200:
        return reply
    length = reply.header("Content-Length")
    if reply.header("Transfer-Encoding") and "chunked" in reply.header("Transfer-Encoding"):
        body = b""
        while True:
            size = int(f.readline().split(b";")[0], 16)
            if size == 0:
                while f.readline() not in (b"\r\n", b"\n", b""):
                    pass
                break
            body += f.read(size)
            f.readline()
        reply.body = body
    elif length is not None:
        reply.body = f.read(int(length))
        if len(reply.body) != int(length):
            raise ConnectionClosed()
    else:
        reply.body = f.read()
    return reply


def build_request(host, path="/", method="GET", headers=(), version="HTTP/1.1", body=b""):
    lines = [f"{method} {path} {version}"]
    if host is not None:
        lines.append(f"Host: {host}")
    lines += [f"{k}: {v}" for k, v in headers]
    if body:
        lines.append(f"Content-Length: {len(body)}")
    data = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
    return data + body


class Client:
    """A keep-alive connection to vesk; requests are sent as raw bytes."""

    def __init__(self, port, host="127.0.0.1"):
        self.sock = socket.create_connection((host, port), timeout=IO_TIMEOUT)
        self.file = self.sock.makefile("rb")

    def send(self, data):
        self.sock.sendall(data)

    def request(self, host, path="/", method="GET", headers=(), version="HTTP/1.1", body=b""):
        self.send(build_request(host, path, method, headers, version, body))
        return read_reply(self.file, method)

    def read(self, method="GET"):
        return read_reply(self.file, method)

    def closed_by_peer(self):
        """True when the peer has closed the connection (reads end of stream)."""
        try:
            return self.file.read(1) == b""
        except ConnectionResetError:
            return True

    def close(self):
        self.file.close()
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def request(port, host, path="/", method="GET", headers=(), version="HTTP/1.1", body=b""):
    with Client(port) as c:
        return c.request(host, path, method, headers, version, body)


def exchange(port, data, half_close=False):
    """Sends raw bytes, then reads everything until the peer closes (or the I/O timeout).
    With `half_close` our side of the stream is closed after sending."""
    with socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT) as s:
        s.sendall(data)
        if half_close:
            s.shutdown(socket.SHUT_WR)
        out = b""
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            out += chunk
        return out
