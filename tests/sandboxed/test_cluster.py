"""Several instances as one service through a shared PostgreSQL database, against pebble: one
account and one order for the cluster, a certificate obtained by one instance presented by the
other without an order of its own, and start-up failures of the database setting that name it
and never show the password. The set-up is in https.py and postgres.py."""

import json
import time

import pytest

import dnsmasq
from https import Setup, TlsVesk  # puts the black-box harness on the path
from harness import START_TIMEOUT, free_port  # noqa: E402
from postgres import PASSWORD, needs_postgres, pg  # noqa: F401 (a fixture)

pytestmark = [dnsmasq.needs_sandbox, needs_postgres]

ALPHA = "alpha.pages.example"


@pytest.fixture
def setup(tmp_path):
    with Setup(tmp_path) as s:
        yield s


def start_instance(setup, name, env, wait=True):
    """A vesk with files of its own (`name`-certs.json, `name`-acme.json) and `env` added. In a
    cluster each responder listens all the time, so each has a port of its own; the relay
    sends the validations to the first one's, which answers every instance's challenges."""
    port = free_port()
    challenge_port = setup.acme_port if name == "a" else free_port()
    args = setup.vesk_args(port, drop=("certs-file", "acme-file", "acme-port"))
    args += ["--certs-file", str(setup.workdir / f"{name}-certs.json"),
             "--acme-file", str(setup.workdir / f"{name}-acme.json"),
             "--acme-port", str(challenge_port)]
    v = TlsVesk(setup, args, port, env)
    setup.started.append(v)
    if wait:
        v.wait_serving()
    return v


def snapshot(setup, name):
    return json.loads((setup.workdir / f"{name}-certs.json").read_text())


def test_one_order_serves_every_instance(setup, pg):
    env = {"VESK_STATE_DATABASE": pg.conninfo()}
    a = start_instance(setup, "a", env)
    b = start_instance(setup, "b", env)
    # One account: the second instance took the first one's.
    assert (setup.workdir / "a-acme.json").read_text() == (setup.workdir / "b-acme.json").read_text()
    assert sum("ACME account registered" == m for _, m in a.messages() + b.messages()) == 1

    first = a.handshake(ALPHA)
    assert first.established, first.describe()
    assert first.certificate.issuer == setup.intermediate.subject
    assert setup.orders() == 1
    # B has it from the database, without an order.
    seen = b.handshake(ALPHA)
    assert seen.established, seen.describe()
    assert seen.certificate.serial == first.certificate.serial
    assert setup.orders() == 1
    assert not [m for _, m in b.messages() if m.startswith("Obtaining new certificate")]
    deadline = time.monotonic() + START_TIMEOUT
    while [r["domain"] for r in snapshot(setup, "b")["certificates"] or []] != [ALPHA]:
        assert time.monotonic() < deadline, snapshot(setup, "b")
        time.sleep(0.02)
    rows = pg.sql("SELECT name FROM vesk_certificates WHERE name <> '' ORDER BY name")
    assert rows == [[ALPHA]]

    # A session ticket of one instance resumes on the other, both ways.
    for issuer, resumer in ((a, b), (b, a)):
        session = setup.workdir / "session.pem"
        full = issuer.handshake(ALPHA, version="tls1_2", sess_out=session)
        assert full.established and not full.reused, full.describe()
        resumed = resumer.handshake(ALPHA, version="tls1_2", sess_in=session)
        assert resumed.established and resumed.reused, resumed.describe()


def test_files_of_a_single_instance_are_imported(setup, pg):
    single = start_instance(setup, "a", {})
    cert = single.handshake(ALPHA).certificate
    setup.stop_vesk(single)
    assert setup.orders() == 1

    env = {"VESK_STATE_DATABASE": pg.conninfo()}
    a = start_instance(setup, "a", env)
    b = start_instance(setup, "b", env)
    for v in (a, b):
        assert v.handshake(ALPHA).certificate.serial == cert.serial
    assert setup.orders() == 1
    assert not [m for _, m in b.messages() if m == "ACME account registered"]
    assert (setup.workdir / "b-acme.json").read_text() == (setup.workdir / "a-acme.json").read_text()


@pytest.mark.parametrize("case", ["wrong password", "malformed", "no rights"])
def test_bad_database_setting_stops_the_start(setup, pg, case):
    secret = "Not-The-" + PASSWORD
    if case == "wrong password":
        conninfo = pg.conninfo(secret)
    elif case == "malformed":
        conninfo = f"host={pg.dir} password={secret} nonsense"
    else:
        pg.sql(f"CREATE ROLE visitor LOGIN PASSWORD '{secret}'")
        pg.sql("REVOKE CREATE ON SCHEMA public FROM PUBLIC")
        conninfo = f"host={pg.dir} port=5432 dbname=postgres user=visitor password={secret}"
    v = start_instance(setup, "a", {"VESK_STATE_DATABASE": conninfo}, wait=False)
    assert v.wait_exit() == 1
    fatal = [m for level, m in v.messages() if level == "fatal"]
    assert len(fatal) == 1 and "VESK_STATE_DATABASE" in fatal[0], v.messages()
    assert not [l.raw for l in v.lines() if secret in l.raw]
