"""A stop over TLS: replies in flight over HTTP/1.1 and HTTP/2 arrive whole, the HTTP/2
connection gets its two GOAWAYs, the port closes at once, and vesk exits 0. A handshake waiting
for its certificate gets it, and it is in the store file after the exit; no order starts during
the drain; an issuance that never ends is ended by the drain limit, leaving the store whole."""

import concurrent.futures
import json
import re
import signal
import socket
import ssl
import threading
import time

from https import SITE_OWNER, SITE_REPO, Certificate, Setup
from harness import IO_TIMEOUT  # noqa: E402  (on the path through https)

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


def in_background(fn, *args):
    pool = concurrent.futures.ThreadPoolExecutor(1)
    future = pool.submit(fn, *args)
    pool.shutdown(wait=False)
    return future


def draining(v, since):
    return v.wait_line(lambda l: l.msg.startswith("Shutting down: draining"), since=since)


def temporaries(setup):
    return sorted(p.name for p in setup.workdir.iterdir() if ".tmp-" in p.name)


def test_a_handshake_waiting_for_its_issuance_gets_the_certificate_and_the_store_keeps_it(
        tmp_path):
    with Setup(tmp_path) as s:
        s.gitea.add_user("bob")  # bob.pages.example would be ordered for, but for the stop
        v = s.start_vesk()
        fallback = s.fallback().serial
        s.relay.hold()
        try:
            issuing = in_background(v.handshake, ALPHA)
            s.relay.wait_request(ALPHA, vesk=v, unless=issuing.done)  # the issuance waits
            # A client that has connected but not yet sent its hello, and one handshake after
            # it: once that is done, vesk has taken the silent connection too.
            silent = socket.create_connection(("127.0.0.1", v.tls_port), timeout=IO_TIMEOUT)
            assert v.handshake(ALPHA).established

            mark = v.mark()
            v.proc.send_signal(signal.SIGTERM)
            draining(v, mark)
            # Its hello comes during the drain: it gets the fallback, and no order starts.
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            with ctx.wrap_socket(silent, server_hostname="bob.pages.example") as late:
                presented = Certificate.from_pem(
                    ssl.DER_cert_to_PEM_cert(late.getpeercert(binary_form=True)))
            assert presented.serial == fallback
            assert not issuing.done(), "the handshake waiting for its issuance ended"
            assert v.proc.poll() is None, "vesk ended with an issuance under way"
        finally:
            s.relay.release()  # the pending challenge is answered during the drain

        issued = issuing.result()
        assert issued.established, issued.describe()
        assert not issued.certificate.self_signed
        assert ALPHA in issued.certificate.names
        assert v.wait_exit() == 0
        v.wait_line(("info", "Shut down: all connections drained"), since=mark)
        assert s.stored(ALPHA)["leaf"].serial == issued.certificate.serial
        assert s.stored("bob.pages.example") is None
        assert s.orders() == 1
        assert temporaries(s) == []


def test_the_drain_limit_ends_an_issuance_that_never_completes(tmp_path):
    with Setup(tmp_path) as s:
        v = s.start_vesk(env={"VESK_DRAIN_TIMEOUT": "2s"})
        before = s.store()
        s.relay.hold()  # never released: pebble's validation waits for ever
        issuing = in_background(v.handshake, ALPHA)
        s.relay.wait_request(ALPHA, vesk=v, unless=issuing.done)

        mark = v.mark()
        began = time.monotonic()
        v.proc.send_signal(signal.SIGTERM)
        draining(v, mark)
        assert v.wait_exit() == 0
        assert time.monotonic() - began >= 2.0, "the drain ended before its limit"
        v.wait_line(("warning", "Shut down: 1 connections closed at the drain limit"),
                    since=mark)
        assert not issuing.result().established
        # The store is what it was, whole, and nothing of a write is left beside it.
        assert json.loads(s.certs_file.read_text()) == before
        assert s.stored(ALPHA) is None
        assert temporaries(s) == []
