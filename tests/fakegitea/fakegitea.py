#!/usr/bin/env python3
"""A small stand-in for the parts of Gitea's REST API v1 that vesk uses.

Serves the version probe, repository lookups and raw files (the "?ref=" form from version 1.14.0
on, the older "/raw/<ref>/<path>" form before), with Last-Modified and If-Modified-Since -> 304.
Every request is recorded, so tests can assert exactly what Gitea received. Faults can be
switched on: the whole server down (connection refused, or connections reset), per-path error
statuses, delays, bodies cut off before their announced length or running past it, answers
that never come, bodies held back part-way until the test releases them, chunked bodies and
bodies that never end.

From pytest:

    gitea = FakeGitea()
    gitea.start()
    gitea.add_repo("alice", "Site")
    gitea.add_file("alice", "Site", "index.html", b"<h1>hi</h1>")
    ... gitea.url, gitea.requests() ...
    gitea.stop()

As a command (the demo):

    fakegitea.py --port 3000 --site alice/alice.pages.example=examples/site
"""

import argparse
import dataclasses
import email.utils
import json
import os
import pathlib
import select
import signal
import socket
import struct
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def _version_tuple(text):
    parts = []
    for p in text.split("."):
        digits = ""
        for ch in p:
            if not ch.isdigit():
                break
            digits += ch
        parts.append(int(digits or 0))
    while len(parts) < 3:
        parts.append(0)
    return tuple(parts[:3])


def http_date(ts):
    return email.utils.formatdate(ts, usegmt=True)


@dataclasses.dataclass
class RecordedRequest:
    method: str
    target: str  # the raw request target: path and query exactly as sent
    headers: list  # (name, value) pairs in the order received
    client: tuple

    @property
    def path(self):
        return self.target.split("?", 1)[0]

    @property
    def query(self):
        return self.target.split("?", 1)[1] if "?" in self.target else None

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None


@dataclasses.dataclass
class Fault:
    status: int = None  # answer with this status instead of the real answer
    body: bytes = None  # the body of that answer (a Gitea-like JSON error when None)
    delay: float = 0.0  # seconds to wait before answering
    cut: int = None  # announce this many more bytes than are sent, then close
    reset: bool = False  # reset the connection instead of answering
    times: int = None  # apply to this many requests only (None: all)
    gate: threading.Event = None  # hold the answer until the event is set (at most a minute)
    hang: bool = False  # never answer; the connection stays until the peer closes it
    hold_after: int = None  # send this many bytes of the body, then wait for `release`
    release: threading.Event = None
    chunked: bool = False  # the file's body chunked, without a Content-Length
    extra: bytes = None  # written right after the body its Content-Length announced
    endless: bool = False  # a chunked body that never ends
    stopped: threading.Event = None  # set when the peer has closed an endless body's connection
    sent: int = 0  # bytes of an endless body written so far


@dataclasses.dataclass
class File:
    content: bytes
    mtime: float


class Repo:
    def __init__(self, owner, name, directory=None):
        self.owner = owner
        self.name = name  # as stored: the record's "name", whatever case the request used
        self.directory = pathlib.Path(directory).resolve() if directory else None
        self.refs = {}  # ref -> {path: File}

    def get(self, ref, path):
        files = self.refs.get(ref, {})
        if path in files:
            return files[path]
        if self.directory is not None and ref == "pages":
            return self._from_directory(path)
        return None

    def _from_directory(self, path):
        if path == "" or path.endswith("/"):
            return None
        target = (self.directory / path).resolve()
        if self.directory not in target.parents or not target.is_file():
            return None
        st = target.stat()
        return File(target.read_bytes(), float(int(st.st_mtime)))


class FakeGitea:
    def __init__(self, version="1.21.0", host="127.0.0.1", port=0):
        self.version = version
        self._host = host
        self._port = port
        self._lock = threading.Lock()
        self._repos = {}  # (owner.lower(), name.lower()) -> Repo
        self._owners = {}  # login.lower() -> (login, "user" or "organization")
        self._faults = {}  # decoded path -> Fault
        self._global_delay = 0.0
        self._requests = []
        self._down = None  # None, "refuse" or "reset"
        self._server = None
        self._thread = None
        self._connections = set()
        self._most_connections = 0  # the most open at once
        self._request_event = threading.Condition(self._lock)

    # ---- life cycle

    def start(self):
        self._server = _Server((self._host, self._port), _Handler, self)
        self._port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
            self._server = None
        self._drop_connections()

    @property
    def port(self):
        return self._port

    @property
    def url(self):
        return f"http://{self._host}:{self._port}"

    # ---- content

    def add_user(self, login, kind="user"):
        """An owner without repositories: a user, or with kind="organization" an organisation.
        The owner of a repository exists without this, as in Gitea."""
        with self._lock:
            self._owners[login.lower()] = (login, kind)

    def add_org(self, login):
        self.add_user(login, kind="organization")

    def remove_user(self, login):
        with self._lock:
            self._owners.pop(login.lower(), None)

    def _lookup_owner(self, login):
        with self._lock:
            if login.lower() in self._owners:
                return self._owners[login.lower()]
            for repo in self._repos.values():
                if repo.owner.lower() == login.lower():
                    return repo.owner, "user"
        return None

    def add_repo(self, owner, name, directory=None):
        repo = Repo(owner, name, directory)
        with self._lock:
            self._repos[(owner.lower(), name.lower())] = repo
        return repo

    def remove_repo(self, owner, name):
        with self._lock:
            self._repos.pop((owner.lower(), name.lower()), None)

    def add_file(self, owner, repo, path, content, ref="pages", mtime=None):
        if isinstance(content, str):
            content = content.encode()
        if mtime is None:
            mtime = float(int(time.time()) - 60)
        with self._lock:
            r = self._repos[(owner.lower(), repo.lower())]
            r.refs.setdefault(ref, {})[path] = File(content, float(int(mtime)))

    def remove_file(self, owner, repo, path, ref="pages"):
        with self._lock:
            r = self._repos[(owner.lower(), repo.lower())]
            r.refs.get(ref, {}).pop(path, None)

    # ---- faults

    def set_down(self, mode="refuse"):
        """"refuse": nothing listens on the port; "reset": connections are reset at once;
        None: serving again on the same port."""
        with self._lock:
            previous, self._down = self._down, mode
        if mode == "refuse" and previous != "refuse":
            self.stop()
        elif mode != "refuse" and previous == "refuse":
            self.start()
        if mode == "reset":
            self._drop_connections()

    def set_fault(self, path, **kwargs):
        """Faults for requests whose percent-decoded URL path equals `path`, such as
        "/api/v1/repos/alice/site/raw/index.html"."""
        with self._lock:
            self._faults[path] = Fault(**kwargs)

    def clear_faults(self):
        with self._lock:
            self._faults.clear()

    def set_delay(self, seconds):
        with self._lock:
            self._global_delay = seconds

    # ---- the record of requests

    def requests(self, since=0):
        with self._lock:
            return list(self._requests[since:])

    def targets(self, since=0):
        """The raw targets (path and query) of the requests since a mark, in order."""
        return [r.target for r in self.requests(since)]

    def mark(self):
        with self._lock:
            return len(self._requests)

    def most_connections(self):
        """The most connections that were open at once."""
        with self._lock:
            return self._most_connections

    def clear_requests(self):
        with self._lock:
            self._requests.clear()

    def wait_requests(self, count, timeout=10.0):
        """Waits until at least `count` requests have been recorded; returns them."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while len(self._requests) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self._request_event.wait(left)
            return list(self._requests)

    def wait_request(self, predicate, since=0, timeout=30.0):
        """Waits for a recorded request (from the mark `since` on) that satisfies `predicate`."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while True:
                for r in self._requests[since:]:
                    if predicate(r):
                        return r
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("Gitea did not receive the expected request")
                self._request_event.wait(left)

    # ---- inside

    def _record(self, req):
        with self._lock:
            self._requests.append(req)
            self._request_event.notify_all()

    def _take_fault(self, path):
        with self._lock:
            f = self._faults.get(path)
            if f is None:
                return None
            if f.times is not None:
                f.times -= 1
                if f.times <= 0:
                    del self._faults[path]
            return f

    def _drop_connections(self):
        with self._lock:
            conns = list(self._connections)
        for c in conns:
            try:
                # Wakes the handler thread that waits on the keep-alive connection.
                c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def _lookup_repo(self, owner, name):
        with self._lock:
            return self._repos.get((owner.lower(), name.lower()))

    def _new_raw_form(self):
        return _version_tuple(self.version) >= (1, 14, 0)


def _reset(sock):
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        sock.close()
    except OSError:
        pass


def _ended_by_peer(sock):
    """Whether the peer has closed or reset `sock` (or it is closed here); reads nothing."""
    try:
        return sock.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 1024

    def __init__(self, addr, handler, gitea):
        self.gitea = gitea
        super().__init__(addr, handler)

    def process_request(self, request, client_address):
        g = self.gitea
        if g._down == "reset":
            _reset(request)
            return
        with g._lock:
            # A connection its peer has ended counts no more, though its handler thread may
            # not have noticed yet: a client that closes one connection and opens the next
            # has never held two.
            g._connections = {c for c in g._connections if not _ended_by_peer(c)}
            g._connections.add(request)
            g._most_connections = max(g._most_connections, len(g._connections))
        super().process_request(request, client_address)

    def handle_error(self, request, client_address):
        pass  # peers that go away mid-answer are part of the tests

    def shutdown_request(self, request):
        with self.gitea._lock:
            self.gitea._connections.discard(request)
        super().shutdown_request(request)


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def version_string(self):
        return "FakeGitea"

    def log_message(self, format, *args):
        pass

    def do_GET(self):
        self._handle()

    def do_HEAD(self):
        self._handle()

    def _handle(self):
        g = self.server.gitea
        # http.server collapses leading slashes in self.path; the request line has the target
        # exactly as sent.
        words = self.requestline.split(" ")
        target = words[1] if len(words) >= 2 else self.path
        g._record(RecordedRequest(self.command, target, list(self.headers.items()),
                                  self.client_address))
        raw_path, _, query = target.partition("?")
        if raw_path.startswith("//"):  # a base URL configured with a trailing "/"
            raw_path = raw_path[1:]
        segments = [urllib.parse.unquote(s) for s in raw_path.split("/")]
        decoded = "/".join(segments)

        with g._lock:
            delay = g._global_delay
        fault = g._take_fault(decoded)
        if fault is not None and fault.delay:
            delay += fault.delay
        if delay:
            time.sleep(delay)
        if fault is not None and fault.gate is not None:
            fault.gate.wait(60)
        if fault is not None and fault.hang:
            self._hang()
            return
        if g._down == "reset" or (fault is not None and fault.reset):
            self.close_connection = True
            _reset(self.connection)
            return
        if fault is not None and fault.status is not None:
            body = fault.body
            if body is None:
                body = json.dumps({"errors": None, "message": f"fault {fault.status}",
                                   "url": g.url + "/api/swagger"}).encode()
            self._send(fault.status, body, "application/json;charset=utf-8", cut=fault.cut)
            return

        status, body, ctype, mtime = self._route(g, segments, query)
        if mtime is not None:
            ims = self.headers.get("If-Modified-Since")
            if ims:
                try:
                    since = email.utils.parsedate_to_datetime(ims).timestamp()
                except (TypeError, ValueError):
                    since = None
                if since is not None and mtime <= since:
                    self._send(304, b"", None, last_modified=mtime)
                    return
        if status == 200 and fault is not None and (fault.endless or fault.chunked or
                                                    fault.hold_after is not None or fault.extra):
            self._send_shaped(fault, body, ctype, mtime)
            return
        self._send(status, body, ctype, last_modified=mtime,
                   cut=fault.cut if fault is not None else None)

    def _hang(self):
        # The peer sends nothing more; an empty read or an error means it has gone.
        self.close_connection = True
        try:
            while self.connection.recv(65536):
                pass
        except OSError:
            pass

    def _send_shaped(self, fault, body, ctype, mtime):
        self.close_connection = bool(fault.extra) or fault.endless
        self.send_response(200)
        self.send_header("Content-Type", ctype)
        self.send_header("Last-Modified", http_date(mtime))
        if fault.chunked or fault.endless:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()

        def write(data):
            if fault.chunked or fault.endless:
                data = b"%x\r\n%s\r\n" % (len(data), data)
            self.wfile.write(data)
            self.wfile.flush()

        if fault.endless:
            self._send_endless(fault)
            return
        try:
            split = len(body) if fault.hold_after is None else fault.hold_after
            write(body[:split])
            if fault.hold_after is not None:
                fault.release.wait(60)
            if body[split:]:
                write(body[split:])
            if fault.chunked:
                self.wfile.write(b"0\r\n\r\n")
            if fault.extra:
                self.wfile.write(fault.extra)
            self.wfile.flush()
        except OSError:
            self.close_connection = True

    def _send_endless(self, fault):
        # Writes while the peer takes bytes, and watches for its end at the same time: a peer
        # that closes with a full window would otherwise leave a blocked write waiting.
        sock = self.connection
        sock.setblocking(False)
        piece = b"%x\r\n%s\r\n" % (65536, b"e" * 65536)
        pending = b""
        try:
            while True:
                readable, writable, _ = select.select([sock], [sock], [])
                if readable and sock.recv(65536) == b"":
                    break
                if writable:
                    pending = pending or piece
                    try:
                        sent = sock.send(pending)
                    except BlockingIOError:
                        continue
                    pending = pending[sent:]
                    fault.sent += sent
        except OSError:
            pass
        if fault.stopped is not None:
            fault.stopped.set()

    def _route(self, g, seg, query):
        # seg[0] is "" (the path begins with "/")
        not_found = (404, json.dumps({"errors": None, "message": "The target couldn't be found.",
                                      "url": g.url + "/api/swagger"}).encode(),
                     "application/json;charset=utf-8", None)
        if seg[1:4] == ["api", "v1", "version"] and len(seg) == 4:
            return 200, json.dumps({"version": g.version}).encode(), "application/json", None
        if seg[1:4] == ["api", "v1", "users"] and len(seg) == 5:
            # Gitea answers users and organisations alike here, and 404 for neither.
            found = g._lookup_owner(seg[4])
            if found is None:
                return (404, json.dumps({"errors": None, "message": "user redirect does not exist"
                                         f" [name: {seg[4].lower()}]",
                                         "url": g.url + "/api/swagger"}).encode(),
                        "application/json;charset=utf-8", None)
            login, kind = found
            record = {"id": abs(hash(login.lower())) % 100000, "login": login,
                      "full_name": "", "visibility": "public"}
            if kind == "organization":
                record["username"] = login
            return 200, json.dumps(record).encode(), "application/json;charset=utf-8", None
        if len(seg) < 6 or seg[1:4] != ["api", "v1", "repos"]:
            return not_found
        owner, name = seg[4], seg[5]
        repo = g._lookup_repo(owner, name)
        if len(seg) == 6:
            if repo is None:
                return not_found
            record = {"id": abs(hash((repo.owner, repo.name))) % 100000, "name": repo.name,
                      "full_name": f"{repo.owner}/{repo.name}",
                      "owner": {"login": repo.owner}, "default_branch": "main",
                      "empty": False, "private": False}
            return 200, json.dumps(record).encode(), "application/json;charset=utf-8", None
        if seg[6] != "raw" or repo is None:
            return not_found
        rest = seg[7:]
        if g._new_raw_form():
            refs = urllib.parse.parse_qs(query, keep_blank_values=True).get("ref")
            if not refs:
                return not_found
            ref, path = refs[0], "/".join(rest)
        else:
            if not rest:
                return not_found
            ref, path = rest[0], "/".join(rest[1:])
        with g._lock:
            f = repo.get(ref, path)
        if f is None:
            msg = f"object does not exist [id: {ref}, rel_path: {path}]"
            return 404, json.dumps({"errors": None, "message": msg,
                                    "url": g.url + "/api/swagger"}).encode(), \
                "application/json;charset=utf-8", None
        return 200, f.content, "application/octet-stream", f.mtime

    def _send(self, status, body, ctype, last_modified=None, cut=None):
        self.send_response(status)
        if ctype:
            self.send_header("Content-Type", ctype)
        if last_modified is not None:
            self.send_header("Last-Modified", http_date(last_modified))
        length = len(body) + (cut or 0)
        if status != 304:
            self.send_header("Content-Length", str(length))
        if cut:
            self.send_header("Connection", "close")
        self.end_headers()
        if self.command != "HEAD" and status != 304:
            try:
                self.wfile.write(body)
                self.wfile.flush()
            except OSError:
                pass
        if cut:
            self.close_connection = True


def main(argv=None):
    ap = argparse.ArgumentParser(description="Fake Gitea serving directories as branch pages")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=3000)
    ap.add_argument("--version", default="1.21.0", help="the version the server reports")
    ap.add_argument("--site", action="append", default=[], metavar="OWNER/REPO=DIR",
                    help="serve DIR as the branch pages of OWNER/REPO (repeatable)")
    ap.add_argument("--user", action="append", default=[], metavar="LOGIN",
                    help="a user without repositories (repeatable)")
    ap.add_argument("--org", action="append", default=[], metavar="LOGIN",
                    help="an organisation without repositories (repeatable)")
    args = ap.parse_args(argv)
    g = FakeGitea(version=args.version, host=args.host, port=args.port)
    for site in args.site:
        repo, sep, directory = site.partition("=")
        owner, slash, name = repo.partition("/")
        if not sep or not slash or not owner or not name or not os.path.isdir(directory):
            ap.error(f"--site wants OWNER/REPO=DIR with an existing DIR, got {site!r}")
        g.add_repo(owner, name, directory)
    for login in args.user:
        g.add_user(login)
    for login in args.org:
        g.add_org(login)
    g.start()
    print(f"fake Gitea {args.version} on {g.url}", flush=True)
    stop = threading.Event()
    for s in (signal.SIGINT, signal.SIGTERM):
        signal.signal(s, lambda *_: stop.set())
    stop.wait()
    g.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
