"""A stop by SIGTERM or SIGINT: the port closes at once, replies in flight arrive whole, idle
connections close, the drain limit ends what is left, and a second signal ends vesk at once."""

import signal
import socket
import threading
import time

import pytest

from harness import IO_TIMEOUT, Client, build_request, read_reply, start_vesk

HOST = "alice.pages.example"
REPO = "alice.pages.example"
RAW = f"/api/v1/repos/alice/{REPO}/raw"
FILE_LIMIT = 64 * 1024
SANITIZER_MARKS = ("ThreadSanitizer", "AddressSanitizer", "LeakSanitizer", "runtime error:")


@pytest.fixture
def stoppable(vesk_bin, site):
    """Starts vesk processes that the test itself stops; ends whatever is left afterwards."""
    started, gates = [], []

    def start(env=None):
        v = start_vesk(vesk_bin, site.url, env={"VESK_PAGE_FILE_BYTES": str(FILE_LIMIT),
                                                **(env or {})})
        started.append(v)
        return v

    yield start, gates
    for gate in gates:
        gate.set()  # Gitea's held answers go, so its threads end
    for v in started:
        v.stop()
        reports = [l.raw for l in v.lines() if any(m in l.raw for m in SANITIZER_MARKS)]
        assert not reports, "sanitizer report:\n" + "\n".join(l.raw for l in v.lines())


def hold(site, gates, path, content, streamed):
    """Puts `path` in the site and has Gitea hold its answer back until the event returned is
    set: the whole answer, or (`streamed`) all but a tail of a file too large to cache."""
    site.add_file("alice", REPO, path, content)
    gate = threading.Event()
    gates.append(gate)
    if streamed:
        site.set_fault(f"{RAW}/{path}", hold_after=300 * 1024, release=gate)
    else:
        site.set_fault(f"{RAW}/{path}", gate=gate)
    return gate


def wait_for(condition, what):
    deadline = time.monotonic() + IO_TIMEOUT
    while not condition():
        assert time.monotonic() < deadline, what
        time.sleep(0.02)


def start_request(v, site, path, streamed):
    """Sends GET `path` on a connection of its own and returns the socket once the reply is
    under way: Gitea has the request, or (`streamed`) body bytes have reached the client."""
    mark = site.mark()
    s = socket.create_connection(("127.0.0.1", v.port), timeout=IO_TIMEOUT)
    s.sendall(build_request(HOST, "/" + path))
    site.wait_request(lambda r: r.path == f"{RAW}/{path}", since=mark)
    if streamed:
        def body_arrived():
            seen = s.recv(1 << 20, socket.MSG_PEEK)
            return b"\r\n\r\n" in seen and len(seen) > seen.index(b"\r\n\r\n") + 4
        wait_for(body_arrived, "no byte of the body before Gitea held the rest back")
    return s


def refused(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT).close()
    except ConnectionRefusedError:
        return True
    return False


@pytest.mark.parametrize("streamed,stop", [(False, signal.SIGTERM), (True, signal.SIGTERM),
                                           (False, signal.SIGINT)],
                         ids=["page-sigterm", "streamed-file-sigterm", "page-sigint"])
def test_a_stop_finishes_the_replies_in_flight_and_closes_the_rest(site, stoppable, streamed, stop):
    start, gates = stoppable
    v = start()
    content = bytes(range(256)) * (4096 if streamed else 16)  # 1 MiB / 4 KiB
    gate = hold(site, gates, "slow.bin", content, streamed)
    idle = Client(v.port)
    assert idle.request(HOST, "/index.html").status == 200
    slow = start_request(v, site, "slow.bin", streamed)

    mark = v.mark()
    v.proc.send_signal(stop)
    # The idle keep-alive connection and the one with a reply in flight.
    v.wait_line(("info", "Shutting down: draining 2 connections"), since=mark)
    assert refused(v.port), "the port still takes connections once the drain has begun"
    assert idle.closed_by_peer(), "an idle keep-alive connection stayed open"
    assert v.proc.poll() is None, "vesk ended before the reply in flight was out"

    gate.set()
    f = slow.makefile("rb")
    r = read_reply(f)
    assert (r.status, r.body) == (200, content)
    if not streamed:
        # The reply was made during the drain: it says that it is the connection's last.
        assert r.header("Connection") == "close"
    assert f.read() == b"", "the connection stayed open after its last reply"
    slow.close()

    assert v.wait_exit() == 0
    v.wait_line(("info", "Shut down: all connections drained"), since=mark)
    assert b"Listening failed" not in v.stdout


def test_a_keep_alive_connection_takes_no_request_after_its_reply_in_flight(site, stoppable):
    start, gates = stoppable
    v = start()
    gate = hold(site, gates, "slow.html", b"<p>slow</p>", streamed=False)
    slow = start_request(v, site, "slow.html", streamed=False)
    # A pipelined second request waits behind the first: the drain answers only the first.
    slow.sendall(build_request(HOST, "/index.html"))
    mark = v.mark()
    v.proc.send_signal(signal.SIGTERM)
    v.wait_line(("info", "Shutting down: draining 1 connections"), since=mark)
    gate.set()
    f = slow.makefile("rb")
    r = read_reply(f)
    assert (r.status, r.body, r.header("Connection")) == (200, b"<p>slow</p>", "close")
    assert f.read() == b""
    assert v.wait_exit() == 0


def test_the_drain_limit_closes_what_is_left_and_vesk_exits(site, stoppable):
    start, gates = stoppable
    v = start(env={"VESK_DRAIN_TIMEOUT": "1s"})
    hold(site, gates, "stuck.bin", bytes(1024 * 1024), streamed=True)  # never released
    slow = start_request(v, site, "stuck.bin", streamed=True)

    mark = v.mark()
    began = time.monotonic()
    v.proc.send_signal(signal.SIGTERM)
    v.wait_line(("info", "Shutting down: draining 1 connections"), since=mark)
    assert v.wait_exit() == 0
    assert time.monotonic() - began >= 1.0, "the drain ended before its limit"
    v.wait_line(("warning", "Shut down: 1 connections closed at the drain limit"), since=mark)
    # The client got the head and the first part of the body, then the end of the connection.
    got = b""
    while chunk := slow.recv(1 << 20):
        got += chunk
    slow.close()
    assert 300 * 1024 <= len(got) - got.index(b"\r\n\r\n") - 4 < 1024 * 1024


def test_a_second_signal_during_the_drain_ends_vesk_at_once(site, stoppable):
    start, gates = stoppable
    v = start()
    hold(site, gates, "slow.html", b"<p>slow</p>", streamed=False)
    slow = start_request(v, site, "slow.html", streamed=False)
    mark = v.mark()
    v.proc.send_signal(signal.SIGINT)
    v.wait_line(("info", "Shutting down: draining 1 connections"), since=mark)
    v.proc.send_signal(signal.SIGTERM)
    assert v.wait_exit() == 1
    v.wait_line(("warning", "Shutting down: stopped at once by a second signal"), since=mark)
    assert not any(l.msg.startswith("Shut down:") for l in v.lines(mark))
    slow.close()


def test_a_connection_that_has_sent_nothing_closes_at_once_one_with_part_of_a_head_is_answered(
        site, stoppable):
    start, gates = stoppable
    # Neither the head limit nor the drain limit would end the silent connection in this test.
    v = start(env={"VESK_REQUEST_HEAD_TIMEOUT": "10m", "VESK_DRAIN_TIMEOUT": "10m"})
    silent = socket.create_connection(("127.0.0.1", v.port), timeout=IO_TIMEOUT)
    partial = socket.create_connection(("127.0.0.1", v.port), timeout=IO_TIMEOUT)
    request = build_request(HOST, "/index.html")
    cut = request.index(b"\r\n") + 2  # the request line, none of the header fields
    partial.sendall(request[:cut])
    # Accepted in turn: once this one is answered, vesk has taken the two before it.
    assert Client(v.port).request(HOST, "/index.html").status == 200

    mark = v.mark()
    v.proc.send_signal(signal.SIGTERM)
    v.wait_line(lambda l: l.msg.startswith("Shutting down: draining"), since=mark)
    assert silent.recv(1) == b"", "a connection that had sent nothing stayed open"
    silent.close()
    assert v.proc.poll() is None, "vesk ended before the request under way was answered"

    partial.sendall(request[cut:])
    f = partial.makefile("rb")
    r = read_reply(f)
    assert (r.status, r.header("Connection")) == (200, "close")
    assert f.read() == b"", "the connection stayed open after its last reply"
    partial.close()
    assert v.wait_exit() == 0
    v.wait_line(("info", "Shut down: all connections drained"), since=mark)
