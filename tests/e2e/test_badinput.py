"""Bad input from visitors: malformed requests, oversized headers and odd bytes."""

import socket

import pytest

from harness import IO_TIMEOUT, Client, read_reply

HOST = "alice.pages.example"


@pytest.fixture
def site(gitea):
    gitea.add_repo("alice", HOST)
    gitea.add_file("alice", HOST, "index.html", b"<h1>home</h1>")
    return gitea


def send_and_read(port, data):
    """Sends `data`, reads one reply and reports whether the server then closed the stream."""
    with socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT) as s:
        try:
            s.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the server may answer and close before it has read everything
        f = s.makefile("rb")
        reply = read_reply(f)
        try:
            closed = f.read(1) == b""
        except ConnectionResetError:
            closed = True
        return reply, closed


REFUSED_BY_THE_SERVER = [
    # (name, request bytes, status)
    ("not http", b"GARBAGE\r\n\r\n", 400),
    ("no host in HTTP/1.1", b"GET / HTTP/1.1\r\n\r\n", 400),
    ("bad percent escape", f"GET /%zz HTTP/1.1\r\nHost: {HOST}\r\n\r\n".encode(), 400),
    ("truncated percent escape", f"GET /a%4 HTTP/1.1\r\nHost: {HOST}\r\n\r\n".encode(), 400),
    ("length and chunked together",
     f"POST / HTTP/1.1\r\nHost: {HOST}\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n"
     "\r\n0\r\n\r\n".encode(), 400),
    ("two different lengths",
     f"POST / HTTP/1.1\r\nHost: {HOST}\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n"
     "abcd".encode(), 400),
    ("header line without a colon",
     f"GET / HTTP/1.1\r\nHost: {HOST}\r\nno colon here\r\n\r\n".encode(), 400),
    ("space in a header name", f"GET / HTTP/1.1\r\nHost: {HOST}\r\nBad Name: x\r\n\r\n".encode(),
     400),
    ("header section far over the limit",
     f"GET / HTTP/1.1\r\nHost: {HOST}\r\n".encode() +
     b"".join(b"X-Filler-%d: %s\r\n" % (i, b"y" * 1000) for i in range(2100)) + b"\r\n", 431),
]


@pytest.mark.parametrize("name,data,status", REFUSED_BY_THE_SERVER,
                         ids=[c[0] for c in REFUSED_BY_THE_SERVER])
def test_refused_by_the_server(site, vesk, name, data, status):
    mark = site.mark()
    reply, closed = send_and_read(vesk.port, data)
    assert reply.status == status
    # The server answers these itself, before the handler: no "Server" header, and the
    # connection is closed.
    assert reply.header("Server") is None
    assert closed
    assert site.targets(mark) == []
    # Serving goes on.
    assert vesk.get(HOST, "/").body == b"<h1>home</h1>"


def test_large_header_section_within_the_limit(site, vesk):
    # 63 KiB of header fields: under the server's limit of at least 64 KiB.
    headers = [(f"X-Filler-{i}", "z" * 1000) for i in range(63)]
    with Client(vesk.port) as c:
        r = c.request(HOST, "/", headers=headers)
        assert (r.status, r.body) == (200, b"<h1>home</h1>")


def test_request_bodies_are_read_and_discarded(site, vesk):
    with Client(vesk.port) as c:
        c.send(f"POST /index.html HTTP/1.1\r\nHost: {HOST}\r\nContent-Length: 11\r\n\r\n"
               "hello=world".encode() +
               f"PUT /index.html HTTP/1.1\r\nHost: {HOST}\r\nTransfer-Encoding: chunked\r\n\r\n"
               "5\r\nhello\r\n0\r\n\r\n".encode() +
               f"GET /index.html HTTP/1.1\r\nHost: {HOST}\r\n\r\n".encode())
        for _ in range(3):
            r = c.read()
            assert (r.status, r.body) == (200, b"<h1>home</h1>")


ODD_PATHS = [
    # (request target, target of the download Gitea receives)
    ("/%00.html", "%00.html"),
    ("/%FF%FE.html", "%FF%FE.html"),
    ("/a%0D%0AX-Injected:%20yes.html", "a%0D%0AX-Injected:%20yes.html"),
    ("/%22quoted%22%5C.html", "%22quoted%22%5C.html"),
    ("/" + "long" * 2000 + ".html", "long" * 2000 + ".html"),
]


def test_odd_bytes_in_paths(site, vesk):
    raw = f"/api/v1/repos/alice/{HOST}/raw/"
    for target, download in ODD_PATHS:
        mark, lmark = site.mark(), vesk.mark()
        r = vesk.get(HOST, target)
        assert (r.status, r.body) == (404, b""), target
        assert r.header("Server") == "vesk", target
        reqs = [q for q in site.requests(mark) if "/raw/" in q.path]
        assert [q.target for q in reqs] == [f"{raw}{download}?ref=pages"], target
        # Nothing of the path leaked into the headers sent to Gitea.
        assert all(q.header("X-Injected") is None for q in reqs), target
        # Every log line stays one well-formed line, whatever the path held.
        vesk.wait_line(("debug", "Gitea API request returned 404"), since=lmark)
        assert all(l.level != "other" for l in vesk.lines(lmark)), target
    assert vesk.get(HOST, "/").body == b"<h1>home</h1>"


def test_odd_hosts(site, vesk):
    for host in ['evil"host', "a b", "x\tz", "\u00e9t\u00e9.example", "[::1]", "127.0.0.1",
                 "-leading.example", "a" * 300]:
        mark = vesk.mark()
        with Client(vesk.port) as c:
            c.send(f"GET / HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
            r = c.read()
        if r.header("Server") is None:
            assert r.status == 400, host  # refused by the server itself
            continue
        assert (r.status, r.body) == (400, b""), host
        line = vesk.wait_line(lambda l: l.msg.startswith("CNAME request failed"), since=mark)
        assert line.level == "warning", host
    assert vesk.get(HOST, "/").body == b"<h1>home</h1>"


def test_client_that_goes_away(site, vesk):
    # Half a request, then the peer leaves: nothing is held, serving goes on.
    for data in [b"GET / HTT", f"GET / HTTP/1.1\r\nHost: {HOST}\r\n".encode(),
                 f"POST / HTTP/1.1\r\nHost: {HOST}\r\nContent-Length: 100\r\n\r\nabc".encode()]:
        with socket.create_connection(("127.0.0.1", vesk.port)) as s:
            s.sendall(data)
    # A client that sends a request and closes before reading the answer.
    site.add_file("alice", HOST, "big.bin", b"x" * (4 << 20))
    for _ in range(5):
        with socket.create_connection(("127.0.0.1", vesk.port)) as s:
            s.sendall(f"GET /big.bin HTTP/1.1\r\nHost: {HOST}\r\n\r\n".encode())
    assert vesk.get(HOST, "/").body == b"<h1>home</h1>"
    assert vesk.get(HOST, "/big.bin").body == b"x" * (4 << 20)
