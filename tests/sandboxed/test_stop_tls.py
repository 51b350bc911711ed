"""A stop over TLS: replies in flight over HTTP/1.1 and HTTP/2 arrive whole, the HTTP/2
connection gets its two GOAWAYs, the port closes at once, and vesk exits 0."""

import concurrent.futures
import re
import signal
import socket
import threading

from https import SITE_OWNER, SITE_REPO, Setup

ALPHA = "alpha.pages.example"
RAW = f"/api/v1/repos/{SITE_OWNER}/{SITE_REPO}/raw"
GOAWAY = re.compile(r"\s*\(last_stream_id=(\d+), error_code=([A-Z_]+)")


def received_goaways(lines):
    """(last stream id, error code) of each GOAWAY that nghttp received, in order."""
    return [GOAWAY.match(detail).groups() for frame, detail in zip(lines, lines[1:])
            if " recv GOAWAY frame " in frame and GOAWAY.match(detail)]


def test_a_stop_finishes_http1_and_http2_replies_in_flight(tmp_path):
    with Setup(tmp_path) as s:
        v = s.start_vesk()
        assert not v.handshake(ALPHA).certificate.self_signed  # issued before the stop
        gate = threading.Event()
        pages = {"/slow-1.html": b"slow over http/1.1\n", "/slow-2.html": b"slow over h2\n"}
        for path, content in pages.items():
            s.gitea.add_file(SITE_OWNER, SITE_REPO, path[1:], content)
            s.gitea.set_fault(RAW + path, gate=gate)
        try:
            mark = s.gitea.mark()
            pool = concurrent.futures.ThreadPoolExecutor(1)
            http1 = pool.submit(v.curl, ALPHA, "/slow-1.html", http="1.1")
            http2 = v.nghttp(ALPHA, ["/slow-2.html"])
            for path in pages:
                s.gitea.wait_request(lambda r, p=path: r.path == RAW + p, since=mark)

            log_mark = v.mark()
            v.proc.send_signal(signal.SIGTERM)
            v.wait_line(("info", "Shutting down: draining 2 connections"), since=log_mark)
            try:
                socket.create_connection(("127.0.0.1", v.tls_port)).close()
                raise AssertionError("the port still takes connections once the drain has begun")
            except ConnectionRefusedError:
                pass
            # The announcement, then the last stream taken (the client's first, 13 for nghttp),
            # while the request still waits for Gitea.
            http2.wait(lambda _: len(received_goaways(http2.lines)) == 2)
            assert v.proc.poll() is None
        finally:
            gate.set()

        r = http1.result()
        pool.shutdown()
        assert r.returncode == 0, r.stderr
        assert (r.status, r.body) == (200, pages["/slow-1.html"])
        assert r.header("connection") == "close"
        rc, streams = http2.finish()
        assert rc == 0, "\n".join(http2.lines)
        (answer,) = [x for x in streams.values() if x["path"] == "/slow-2.html"]
        assert dict(answer["headers"]).get(":status") == "200"
        assert answer["ended"] and answer["data"] == len(pages["/slow-2.html"])
        assert received_goaways(http2.lines) == [("2147483647", "NO_ERROR"),
                                                 (str(max(streams)), "NO_ERROR")]

        assert v.wait_exit() == 0
        v.wait_line(("info", "Shut down: all connections drained"), since=log_mark)
