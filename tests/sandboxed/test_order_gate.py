"""Which handshakes make vesk order a certificate from pebble: only names that would serve a site
(an owner Gitea knows; an alias whose repository's CNAME file names it), and a name whose order
failed not again until its pause is over. The set-up is in https.py."""

import base64
import concurrent.futures
import random
import socket
import ssl
import string

import pytest

import dnsmasq
from https import RECORDS, Setup, pem_blocks
from harness import IO_TIMEOUT  # noqa: E402  (on the path through https)

pytestmark = dnsmasq.needs_sandbox

USERS = "/api/v1/users/"


def peer_certificate(port, name):
    """The DER certificate presented to a handshake for `name` (no verification)."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    with socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT) as s:
        with ctx.wrap_socket(s, server_hostname=name) as t:
            return t.getpeercert(binary_form=True)


def fallback_der(setup):
    pem = base64.b64decode(setup.store()["fallback"]["certificate"]).decode()
    return ssl.PEM_cert_to_DER_cert(pem_blocks(pem)[0])


def user_lookups(setup, since):
    return [t for t in setup.gitea.targets(since) if t.startswith(USERS)]


@pytest.fixture
def setup(tmp_path):
    records = RECORDS + [
        "host-record=team.pages.example,127.0.0.1",
        "host-record=bob.pages.example,127.0.0.1",
        "cname=www.bob.example,bob.pages.example",  # bob's site does not name it
    ]
    with Setup(tmp_path, records=records) as s:
        s.gitea.add_org("team")
        s.gitea.add_repo("bob", "bob.pages.example")
        s.gitea.add_file("bob", "bob.pages.example", "index.html", "bob")
        yield s


@pytest.mark.parametrize("name,reason", [
    ("nobody.pages.example", "Gitea knows no user or organisation nobody"),
    ("xpages.example", "it is not under pages.example"),
    ("www.bob.example", "no repository of bob serves it as bob.pages.example: "),
])
def test_a_name_that_serves_no_site_gets_the_fallback_and_orders_nothing(setup, name, reason):
    v = setup.start_vesk()
    for _ in range(3):
        assert peer_certificate(v.tls_port, name) == fallback_der(setup)
    line = v.wait_line(lambda l: l.msg.startswith(f"Not ordering a certificate for {name}: "),
                       since=v.ready)
    assert line.level == "debug" and reason in line.msg, line.raw
    # Once per name while its answer is kept, not once per handshake.
    assert len([l for l in v.lines(v.ready) if l.msg.startswith("Not ordering")]) == 1
    assert not [l for l in v.lines(v.ready) if "Obtaining" in l.msg]
    assert setup.orders() == 0


def test_random_names_under_the_pages_domain_order_nothing(setup):
    v = setup.start_vesk()
    rng = random.Random(17)
    owners = {"".join(rng.choices(string.ascii_lowercase + string.digits, k=12))
              for _ in range(1000)}
    names = [f"{o}.pages.example" for o in owners]
    fallback = fallback_der(setup)
    mark = setup.gitea.mark()
    with concurrent.futures.ThreadPoolExecutor(50) as pool:
        presented = list(pool.map(lambda n: peer_certificate(v.tls_port, n), names))
    assert all(p == fallback for p in presented)
    assert setup.orders() == 0
    # At most one question per owner, and none while the answers are kept.
    asked = user_lookups(setup, mark)
    assert len(asked) == len(set(asked)) <= len(owners)
    again = setup.gitea.mark()
    with concurrent.futures.ThreadPoolExecutor(50) as pool:
        list(pool.map(lambda n: peer_certificate(v.tls_port, n), names[:200]))
    assert user_lookups(setup, again) == []
    assert setup.orders() == 0
    assert v.proc.poll() is None


@pytest.mark.parametrize("name", ["alpha.pages.example", "team.pages.example"])
def test_an_existing_owner_gets_its_certificate_on_the_first_handshake(setup, name):
    v = setup.start_vesk()
    mark = setup.gitea.mark()
    hs = v.handshake(name)
    assert hs.established, hs.describe()
    ok, why = setup.verify(hs.chain, name)
    assert ok, why
    assert setup.orders() == 1
    assert user_lookups(setup, mark) == [USERS + name.split(".")[0]]
    # A stored, valid certificate is presented without asking Gitea.
    again = setup.gitea.mark()
    assert v.handshake(name).certificate.serial == hs.certificate.serial
    assert setup.gitea.targets(again) == []


def test_a_failed_order_is_not_tried_again_within_its_pause(setup):
    name = "late.pages.example"  # no address yet: pebble cannot validate it
    setup.gitea.add_user("late")
    v = setup.start_vesk()
    store = setup.certs_file.read_bytes()
    assert peer_certificate(v.tls_port, name) == fallback_der(setup)
    prefix = f"Failed to get certificate for {name}: "
    failed = v.wait_line(lambda l: l.msg.startswith(prefix), since=v.ready)
    assert failed.level == "error"
    pause = v.wait_line(lambda l: l.msg.startswith(f"No new certificate order for {name} before "),
                        since=v.ready)
    assert pause.level == "info" and pause.msg.endswith(" (1 failed in a row)"), pause.raw
    assert setup.orders() == 1
    assert setup.certs_file.read_bytes() == store

    # The name would validate now, but its pause (a minute) is not over.
    setup.dns.restart(setup.records + [f"host-record={name},127.0.0.1"])
    mark = v.mark()
    for _ in range(5):
        assert peer_certificate(v.tls_port, name) == fallback_der(setup)
    v.quiet_since(mark)
    assert not [l for l in v.lines(mark) if name in l.msg and "Obtaining" in l.msg]
    assert setup.orders() == 1

    # The pause lives in the process: a restarted vesk orders at once.
    setup.stop_vesk(v)
    v = setup.start_vesk()
    hs = v.handshake(name)
    ok, why = setup.verify(hs.chain, name)
    assert ok, why
    assert setup.orders() == 2
