"""A Gitea that hangs, and files too large to hold: page downloads stay within their limits, give
their connections back, and pass large bodies on as they arrive without keeping them."""

import concurrent.futures
import os
import socket
import threading
import time

import pytest

from harness import IO_TIMEOUT, Client, build_request, memory_bytes, read_reply

HOST = "alice.pages.example"
REPO = "alice.pages.example"
RAW = f"/api/v1/repos/alice/{REPO}/raw"
FILE_LIMIT = 64 * 1024

LIMITS = {
    "VESK_GITEA_HEAD_TIMEOUT": "1s",
    "VESK_GITEA_BODY_TIMEOUT": "1s",
    "VESK_GITEA_DOWNLOAD_TIMEOUT": "3s",
    "VESK_PAGE_FILE_BYTES": str(FILE_LIMIT),
}


@pytest.fixture
def limited(vesk_factory, site):
    return vesk_factory(site.url, env=LIMITS)


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def wait_for(condition, what):
    """Waits for a state of the process to be reached; fails after the harness's I/O bound."""
    deadline = time.monotonic() + IO_TIMEOUT
    while not condition():
        assert time.monotonic() < deadline, what
        time.sleep(0.05)


def raw_requests(gitea, since, path):
    return [r for r in gitea.requests(since) if r.path == f"{RAW}/{path}"]


def test_hanging_gitea_cached_page_served_uncached_404_and_sockets_given_back(site, vesk_factory):
    # Only the head limit can end these waits in time.
    limited = vesk_factory(site.url, env={**LIMITS, "VESK_GITEA_DOWNLOAD_TIMEOUT": "10m"})
    assert limited.get(HOST, "/index.html").body == b"<h1>home</h1>"
    # The path is resolved once beforehand: the hanging requests below need nothing else.
    assert limited.get(HOST, "/missing.html").status == 404
    idle = open_descriptors(limited.proc.pid)

    for path in ("index.html", "other.html", "missing.html"):
        site.set_fault(f"{RAW}/{path}", hang=True)
    mark = limited.mark()
    r = limited.get(HOST, "/index.html")
    assert (r.status, r.body) == (200, b"<h1>home</h1>")
    limited.wait_line(("debug", "Request failed but page index.html is cached in memory"),
                      since=mark)
    mark = limited.mark()
    assert limited.get(HOST, "/other.html").status == 404
    line = limited.wait_line(lambda l: l.level == "error" and l.msg.startswith(
        f"Failed to get file alice/{REPO}/other.html ("), since=mark)
    assert "timed out" in line.msg

    # Clients that leave while Gitea hangs: every upstream socket goes at the head limit.
    clients = 20
    gitea_mark = site.mark()
    conns = [Client(limited.port) for _ in range(clients)]
    for c in conns:
        c.send(build_request(HOST, "/missing.html"))
    wait_for(lambda: len(raw_requests(site, gitea_mark, "missing.html")) == clients,
             "Gitea did not receive every request")
    # One socket to vesk and one to Gitea per client are open at once.
    assert open_descriptors(limited.proc.pid) >= idle + clients
    for c in conns:
        c.close()
    wait_for(lambda: open_descriptors(limited.proc.pid) <= idle,
             "descriptors did not return to their idle count")


# "overlong": Gitea writes more than its Content-Length announced.
@pytest.mark.parametrize("shape", ["length", "chunked", "overlong"])
def test_large_file_passed_on_as_it_arrives_and_not_cached(site, limited, shape):
    content = bytes(range(256)) * (4 * FILE_LIMIT // 256)
    site.add_file("alice", REPO, "big.bin", content)
    release = threading.Event()
    site.set_fault(f"{RAW}/big.bin", hold_after=FILE_LIMIT * 2, release=release,
                   chunked=shape == "chunked",
                   extra=b"not of the file" if shape == "overlong" else None)
    mark = limited.mark()
    with socket.create_connection(("127.0.0.1", limited.port), timeout=IO_TIMEOUT) as s:
        s.sendall(build_request(HOST, "/big.bin"))

        def body_bytes_arrived():
            seen = s.recv(1 << 20, socket.MSG_PEEK)
            return b"\r\n\r\n" in seen and len(seen) > seen.index(b"\r\n\r\n") + 4

        # Bytes of the body reach the client while Gitea still holds its tail back.
        wait_for(body_bytes_arrived, "no byte of the body before its last was sent")
        release.set()
        r = read_reply(s.makefile("rb"))
    assert (r.status, r.body) == (200, content)
    if shape == "chunked":
        assert r.header("Transfer-Encoding") == "chunked"
    else:
        assert r.header("Content-Length") == str(len(content))
    limited.wait_line(("debug", f"Page big.bin requested from Gitea is larger than {FILE_LIMIT} "
                                f"bytes: passed on as it arrives, not cached"), since=mark)

    site.clear_faults()
    gitea_mark = site.mark()
    r = limited.get(HOST, "/big.bin")
    assert (r.status, r.body) == (200, content)
    (again,) = raw_requests(site, gitea_mark, "big.bin")
    assert again.header("If-Modified-Since") is None
    limited.wait_line(("debug", f"Page big.bin passed on whole, {len(content)} bytes"),
                      since=mark)


def test_endless_body_stops_when_the_client_leaves(site, vesk_factory):
    v = vesk_factory(site.url, env={**LIMITS, "VESK_GITEA_DOWNLOAD_TIMEOUT": "10m"})
    site.add_file("alice", REPO, "endless.bin", b"-")
    stopped = threading.Event()
    site.set_fault(f"{RAW}/endless.bin", endless=True, stopped=stopped)
    mark = v.mark()
    with Client(v.port) as c:
        c.send(build_request(HOST, "/endless.bin"))
        assert c.sock.recv(65536)
    # Long before the download limit: the upstream connection went with the client.
    assert stopped.wait(IO_TIMEOUT)
    v.wait_line(lambda l: l.level == "debug" and l.msg.startswith(
        "Page endless.bin abandoned after ") and l.msg.endswith(" bytes, download stopped"),
        since=mark)


def test_endless_body_cut_at_the_download_limit_in_bounded_memory(site, vesk_factory):
    v = vesk_factory(site.url, env=LIMITS)
    site.add_file("alice", REPO, "endless.bin", b"-")
    fault_stopped = threading.Event()
    site.set_fault(f"{RAW}/endless.bin", endless=True, stopped=fault_stopped)
    mark = v.mark()
    before = memory_bytes(v.proc.pid, "VmHWM")
    received = 0
    with socket.create_connection(("127.0.0.1", v.port), timeout=IO_TIMEOUT) as s:
        s.sendall(build_request(HOST, "/endless.bin"))
        # Read as fast as it comes, until vesk ends the reply (a reset ends it too).
        try:
            while chunk := s.recv(1 << 20):
                received += len(chunk)
        except ConnectionResetError:
            pass
    assert fault_stopped.wait(IO_TIMEOUT)
    v.wait_line(lambda l: l.level == "debug" and l.msg.startswith(
        "Page endless.bin cut short after ") and "timed out" in l.msg, since=mark)
    peak = memory_bytes(v.proc.pid, "VmHWM")
    print(f"endless body: {received >> 20} MiB passed on, peak RSS {before >> 20} MiB before, "
          f"{peak >> 20} MiB after")
    # Memory does not follow the volume: what passed through was never held.
    assert received > 64 << 20
    assert peak - before < received // 4
