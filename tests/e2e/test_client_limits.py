"""Clients that hold connections without using them: time limits and a full descriptor table."""

import os
import re
import socket

import pytest

from harness import IO_TIMEOUT, Client

HOST = "alice.pages.example"
PAGE = b"<h1>home</h1>"


@pytest.fixture
def site(gitea):
    gitea.add_repo("alice", HOST)
    gitea.add_file("alice", HOST, "index.html", PAGE)
    return gitea


def connect(port):
    return socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT)


def closed(sock):
    """Waits until the server closes `sock`; True when it did so without sending anything."""
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True


def test_clients_that_keep_the_server_waiting_are_closed_quietly(site, vesk_factory):
    vesk = vesk_factory(site.url, env={"VESK_REQUEST_HEAD_TIMEOUT": "1s",
                                       "VESK_KEEPALIVE_TIMEOUT": "1s"})
    mark = vesk.mark()
    # Slowloris: nothing at all, half a request line, a head that never ends.
    stalled = [connect(vesk.port) for _ in range(3)]
    stalled[1].sendall(b"GET / HT")
    stalled[2].sendall(f"GET / HTTP/1.1\r\nHost: {HOST}\r\nX-A: 1\r\n".encode())
    idle = Client(vesk.port)
    assert idle.request(HOST, "/").body == PAGE
    for s in stalled:
        assert closed(s)
        s.close()
    assert idle.closed_by_peer()
    idle.close()
    # Serving goes on, and no time-out wrote a line.
    assert vesk.get(HOST, "/").body == PAGE
    assert [l.raw for l in vesk.lines(mark) if l.level == "plain"] == []


def test_a_new_client_is_served_while_stalled_ones_fill_the_descriptor_table(site, vesk_factory):
    # Far fewer descriptors than stalled clients, and a head limit that never runs out here:
    # only giving up stalled connections makes room.
    vesk = vesk_factory(site.url, nofile=128, env={"VESK_REQUEST_HEAD_TIMEOUT": "1h"})
    mark = vesk.mark()
    stalled = []
    try:
        for i in range(400):
            s = connect(vesk.port)
            s.sendall(b"GET / HT" if i % 2 else b"")
            stalled.append(s)
        assert vesk.get(HOST, "/").body == PAGE
        # The oldest stalled clients made the room.
        assert closed(stalled[0])
    finally:
        for s in stalled:
            s.close()
    # Each failure to accept was logged with the wait before the next attempt: 5 ms after a
    # success, doubling while the failures go on.
    failure = re.compile(rf"^http: Accept error: accept tcp 127\.0\.0\.1:{vesk.port}: accept4: "
                         r"too many open files; retrying in (\d+ms|1s)$")
    waits = [m.group(1) for l in vesk.lines(mark) if l.level == "plain"
             for m in [failure.match(l.msg)] if m]
    assert waits, [l.raw for l in vesk.lines(mark)]
    assert waits[0] == "5ms"
    doubling = ["5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s"]
    for before, after in zip(waits, waits[1:]):
        # The next wait doubles, stays at its cap, or starts over after a success.
        step = doubling.index(before) + 1
        assert after in ("5ms", doubling[min(step, len(doubling) - 1)]), waits


def test_clients_that_never_read_a_large_file_keep_gitea_connections_within_the_caps(
        site, vesk_factory):
    # A file passed on as it arrives, never taken by its clients; one Gitea connection per loop,
    # so that most of them wait for one; a client that takes nothing is dropped after a second.
    # More clients than descriptors left over: the accept loop fills the table with them, and
    # each connection to Gitea must find room all the same.
    big = b"b" * (16 << 20)
    site.add_file("alice", HOST, "big.bin", big)
    vesk = vesk_factory(site.url, nofile=128, env={
        "VESK_PAGE_FILE_BYTES": "64K",
        "VESK_GITEA_CONNECTIONS": "1",
        "VESK_GITEA_IDLE_CONNECTIONS": "1",
        "VESK_SEND_TIMEOUT": "1s",
        "VESK_REQUEST_HEAD_TIMEOUT": "1h",
    })
    # One pool per event loop, and one for the start-up's own requests.
    pools = len(os.sched_getaffinity(0)) + 1
    stalled = []
    try:
        for _ in range(60):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.settimeout(IO_TIMEOUT)
            s.connect(("127.0.0.1", vesk.port))
            s.sendall(f"GET /big.bin HTTP/1.1\r\nHost: {HOST}\r\n\r\n".encode())
            stalled.append(s)
        site.wait_request(lambda r: r.path.endswith("/big.bin"))
        for _ in range(20):
            assert vesk.get(HOST, "/").body == PAGE
    finally:
        for s in stalled:
            s.close()
    assert 0 < site.most_connections() <= pools
