"""vesk terminating TLS, seen from outside: the certificate chosen per handshake and obtained on
demand from pebble, the store and account files, protocol versions, cipher suites, ALPN, plain
HTTP on the TLS port, session resumption and HTTP/2. The set-up is in https.py."""

import concurrent.futures
import datetime
import itertools
import os
import socket
import ssl
import stat
import subprocess
import threading
import time
import urllib.request

import pytest
from hyperframe.frame import (DataFrame, Frame, GoAwayFrame, HeadersFrame, RstStreamFrame,
                              SettingsFrame)

import dnsmasq
from https import (PAGES_DOMAIN, PLAIN_HTTP_REPLY, SITE, SITE_OWNER, SITE_REPO, Setup, aes_hardware,
                   http_request)
from harness import IO_TIMEOUT, free_port  # noqa: E402  (on the path through https)

pytestmark = dnsmasq.needs_sandbox

ALPHA = "alpha.pages.example"
FALLBACK_SUBJECT = {"CN": PAGES_DOMAIN, "O": "Zevad Ezizer"}
INDEX = SITE["index.html"].encode()

STORE_READ = ("debug", "Certificate store read from disk")
STORE_MADE = [("debug", "Generating cert"), ("debug", "Certificate wrote to disk")]
ACCOUNT_READ = ("info", "ACME client data read from disk")
ACCOUNT_MADE = [("warning", "Failed to load ACME client data from disk. Generating new account"),
                ("info", "ACME account registered")]

_unique = itertools.count(1)


@pytest.fixture
def setup(tmp_path):
    with Setup(tmp_path) as s:
        yield s


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    """One vesk for the tests that change nothing; alpha.pages.example has its certificate."""
    with Setup(tmp_path_factory.mktemp("served")) as s:
        v = s.start_vesk()
        assert not v.handshake(ALPHA).certificate.self_signed
        yield v
        s.stop_vesk(v)


def in_background(fn, *args, **kwargs):
    pool = concurrent.futures.ThreadPoolExecutor(1)
    future = pool.submit(fn, *args, **kwargs)
    pool.shutdown(wait=False)
    return future


def in_order(messages, expected):
    """The expected (level, msg) pairs among `messages`, in the order they came."""
    return [m for m in messages if m in expected]


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def assert_issued(setup, hs, name):
    assert hs.established, hs.describe()
    ok, why = setup.verify(hs.chain, name)
    assert ok, why
    cert = hs.certificate
    assert cert.issuer == setup.intermediate.subject
    assert name in cert.names
    return cert


# ---- start-up


def test_first_start_makes_the_store_and_registers_an_account(setup):
    v = setup.start_vesk()
    messages = v.messages()
    assert in_order(messages, STORE_MADE + ACCOUNT_MADE) == STORE_MADE + ACCOUNT_MADE
    assert STORE_READ not in messages and ACCOUNT_READ not in messages

    assert mode(setup.certs_file) == 0o600 and mode(setup.acme_file) == 0o600
    assert not setup.store().get("certificates")
    fallback = setup.fallback()
    assert fallback.subject == FALLBACK_SUBJECT and fallback.self_signed
    # The stored fallback is the one presented.
    assert v.handshake("other.example").certificate.serial == fallback.serial


def test_restart_reads_both_files_and_presents_the_stored_certificate(setup):
    v = setup.start_vesk()
    issued = assert_issued(setup, v.handshake(ALPHA), ALPHA)
    setup.stop_vesk(v)
    store, account = setup.certs_file.read_bytes(), setup.acme_file.read_bytes()
    orders = setup.orders()

    v = setup.start_vesk()
    messages = v.messages()
    assert in_order(messages, [STORE_READ, ACCOUNT_READ]) == [STORE_READ, ACCOUNT_READ]
    assert not in_order(messages, STORE_MADE + ACCOUNT_MADE)
    assert v.handshake(ALPHA).certificate.serial == issued.serial
    assert setup.orders() == orders
    assert v.quiet_since(v.ready) == []
    assert (setup.certs_file.read_bytes(), setup.acme_file.read_bytes()) == (store, account)


@pytest.mark.parametrize("missing", ["acme-email", "acme-file", "certs-file"])
def test_acme_needs_its_files_and_address(setup, missing):
    v = setup.start_vesk(wait=False, drop=(missing,))
    assert v.wait_exit() == 1
    assert v.messages()[-1:] == [("fatal", "Failed to run app: The options acme-file, acme-email, "
                                           "and certs-file are required")]
    assert not setup.certs_file.exists() and not setup.acme_file.exists()


# ---- the certificate of a handshake


@pytest.mark.parametrize("name", [
    "other.example",  # an address but no canonical name
    "away.example.net",  # a canonical name outside the pages domain
    "alpha.PAGES.example",  # the suffix is compared as sent, letter case included
    "pages.example.org",  # holds the domain but does not end with it
])
def test_name_not_ours_gets_the_fallback(served, name):
    mark, orders = served.mark(), served.setup.orders()
    hs = served.handshake(name)
    assert hs.established, hs.describe()
    assert hs.certificate.serial == served.setup.fallback().serial
    warning = f"Got ServerName for Domain {name} that we're not responsible for"
    served.wait_line(("warning", warning), since=mark)
    assert not [l for l in served.lines(mark) if "Obtaining" in l.msg]
    assert served.setup.orders() == orders


@pytest.mark.parametrize("name,page", [
    (ALPHA, INDEX),
    ("www.custom.example", INDEX),  # a custom domain: its CNAME points to alpha.pages.example
])
def test_new_name_gets_its_own_certificate_from_the_authority(setup, name, page):
    v = setup.start_vesk()
    cert = assert_issued(setup, v.handshake(name), name)
    v.wait_line(("debug", f"Obtaining new certificate for {name}..."), since=v.ready)
    record = setup.stored(name)
    assert record["leaf"].serial == cert.serial
    assert mode(setup.certs_file) == 0o600
    assert setup.orders() == 1

    mark = v.mark()
    assert v.handshake(name).certificate.serial == cert.serial
    assert v.quiet_since(mark) == []
    assert setup.orders() == 1

    # A client that checks chain and name.
    r = v.curl(name, "/")
    assert r.returncode == 0, r.stderr
    if page is not None:
        assert (r.status, r.body) == (200, page)


def test_handshake_during_a_first_issuance_gets_the_fallback_and_orders_nothing(setup):
    v = setup.start_vesk()
    setup.relay.hold()
    try:
        first = in_background(v.handshake, ALPHA)
        setup.relay.wait_request(ALPHA, vesk=v, unless=first.done)  # the issuance waits
        other = v.handshake(ALPHA)
        assert other.established, other.describe()
        assert other.certificate.serial == setup.fallback().serial
    finally:
        setup.relay.release()
    assert_issued(setup, first.result(), ALPHA)
    assert setup.orders() == 1
    obtaining = ("debug", f"Obtaining new certificate for {ALPHA}...")
    assert v.messages().count(obtaining) == 1


def test_a_stalled_handshake_is_closed_quietly_but_obtaining_a_certificate_is_not_its_time(setup):
    v = setup.start_vesk(env={"VESK_TLS_HANDSHAKE_TIMEOUT": "1s"})
    mark = v.mark()
    setup.relay.hold()
    try:
        first = in_background(v.handshake, ALPHA)
        setup.relay.wait_request(ALPHA, vesk=v, unless=first.done)  # the issuance waits
        # Peers that send nothing, or a record header and then nothing, started after the
        # issuance: once they are closed, the waiting handshake has been held past the limit.
        for sent in (b"", b"\x16\x03\x01\x01\x00"):
            with socket.create_connection(("127.0.0.1", v.tls_port), timeout=IO_TIMEOUT) as s:
                s.sendall(sent)
                assert s.recv(1) == b""
    finally:
        setup.relay.release()
    assert_issued(setup, first.result(), ALPHA)
    assert not [l.raw for l in v.lines(mark) if "TLS handshake error" in l.msg]


def test_due_certificate_is_renewed_while_other_handshakes_get_the_old_one(setup):
    v = setup.start_vesk()
    old = assert_issued(setup, v.handshake(ALPHA), ALPHA)
    setup.stop_vesk(v)
    setup.set_stored_not_after(ALPHA, "2001-02-03T04:05:06Z")

    v = setup.start_vesk()
    relayed = setup.relay.mark()
    setup.relay.hold()
    try:
        renewing = in_background(v.handshake, ALPHA)
        setup.relay.wait_request(ALPHA, since=relayed, vesk=v, unless=renewing.done)
        during = v.handshake(ALPHA)
        assert during.established, during.describe()
        assert during.certificate.serial == old.serial
    finally:
        setup.relay.release()
    new = assert_issued(setup, renewing.result(), ALPHA)
    assert new.serial != old.serial

    messages = v.messages(v.ready)
    expired = ("debug", f"Certificate for {ALPHA} expired, renewing")
    server_name = ("debug", f"TLS ServerName: {ALPHA}")
    assert expired in messages and server_name in messages, messages
    assert messages.index(expired) < messages.index(server_name)
    record = setup.stored(ALPHA)
    assert record["leaf"].serial == new.serial
    not_after = datetime.datetime.fromisoformat(record["not_after"].replace("Z", "+00:00"))
    assert not_after > datetime.datetime.now(datetime.timezone.utc)
    assert setup.orders() == 2
    assert v.handshake(ALPHA).certificate.serial == new.serial


# ---- protocol versions, suites, ALPN


@pytest.mark.parametrize("version,negotiated", [
    (None, "TLSv1.3"),
    ("tls1_3", "TLSv1.3"),
    ("tls1_2", "TLSv1.2"),
    ("tls1_1", None),
    ("tls1", None),
])
def test_protocol_versions(served, version, negotiated):
    mark = served.mark()
    hs = served.handshake(ALPHA, version=version)
    if negotiated:
        assert hs.version == negotiated, hs.describe()
        assert ALPHA in hs.certificate.names
        return
    assert not hs.established and hs.alert == 70, hs.describe()  # protocol_version
    assert served.handshake_error(hs.local_port, mark)


ECDHE_RSA = ["ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES256-GCM-SHA384",
             "ECDHE-RSA-CHACHA20-POLY1305"]


@pytest.mark.parametrize("offered,chosen", [
    *[(suite, suite) for suite in ECDHE_RSA],
    # Allowed, but they need an ECDSA certificate; vesk's are RSA.
    ("ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305",
     None),
    ("AES128-GCM-SHA256:AES256-GCM-SHA384", None),  # no forward secrecy
    ("DHE-RSA-AES128-GCM-SHA256:DHE-RSA-CHACHA20-POLY1305", None),
    ("ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA384:ECDHE-RSA-AES128-SHA256", None),  # CBC
])
def test_tls12_suites(served, offered, chosen):
    mark = served.mark()
    hs = served.handshake(ALPHA, version="tls1_2", cipher=offered)
    if chosen:
        assert hs.cipher == chosen, hs.describe()
    else:
        assert not hs.established and hs.alert == 40, hs.describe()  # handshake_failure
        assert served.handshake_error(hs.local_port, mark)


AES_HARDWARE = aes_hardware()
AES128_12, AES256_12, CHACHA12 = ECDHE_RSA
AES128_13, AES256_13, CHACHA13 = ("TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384",
                                  "TLS_CHACHA20_POLY1305_SHA256")


@pytest.mark.parametrize("version,offered,with_aes,without_aes", [
    ("tls1_2", [AES256_12, CHACHA12, AES128_12], AES128_12, CHACHA12),
    ("tls1_2", [AES256_12, CHACHA12], AES256_12, CHACHA12),
    ("tls1_2", [CHACHA12, AES256_12, AES128_12], CHACHA12, CHACHA12),
    ("tls1_3", [AES256_13, CHACHA13, AES128_13], AES128_13, CHACHA13),
    ("tls1_3", [CHACHA13, AES256_13, AES128_13], CHACHA13, CHACHA13),
])
def test_server_chooses_the_suite_by_its_own_order(served, version, offered, with_aes, without_aes):
    suites = {"cipher" if version == "tls1_2" else "ciphersuites": ":".join(offered)}
    hs = served.handshake(ALPHA, version=version, **suites)
    assert hs.cipher == (with_aes if AES_HARDWARE else without_aes), hs.describe()


@pytest.mark.parametrize("offered,negotiated,answer", [
    (None, None, "http"),
    ("http/1.1", "http/1.1", "http"),
    ("h2,http/1.1", "http/1.1", "http"),
    ("http/1.1,h2", "http/1.1", "http"),
    ("h2,http/1.0", "http/1.0", "http"),
    ("h2", "h2", "h2"),
    ("h2c", "h2c", "closed"),
    ("http/0.9", "http/0.9", "closed"),
    ("http/1.1,http/0.9", "http/0.9", "closed"),  # the server's order wins
    ("spdy/3,x-unknown", None, "alert"),
])
def test_alpn(served, offered, negotiated, answer):
    mark = served.mark()
    hs = served.handshake(ALPHA, alpn=offered, send=http_request(ALPHA))
    if answer == "alert":
        assert not hs.established and hs.alert == 120, hs.describe()  # no_application_protocol
        assert served.handshake_error(hs.local_port, mark)
        return
    assert hs.established and hs.alpn == negotiated, hs.describe()
    if answer == "http":
        assert hs.data.startswith(b"HTTP/1.1 200 ") and hs.data.endswith(INDEX), hs.data
    elif answer == "h2":
        # The server speaks first in HTTP/2: its SETTINGS frame (type 4 on stream 0).
        assert len(hs.data) >= 9 and hs.data[3] == 4 and hs.data[5:9] == b"\0\0\0\0", hs.data
    else:
        assert hs.data == b""


# ---- plain HTTP on the TLS port, resumption


@pytest.mark.parametrize("method,reply,logged", [
    ("GET", PLAIN_HTTP_REPLY, False),
    ("HEAD", PLAIN_HTTP_REPLY, False),
    ("OPTIONS", PLAIN_HTTP_REPLY, False),
    ("DELETE", b"", True),  # not taken for HTTP: an ordinary failed handshake
])
def test_plain_http_on_the_tls_port(served, method, reply, logged):
    mark = served.mark()
    got, port = served.plain(f"{method} / HTTP/1.1\r\nHost: {ALPHA}\r\n\r\n".encode())
    assert got == reply
    if logged:
        assert served.handshake_error(port, mark)
    lines = served.quiet_since(mark)
    assert len(lines) == int(logged), [l.raw for l in lines]


@pytest.mark.parametrize("version,negotiated", [("tls1_2", "TLSv1.2"), ("tls1_3", "TLSv1.3")])
def test_saved_session_is_resumed(served, tmp_path, version, negotiated):
    session = tmp_path / "session.pem"
    first = served.handshake(ALPHA, version=version, sess_out=session, send=http_request(ALPHA))
    assert first.version == negotiated and not first.reused, first.describe()
    again = served.handshake(ALPHA, version=version, sess_in=session, send=http_request(ALPHA))
    assert again.version == negotiated and again.reused, again.describe()
    assert again.data.startswith(b"HTTP/1.1 200 "), again.data


# ---- HTTP over TLS


@pytest.mark.parametrize("http,version", [
    ("1.1", "1.1"),
    # curl offers h2 and http/1.1: vesk's own order puts http/1.1 first.
    ("2", "1.1"),
])
def test_curl_fetches_the_site(served, http, version):
    for path, content in [("/", SITE["index.html"]), ("/about.html", SITE["about.html"])]:
        r = served.curl(ALPHA, path, http=http)
        assert r.returncode == 0, r.stderr
        assert (r.version, r.status, r.body) == (version, 200, content.encode())
        assert r.header("server") == "vesk"


def test_http2_streams_of_one_connection_are_answered_independently(served):
    gitea = served.setup.gitea
    slow = f"/slow-{next(_unique)}.html"
    gitea.add_file(SITE_OWNER, SITE_REPO, slow[1:], "slow\n")
    held = f"/api/v1/repos/{SITE_OWNER}/{SITE_REPO}/raw{slow}"
    gate = threading.Event()
    gitea.set_fault(held, gate=gate, times=1)
    mark = gitea.mark()
    run = served.nghttp(ALPHA, [slow, "/about.html", "/"])
    try:
        gitea.wait_request(lambda r: r.path == held, since=mark)
        # While the first stream waits for Gitea, the others are answered in full.
        streams = run.wait(lambda s: sum(1 for x in s.values()
                                         if x["path"] in ("/about.html", "/") and x["ended"]) == 2)
        assert not [x for x in streams.values() if x["path"] == slow and x["ended"]]
    finally:
        gate.set()
    rc, streams = run.finish()
    assert rc == 0, "\n".join(run.lines)
    assert "The negotiated protocol: h2" in run.lines
    lengths = {slow: 5, "/about.html": len(SITE["about.html"]), "/": len(INDEX)}
    answers = {x["path"]: x for x in streams.values() if x["path"] in lengths}
    assert sorted(answers) == sorted(lengths)
    for path, x in answers.items():
        headers = dict(x["headers"])
        assert (headers.get(":status"), headers.get("server")) == ("200", "vesk"), (path, x)
        assert x["ended"] and x["data"] == lengths[path], (path, x)


# ---- hostile HTTP/2 clients

H2_PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
ENHANCE_YOUR_CALM = 0xb


def hpack_literal(name, value, indexed=False):
    """A field as a literal with a new name (HPACK by hand, so that the test knows what is in the
    server's table); `indexed` adds it to the table."""
    def length(n):
        if n < 127:
            return bytes([n])
        out, n = bytearray([127]), n - 127
        while n >= 128:
            out.append(0x80 | (n & 0x7f))
            n >>= 7
        return bytes(out + bytes([n]))
    name, value = name.encode(), value.encode()
    return (b"\x40" if indexed else b"\x00") + length(len(name)) + name + length(len(value)) + value


class H2Frames:
    """The frames a TLS socket brings, SETTINGS acknowledged; None once the server has closed."""

    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""

    def _take(self, n):
        while len(self.buffer) < n:
            try:
                chunk = self.sock.recv(65536)
            except (ConnectionResetError, ssl.SSLError):
                chunk = b""
            if not chunk:
                return None
            self.buffer += chunk
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def next(self):
        head = self._take(9)
        if head is None:
            return None
        frame, length = Frame.parse_frame_header(memoryview(head))
        body = self._take(length)
        if body is None:
            return None
        frame.parse_body(memoryview(body))
        if isinstance(frame, SettingsFrame) and "ACK" not in frame.flags:
            self.sock.sendall(SettingsFrame(0, flags=["ACK"]).serialize())
        return frame


def test_an_hpack_bomb_client_is_cut_off(served):
    """A big field in the server's table, then requests naming it 12,000 times a byte each: each
    is reset at once, and the connection soon ends with GOAWAY ENHANCE_YOUR_CALM."""
    context = ssl.create_default_context(cafile=str(served.setup.root_file))
    context.set_alpn_protocols(["h2"])
    request = b"".join(hpack_literal(n, v) for n, v in [
        (":method", "GET"), (":scheme", "https"), (":authority", ALPHA), (":path", "/")])
    both = ["END_HEADERS", "END_STREAM"]
    with socket.create_connection(("127.0.0.1", served.tls_port), timeout=IO_TIMEOUT) as raw, \
            context.wrap_socket(raw, server_hostname=ALPHA) as tls:
        assert tls.selected_alpn_protocol() == "h2"
        frames = H2Frames(tls)
        seed = HeadersFrame(1, request + hpack_literal("x-bomb", "b" * 4000, indexed=True),
                            flags=both)
        tls.sendall(H2_PREFACE + SettingsFrame(0).serialize() + seed.serialize())
        body = b""
        while True:
            frame = frames.next()
            assert frame is not None, "closed before the page"
            if isinstance(frame, DataFrame) and frame.stream_id == 1:
                body += frame.data
                if "END_STREAM" in frame.flags:
                    break
        assert body == INDEX

        # One bomb at a time, each waited for; the rule on a run of streams ends it by the
        # hundredth, however slow the machine.
        resets, goaway, stream = [], None, 3
        while goaway is None and stream < 2 * 200:
            try:
                tls.sendall(HeadersFrame(stream, request + b"\xbe" * 12000, flags=both).serialize())
            except OSError:
                break
            while True:
                frame = frames.next()
                if frame is None or isinstance(frame, GoAwayFrame):
                    goaway = frame
                    break
                if isinstance(frame, RstStreamFrame) and frame.stream_id == stream:
                    resets.append(frame.error_code)
                    break
                if frame.stream_id == stream and "END_STREAM" in frame.flags:
                    resets.append("answered")
                    break
            stream += 2
        while goaway is None and (frame := frames.next()) is not None:
            if isinstance(frame, GoAwayFrame):
                goaway = frame
        assert goaway is not None and goaway.error_code == ENHANCE_YOUR_CALM, (goaway, resets)
        assert 1 <= len(resets) < 100, resets
        # Each bomb cost a reset, not an answer: its fields were not all decoded.
        assert set(resets) == {ENHANCE_YOUR_CALM}, resets
        assert frames.next() is None  # and the connection is closed

    # Another client is served as before.
    r = served.curl(ALPHA, "/", http="2")
    assert (r.returncode, r.status, r.body) == (0, 200, INDEX), r.stderr


# ---- metrics


def scrape(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=IO_TIMEOUT) as r:
        return r.read().decode()


def metric_total(text, family, **labels):
    """The sum of `family`'s samples whose labels include `labels`."""
    s = 0.0
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        series, value = line.rsplit(" ", 1)
        if series.split("{", 1)[0] == family and \
                all(f'{k}="{v}"' in series for k, v in labels.items()):
            s += float(value)
    return s


def test_metrics_tell_handshakes_certificate_choices_and_the_store(setup):
    mport = free_port()
    v = setup.start_vesk(env={"VESK_METRICS_LISTEN": f"127.0.0.1:{mport}"})
    before = scrape(mport)
    assert_issued(setup, v.handshake(ALPHA), ALPHA)  # ordered from pebble
    assert v.handshake(ALPHA).established  # the stored one
    assert v.handshake("other.example").established  # not ours: the fallback
    assert v.plain(f"GET / HTTP/1.1\r\nHost: {ALPHA}\r\n\r\n".encode())[0] == PLAIN_HTTP_REPLY
    assert v.plain(b"DELETE / HTTP/1.1\r\n\r\n")[0] == b""  # no TLS and no HTTP it takes
    want = {
        ("vesk_tls_handshakes_total", "outcome", "full"): 3,
        ("vesk_tls_handshakes_total", "outcome", "plain_http"): 1,
        ("vesk_tls_handshakes_total", "outcome", "failed_protocol"): 1,
        ("vesk_tls_certificate_selections_total", "outcome", "obtained"): 1,
        ("vesk_tls_certificate_selections_total", "outcome", "stored_valid"): 1,
        ("vesk_tls_certificate_selections_total", "outcome", "fallback_not_ours"): 1,
        ("vesk_certificate_issuances_total", "outcome", "succeeded"): 1,
        ("vesk_certificate_issuances_total", "outcome", "failed"): 0,
    }

    def grown(text):
        return {k: metric_total(text, k[0], **{k[1]: k[2]}) -
                metric_total(before, k[0], **{k[1]: k[2]}) for k in want}

    # A handshake is counted once the server's side of it ends, which the client may not wait
    # for: polled until the counts are there.
    deadline = time.monotonic() + IO_TIMEOUT
    text = scrape(mport)
    while grown(text) != want and time.monotonic() < deadline:
        time.sleep(0.05)
        text = scrape(mport)
    assert grown(text) == want
    checked = subprocess.run(["promtool", "check", "metrics"], input=text.encode(),
                             capture_output=True)
    assert checked.returncode == 0, checked.stdout.decode() + checked.stderr.decode()
    assert metric_total(text, "vesk_certificate_issuance_duration_seconds_count") == 1
    assert metric_total(text, "vesk_certificates") == 1
    # The one order, in the account's 3 hours and its registered domain's week.
    assert metric_total(text, "vesk_acme_budget_used", window="orders_3h") == 1
    assert metric_total(text, "vesk_acme_budget_used", window="domain_certificates_week") == 1
    assert metric_total(text, "vesk_acme_budget_limit", window="orders_3h") == 250
    leaf = setup.stored(ALPHA)["pem"]
    expiry = subprocess.run(["openssl", "x509", "-noout", "-enddate"], input=leaf,
                            capture_output=True, text=True, check=True).stdout
    not_after = datetime.datetime.strptime(expiry.strip().partition("=")[2],
                                           "%b %d %H:%M:%S %Y %Z")
    assert metric_total(text, "vesk_certificate_soonest_expiry_timestamp_seconds") == \
        not_after.replace(tzinfo=datetime.timezone.utc).timestamp()
    setup.stop_vesk(v)
