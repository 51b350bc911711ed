"""vesk behind HAProxy in TCP mode: the PROXY header (both versions) is read from the balancer's
address only, so that vesk sees and logs the client's address; a balancer's connection without
a header, and a header from anyone else, end the connection. HAProxy dials from an address of
its own (127.0.0.2), so its connections and the clients' are told apart on loopback."""

import os
import socket
import subprocess

import pytest

import dnsmasq
from haproxy import Frontend, HAProxy
from harness import IO_TIMEOUT, FakeGitea, build_request, exchange, request, start_vesk
from https import ROOT, SITE, Setup

pytestmark = dnsmasq.needs_sandbox

BALANCER = "127.0.0.2"
ALPHA = "alpha.pages.example"
HOST = "alice.pages.example"
PAGE = b"<h1>home</h1>"
PROXY_LINE = b"PROXY TCP4 203.0.113.7 192.0.2.1 4242 443\r\n"


def vesk_binary():
    return os.environ.get("VESK_BIN", str(ROOT / "build" / "cmd" / "vesk" / "vesk"))


def until_closed(sock):
    out = b""
    while True:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            return out
        if not chunk:
            return out
        out += chunk


def from_address_port(source, port, data):
    """Sends `data` to vesk on `port` from the address `source`; returns what came back until
    vesk closed the connection, and the local port it came from."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.settimeout(IO_TIMEOUT)
        s.bind((source, 0))
        s.connect(("127.0.0.1", port))
        local = s.getsockname()[1]
        s.sendall(data)
        return until_closed(s), local


def from_address(source, port, data):
    return from_address_port(source, port, data)[0]


def refused_header(v, local, reason, since):
    """The debug line of a balancer's connection closed for its PROXY header."""
    return v.wait_line(("debug", f"http: PROXY header error from {BALANCER}:{local}: {reason}"),
                       since=since)


def balanced(servers):
    """One frontend per way of passing the client on: PROXY v2, v1, and none."""
    return [Frontend(servers, "send-proxy-v2"), Frontend(servers, "send-proxy"),
            Frontend(servers, None)]


@pytest.fixture
def plain_vesk():
    gitea = FakeGitea().start()
    gitea.add_repo("alice", HOST)
    gitea.add_file("alice", HOST, "index.html", PAGE)
    v = start_vesk(vesk_binary(), gitea.url, env={"VESK_PROXY_PROTOCOL_FROM": f"{BALANCER}/32"})
    yield v
    alive = v.proc.poll() is None
    v.stop()
    gitea.stop()
    assert alive, "\n".join(l.raw for l in v.lines())


def test_plain_http_through_the_balancer(plain_vesk, tmp_path):
    with HAProxy(tmp_path, balanced([("127.0.0.1", plain_vesk.port)]), source=BALANCER) as lb:
        v2, v1, bare = lb.ports
        for port in (v2, v1):
            reply = request(port, HOST)
            assert (reply.status, reply.body) == (200, PAGE)
        # The balancer's connection without a header is closed before any request is read.
        assert exchange(bare, build_request(HOST)) == b""


def test_plain_http_header_from_the_wrong_peer(plain_vesk):
    # From an address not listed the header is no header: the request line is refused.
    got = exchange(plain_vesk.port, PROXY_LINE + build_request(HOST))
    assert got.startswith(b"HTTP/1.1 400 "), got
    assert PAGE not in got
    # From the listed address, the bytes must begin with a header: closed, and said why.
    mark = plain_vesk.mark()
    got, local = from_address_port(BALANCER, plain_vesk.port, build_request(HOST))
    assert got == b""
    refused_header(plain_vesk, local, "no PROXY header", mark)
    got, local = from_address_port(BALANCER, plain_vesk.port,
                                   b"PROXY TCP4 203.0.113.7 192.0.2.1\r\n" + build_request(HOST))
    assert got == b""
    refused_header(plain_vesk, local, "invalid PROXY header", mark)
    got = from_address(BALANCER, plain_vesk.port,
                       PROXY_LINE + build_request(HOST, headers=[("Connection", "close")]))
    assert got.startswith(b"HTTP/1.1 200 ") and got.endswith(PAGE), got


def curl_through(setup, port, name):
    cmd = ["curl", "-sS", "--max-time", "120", "--http1.1",
           "--resolve", f"{name}:{port}:127.0.0.1", "--cacert", str(setup.root_file),
           "-H", f"Host: {name}",
           "-o", "-", "-w", "\n%{http_code}", f"https://{name}:{port}/"]
    proc = subprocess.run(cmd, capture_output=True, timeout=130)
    assert proc.returncode == 0, proc.stderr
    body, _, status = proc.stdout.rpartition(b"\n")
    return int(status), body


def test_tls_and_validations_through_the_balancer(tmp_path):
    with Setup(tmp_path) as s:
        v = s.start_vesk(env={"VESK_PROXY_PROTOCOL_FROM": BALANCER})
        # The authority's validations come through the balancer as well, to the responder.
        frontends = balanced([("127.0.0.1", v.tls_port)])
        frontends.append(Frontend([("127.0.0.1", s.acme_port)], "send-proxy-v2"))
        with HAProxy(tmp_path, frontends, source=BALANCER) as lb:
            v2, v1, bare, validations = lb.ports
            s.relay.target_port = validations
            for port in (v2, v1):
                # The first one has its certificate ordered, and validated, on the way.
                assert curl_through(s, port, ALPHA) == (200, SITE["index.html"].encode())
                # A failed handshake names the client as the balancer saw it.
                mark = v.mark()
                with socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT) as c:
                    local = c.getsockname()[1]
                    c.sendall(b"DELETE / HTTP/1.1\r\nHost: x\r\n\r\n")
                    assert until_closed(c) == b""
                assert v.handshake_error(local, mark)
                assert not [l for l in v.lines(mark) if f"from {BALANCER}:" in l.msg]
            mark = v.mark()
            with socket.create_connection(("127.0.0.1", bare), timeout=IO_TIMEOUT) as c:
                c.sendall(b"\x16\x03\x01\x00\x00")
                assert until_closed(c) == b""
            # Said why, naming the balancer's connection: its client is not known.
            v.wait_line(lambda l: l.level == "debug" and l.msg.startswith(
                f"http: PROXY header error from {BALANCER}:") and
                l.msg.endswith(": no PROXY header"), since=mark)
        # A header from a client is taken for the start of a handshake, which fails; the
        # balancer's address without a header is closed without one, and only said so.
        mark = v.mark()
        got, port = v.plain(PROXY_LINE)
        assert got == b""
        assert v.handshake_error(port, mark)
        got, local = from_address_port(BALANCER, v.tls_port, b"\x16\x03\x01\x02\x00\x01")
        assert got == b""
        refused_header(v, local, "no PROXY header", mark)
        s.stop_vesk(v)
        assert not [l for l in v.lines(mark) if f"from {BALANCER}:" in l.msg and
                    not l.msg.startswith("http: PROXY header error from ")]
