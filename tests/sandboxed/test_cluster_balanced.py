"""Three vesk instances as one service behind HAProxy in TCP mode, round robin on the TLS port and
on the challenge port that pebble validates through, so that handshakes and validations land on
instances other than the one that ordered: one order per name for the cluster, the certificate
presented by every instance without an order of its own, a dead instance's mark let go, one set
of ticket keys, the files of a single instance taken over, the client's address passed on by
the balancer, a stop with the responder open, the database away under load (wrk): stored
names served throughout, the fallback and no order for new ones, orders once it is back, and no
record lost; and a rolling restart under load without a failed request. The set-up is in https.py, postgres.py and haproxy.py."""

import contextlib
import json
import os
import signal
import socket
import subprocess
import threading
import time

import pytest

import dnsmasq
from haproxy import Frontend, HAProxy
from https import RECORDS, Setup, TlsVesk, s_client
from harness import IO_TIMEOUT, START_TIMEOUT, free_port  # noqa: E402
from postgres import needs_postgres, pg  # noqa: F401 (a fixture)

pytestmark = [dnsmasq.needs_sandbox, needs_postgres]

BALANCER = "127.0.0.2"
# Sites of their own, one name each, so that every case orders names nobody has ordered yet.
OWNERS = ["bravo", "charlie", "delta", "echo", "foxtrot", "golf"]
NAMES = [f"{o}.pages.example" for o in OWNERS]
# How soon the database lets a dead instance's marks go: its connection closes with the
# process, and the server ends the session (and its advisory locks) when it sees that.
MARK_RELEASE = 5.0


class Cluster:
    """PostgreSQL, pebble and its neighbours, three instances and the balancer in front."""

    def __init__(self, setup, pg, env=None):
        self.setup = setup
        self.pg = pg
        self.env = {"VESK_STATE_DATABASE": pg.conninfo(),
                    "VESK_PROXY_PROTOCOL_FROM": f"{BALANCER}/32", **(env or {})}
        self.instances = []
        self.challenge_ports = []

    def start(self, name, challenge_port=None, port=None):
        """Instance `name` with files of its own (`name`-certs.json, `name`-acme.json)."""
        port = port or free_port()
        challenge_port = challenge_port or free_port()
        args = self.setup.vesk_args(port, drop=("certs-file", "acme-file", "acme-port"))
        args += ["--certs-file", str(self.setup.workdir / f"{name}-certs.json"),
                 "--acme-file", str(self.setup.workdir / f"{name}-acme.json"),
                 "--acme-port", str(challenge_port)]
        v = TlsVesk(self.setup, args, port, self.env)
        self.setup.started.append(v)
        v.wait_serving()
        return v, challenge_port

    @contextlib.contextmanager
    def running(self, names=("a", "b", "c")):
        for name in names:
            v, challenge = self.start(name)
            self.instances.append(v)
            self.challenge_ports.append(challenge)
        frontends = [Frontend([("127.0.0.1", v.tls_port) for v in self.instances]),
                     Frontend([("127.0.0.1", p) for p in self.challenge_ports])]
        with HAProxy(self.setup.workdir, frontends, source=BALANCER) as lb:
            self.lb = lb
            self.setup.relay.target_port = lb.ports[1]
            yield self

    def orderers(self, name):
        return [v for v in self.instances
                if any(l.msg.startswith("Obtaining new certificate") and name in l.msg
                       for l in v.lines())]

    def served_key(self, name):
        return [v for v in self.instances
                if any(f"[{name}] Served key authentication" in l.raw for l in v.lines())]


def issued(handshake, setup):
    return handshake.established and handshake.certificate.issuer == setup.intermediate.subject


@pytest.fixture
def setup(tmp_path):
    records = RECORDS + [f"host-record={n},127.0.0.1" for n in NAMES]
    with Setup(tmp_path, records=records) as s:
        for owner, name in zip(OWNERS, NAMES):
            s.gitea.add_repo(owner, name)
            s.gitea.add_file(owner, name, "index.html", f"<h1>{owner}</h1>\n")
        yield s


@pytest.fixture
def cluster(setup, pg):
    with Cluster(setup, pg).running() as c:
        yield c


def wait_presented_by_all(cluster, name, serial, within):
    """Polls every instance until each presents `serial` for `name`; fails after `within`
    seconds. Returns how long it took."""
    started = time.monotonic()
    waiting = list(cluster.instances)
    while waiting:
        waiting = [v for v in waiting if v.handshake(name).certificate.serial != serial]
        assert not waiting or time.monotonic() - started < within, \
            f"{name} not presented by {[v.tls_port for v in waiting]} after {within} s"
    return time.monotonic() - started


def test_an_order_on_any_instance_is_presented_by_all_three(cluster):
    setup = cluster.setup
    crossed = 0
    for i, name in enumerate(NAMES[:3]):
        # Validations go round robin over the three; ordering on instances 0, 2, 1 puts most
        # of them on an instance that did not order.
        orderer = cluster.instances[(2 * i) % 3]
        before = setup.orders()
        first = orderer.handshake(name)
        assert issued(first, setup), first.describe()
        assert setup.orders() == before + 1
        wait_presented_by_all(cluster, name, first.certificate.serial, within=1.0)
        assert setup.orders() == before + 1
        assert cluster.orderers(name) == [orderer]
        crossed += cluster.served_key(name) != [orderer]
    assert crossed > 0, "every validation reached the ordering instance"


def test_simultaneous_first_handshakes_make_one_order(cluster):
    setup, name = cluster.setup, NAMES[3]
    results = [None] * 3
    go = threading.Barrier(3)

    def shake(i):
        go.wait()
        results[i] = cluster.instances[i].handshake(name)

    threads = [threading.Thread(target=shake, args=(i,)) for i in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(r.established for r in results), [r.describe() for r in results]
    assert setup.orders() == 1
    assert len(cluster.orderers(name)) == 1
    # The others answered with the fallback meanwhile, and present the certificate now.
    serial = next(r.certificate.serial for r in results if issued(r, setup))
    wait_presented_by_all(cluster, name, serial, within=START_TIMEOUT)
    assert setup.orders() == 1


def test_a_killed_instance_lets_its_mark_go(cluster):
    setup, name = cluster.setup, NAMES[4]
    doomed, heir = cluster.instances[0], cluster.instances[1]
    setup.relay.hold()  # the order waits in its validation, with the mark held
    since = setup.relay.mark()
    waiting = threading.Thread(target=doomed.handshake, args=(name,))
    waiting.start()
    setup.relay.wait_request(name, since=since, vesk=doomed)
    # Held: another instance answers with the fallback and orders nothing.
    assert not issued(heir.handshake(name), setup)
    assert cluster.orderers(name) == [doomed]

    doomed.exit_expected = True
    os.kill(doomed.proc.pid, signal.SIGKILL)
    doomed.proc.wait()
    killed = time.monotonic()
    setup.relay.release()
    waiting.join()
    while not cluster.orderers(name)[1:]:
        assert time.monotonic() - killed < MARK_RELEASE, "the mark outlived its instance"
        heir.handshake(name)
    # The heir's order completed, through validations on the two instances alive.
    assert issued(heir.handshake(name), setup)
    assert setup.orders() == 2


def test_a_ticket_from_one_instance_resumes_on_the_other_two(cluster):
    setup, name = cluster.setup, NAMES[5]
    first = cluster.instances[0].handshake(name)
    assert issued(first, setup)
    wait_presented_by_all(cluster, name, first.certificate.serial, within=START_TIMEOUT)
    for issuer in cluster.instances:
        session = setup.workdir / f"session-{issuer.tls_port}.pem"
        full = issuer.handshake(name, version="tls1_2", sess_out=session)
        assert full.established and not full.reused, full.describe()
        for resumer in cluster.instances:
            if resumer is issuer:
                continue
            resumed = resumer.handshake(name, version="tls1_2", sess_in=session)
            assert resumed.established and resumed.reused, resumed.describe()


def test_the_balancer_passes_the_client_address_on(cluster):
    marks = [v.mark() for v in cluster.instances]
    ports = []
    for _ in cluster.instances:  # round robin: one connection for each instance
        with socket.create_connection(("127.0.0.1", cluster.lb.ports[0]), timeout=IO_TIMEOUT) as c:
            ports.append(c.getsockname()[1])
            c.sendall(b"DELETE / HTTP/1.1\r\nHost: x\r\n\r\n")
            with contextlib.suppress(ConnectionResetError):
                while c.recv(65536):
                    pass
    # Each one's handshake error names the client as the balancer saw it.
    logged = {}
    deadline = time.monotonic() + START_TIMEOUT
    while len(logged) < len(ports):
        assert time.monotonic() < deadline, [l.raw for v in cluster.instances for l in v.lines()]
        for v, mark in zip(cluster.instances, marks):
            for port in ports:
                prefix = f"http: TLS handshake error from 127.0.0.1:{port}: "
                if any(l.msg.startswith(prefix) for l in v.lines(mark)):
                    logged[port] = v
        time.sleep(0.02)
    for v, mark in zip(cluster.instances, marks):
        assert not [l for l in v.lines(mark) if f"from {BALANCER}:" in l.msg]
    assert {id(v) for v in logged.values()} == {id(v) for v in cluster.instances}


def test_the_files_of_one_instance_are_served_by_all_three(setup, pg):
    name = NAMES[0]
    single = Cluster(setup, pg, env={"VESK_STATE_DATABASE": ""})
    alone, _ = single.start("a", challenge_port=setup.acme_port)  # where the relay sends
    first = alone.handshake(name)
    assert issued(first, setup), first.describe()
    cert = first.certificate
    setup.stop_vesk(alone)
    assert setup.orders() == 1

    with Cluster(setup, pg).running() as c:
        for v in c.instances:
            assert v.handshake(name).certificate.serial == cert.serial
        through = s_client(c.lb.ports[0], name)
        assert through.established and through.certificate.serial == cert.serial
        assert not [m for v in c.instances for _, m in v.messages() if m == "ACME account registered"]
    assert setup.orders() == 1


def test_the_order_budget_is_the_clusters(setup, pg):
    # Two new certificates a week for the account: two instances spend them, and the third,
    # which ordered none itself, refuses the next name.
    with Cluster(setup, pg, env={"VESK_ACME_NEW_CERTS_PER_WEEK": "2"}).running() as c:
        for v, name in zip(c.instances[:2], NAMES[:2]):
            hs = v.handshake(name)
            assert issued(hs, setup), hs.describe()
        # The certificate follows its order's end: once presented, the end is counted too.
        wait_presented_by_all(c, NAMES[1], hs.certificate.serial, within=START_TIMEOUT)
        third, refused = c.instances[2], NAMES[2]
        mark = third.mark()
        hs = third.handshake(refused)
        assert hs.established and not issued(hs, setup), hs.describe()
        warning = third.wait_line(lambda l: l.msg.startswith("ACME order budget refused"),
                                  since=mark)
        assert warning.level == "warning"
        assert (f"a certificate for {refused} (new name): 2 orders in 3 hours (limit 200), "
                "2 certificates for pages.example in a week (limit 2)") in warning.msg
        assert setup.orders() == 2


def test_a_stop_ends_the_instance_although_its_responder_listens(cluster):
    # Each responder has answered a request, and listens on for the others' validations.
    for port in cluster.challenge_ports:
        with socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT) as c:
            c.sendall(b"GET /.well-known/acme-challenge/nobodys HTTP/1.1\r\nHost: x\r\n\r\n")
            with contextlib.suppress(ConnectionResetError):
                while c.recv(65536):
                    pass
    for v in cluster.instances:
        mark = v.mark()
        v.proc.send_signal(signal.SIGTERM)
        assert v.wait_exit() == 0, "\n".join(l.raw for l in v.lines(mark))
        v.wait_line(("info", "Shut down: all connections drained"), since=mark)


def start_wrk(cluster, name):
    """wrk over HTTPS to `name` through the balancer, until stop_wrk."""
    return subprocess.Popen(["wrk", "-t", "2", "-c", "16", "-d", "3600s", "-H", f"Host: {name}",
                             f"https://{name}:{cluster.lb.ports[0]}/"],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def stop_wrk(wrk):
    """Stops wrk as a user would (SIGINT), which prints its figures; returns them."""
    wrk.send_signal(signal.SIGINT)
    out, _ = wrk.communicate(timeout=IO_TIMEOUT)
    return out


def snapshot_names(setup, name):
    return sorted(r["domain"] for r in
                  json.loads((setup.workdir / f"{name}-certs.json").read_text())["certificates"] or [])


def test_the_database_away_under_load(cluster):
    setup, pg = cluster.setup, cluster.pg
    stored, new = NAMES[2], NAMES[3]
    first = cluster.instances[0].handshake(stored)
    assert issued(first, setup), first.describe()
    wait_presented_by_all(cluster, stored, first.certificate.serial, within=START_TIMEOUT)
    wrk = start_wrk(cluster, stored)
    try:
        marks = [v.mark() for v in cluster.instances]
        pg.stop()
        for v, mark in zip(cluster.instances, marks):
            v.wait_line(lambda l: l.msg.startswith("State database connection lost"), since=mark)
        # A new name gets the fallback, on every instance and however often; no order.
        for v in cluster.instances:
            for _ in range(2):
                assert not issued(v.handshake(new), setup)
        assert setup.orders() == 1
        for v, mark in zip(cluster.instances, marks):
            refused = [l for l in v.lines(mark) if l.msg.startswith("State database unreachable: "
                                                                    "no certificate order")]
            assert len(refused) == 1, [l.raw for l in refused]
        pg.start()
        for v, mark in zip(cluster.instances, marks):
            v.wait_line(("info", "State database reached again"), since=mark)
        again = cluster.instances[1].handshake(new)
        assert issued(again, setup), again.describe()
        wait_presented_by_all(cluster, new, again.certificate.serial, within=START_TIMEOUT)
    finally:
        out = stop_wrk(wrk)
    assert " requests in " in out, out
    assert "Socket errors" not in out and "Non-2xx" not in out, out
    assert setup.orders() == 2
    # No record lost: the database and every snapshot hold what pebble issued.
    rows = pg.sql("SELECT name FROM vesk_certificates WHERE name <> '' ORDER BY name")
    assert rows == [[n] for n in sorted((stored, new))]
    deadline = time.monotonic() + START_TIMEOUT
    while any(snapshot_names(setup, n) != sorted((stored, new)) for n in "abc"):
        assert time.monotonic() < deadline, [snapshot_names(setup, n) for n in "abc"]
        time.sleep(0.02)


def test_a_rolling_restart_under_load_fails_no_request(cluster):
    setup = cluster.setup
    stored = NAMES[4]
    first = cluster.instances[0].handshake(stored)
    assert issued(first, setup), first.describe()
    wait_presented_by_all(cluster, stored, first.certificate.serial, within=START_TIMEOUT)
    wrk = start_wrk(cluster, stored)
    try:
        # One after the other, each on its own ports again: the balancer's servers stay as
        # they are, and it sends what the stopped one refuses to the others meanwhile.
        for i, name in enumerate("abc"):
            v = cluster.instances[i]
            mark = v.mark()
            v.proc.send_signal(signal.SIGTERM)
            assert v.wait_exit() == 0, "\n".join(l.raw for l in v.lines(mark))
            v.wait_line(("info", "Shut down: all connections drained"), since=mark)
            again, _ = cluster.start(name, challenge_port=cluster.challenge_ports[i],
                                     port=v.tls_port)
            cluster.instances[i] = again
    finally:
        out = stop_wrk(wrk)
    assert " requests in " in out, out
    assert "Socket errors" not in out and "Non-2xx" not in out, out
    assert setup.orders() == 1, "a restart ordered again"
