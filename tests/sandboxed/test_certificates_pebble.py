"""Certificate creation and the store file against a real authority (pebble), driven through
vesk_certificates_probe: an issued certificate becomes a store record with its chain, its
NotAfter follows the certificate's own lifetime, and a failed issuance leaves the store alone."""

import base64
import calendar
import json
import os
import re
import stat
import subprocess
import time

import pytest

from pebble import ROOT, DnsServer, Pebble, in_sandbox

pytestmark = pytest.mark.skipif(not in_sandbox(), reason="runs inside tests/sandbox/run")

NAMES = {"alpha.pages.example": "127.0.0.1", "beta.pages.example": "127.0.0.1"}
DAY_NS = 86400 * 10**9


def probe_binary():
    path = os.environ.get("VESK_CERTIFICATES_PROBE",
                          str(ROOT / "build" / "internal" / "certificates" / "vesk_certificates_probe"))
    if not os.access(path, os.X_OK):
        raise RuntimeError(f"vesk_certificates_probe not found at {path}; build first or set "
                           "VESK_CERTIFICATES_PROBE")
    return path


def run_probe(ca, tmp_path, *names):
    cmd = [probe_binary(), "--store", str(tmp_path / "certs.json"), "--pages-domain", "pages.example",
           "--account", str(tmp_path / "acme.json"), "--server", ca.directory_url,
           "--email", "ops@example.org", "--host", "127.0.0.1", "--port", str(ca.http_port)]
    for name in names:
        cmd += ["--issue", name]
    proc = subprocess.run(cmd, env=ca.client_env(), capture_output=True, text=True, timeout=240)
    events = [json.loads(line) for line in proc.stdout.splitlines() if line.startswith("{")]
    return proc, events


def event(events, kind):
    found = [e for e in events if e["event"] == kind]
    assert found, f"no {kind} event in {events}"
    return found


def rfc3339_ns(text):
    """Nanoseconds since the epoch of an RFC 3339 time, with every fraction digit kept."""
    m = re.fullmatch(r"(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(?:\.(\d{1,9}))?(Z|[+-]\d\d:\d\d)", text)
    assert m, text
    y, mo, d, h, mi, s = (int(g) for g in m.groups()[:6])
    ns = calendar.timegm((y, mo, d, h, mi, s)) * 10**9 + int((m.group(7) or "0").ljust(9, "0"))
    if m.group(8) != "Z":
        sign = 1 if m.group(8)[0] == "+" else -1
        ns -= sign * (int(m.group(8)[1:3]) * 3600 + int(m.group(8)[4:6]) * 60) * 10**9
    return ns


def cert_dates_ns(pem):
    out = subprocess.run(["openssl", "x509", "-noout", "-startdate", "-enddate"], input=pem,
                         capture_output=True, text=True, check=True).stdout
    dates = dict(line.split("=", 1) for line in out.splitlines())
    parse = lambda v: calendar.timegm(time.strptime(v, "%b %d %H:%M:%S %Y GMT")) * 10**9
    return parse(dates["notBefore"]), parse(dates["notAfter"])


def stored_record(tmp_path, domain):
    doc = json.loads((tmp_path / "certs.json").read_text())
    found = [r for r in doc["certificates"] if r["domain"] == domain]
    assert len(found) == 1, doc["certificates"]
    return found[0]


@pytest.fixture
def dns(tmp_path):
    with DnsServer(tmp_path, NAMES) as server:
        yield server


def test_issued_certificate_is_stored_with_its_chain_and_survives_a_restart(tmp_path, dns):
    with Pebble(tmp_path, dns.port) as ca:
        proc, events = run_probe(ca, tmp_path, "alpha.pages.example")
        assert proc.returncode == 0, proc.stderr
        root = ca.issuing_root()

        assert event(events, "store")[0]["source"] == "new"
        obtained = event(events, "obtain")[0]
        record = obtained["record"]
        assert record["domain"] == "alpha.pages.example"
        assert record["certificate_url"].startswith(f"https://127.0.0.1:{ca.port}/")
        assert not record["tls_empty"]
        # pebble's default certificates live for years: the record falls due after sixty days.
        not_after = rfc3339_ns(record["not_after"])
        assert rfc3339_ns(obtained["started"]) + 60 * DAY_NS <= not_after
        assert not_after <= rfc3339_ns(obtained["finished"]) + 60 * DAY_NS

        assert stat.S_IMODE(os.stat(tmp_path / "certs.json").st_mode) == 0o600
        stored = stored_record(tmp_path, "alpha.pages.example")
        assert stored["not_after"] == record["not_after"]
        certificate = base64.b64decode(stored["certificate"], validate=True).decode()
        issuer = base64.b64decode(stored["issuer_certificate"], validate=True).decode()
        key = base64.b64decode(stored["private_key"], validate=True).decode()
        assert key.startswith("-----BEGIN RSA PRIVATE KEY-----\n")
        assert certificate.endswith(issuer) and certificate != issuer
        blocks = certificate.count("-----BEGIN CERTIFICATE-----")
        assert blocks == 1 + issuer.count("-----BEGIN CERTIFICATE-----")
        assert record["chain_length"] == blocks

        (tmp_path / "root.pem").write_text(root)
        (tmp_path / "issuer.pem").write_text(issuer)
        (tmp_path / "leaf.pem").write_text(certificate[:certificate.index(issuer)])
        verify = subprocess.run(["openssl", "verify", "-CAfile", str(tmp_path / "root.pem"),
                                 "-untrusted", str(tmp_path / "issuer.pem"), str(tmp_path / "leaf.pem")],
                                capture_output=True, text=True)
        assert verify.returncode == 0, verify.stdout + verify.stderr

        reloaded = event(events, "reloaded")[0]
        assert not reloaded["fallback"]["tls_empty"]
        assert [r["domain"] for r in reloaded["records"]] == ["alpha.pages.example"]
        assert not reloaded["records"][0]["tls_empty"]
        assert reloaded["records"][0]["chain_length"] == blocks

        # The next start reads the store file: the record and the fallback are still there.
        before = (tmp_path / "certs.json").read_bytes()
        proc, events = run_probe(ca, tmp_path)
        assert proc.returncode == 0, proc.stderr
        assert event(events, "store")[0]["source"] == "file"
        again = event(events, "reloaded")[0]
        assert again["records"] == reloaded["records"]
        assert again["fallback"] == reloaded["fallback"]
        assert (tmp_path / "certs.json").read_bytes() == before


def test_one_hour_certificate_falls_due_a_third_of_its_lifetime_early(tmp_path, dns):
    with Pebble(tmp_path, dns.port, validity=3600) as ca:
        proc, events = run_probe(ca, tmp_path, "beta.pages.example")
    assert proc.returncode == 0, proc.stderr
    stored = stored_record(tmp_path, "beta.pages.example")
    certificate = base64.b64decode(stored["certificate"]).decode()
    not_before, cert_not_after = cert_dates_ns(certificate)
    lifetime = cert_not_after - not_before
    assert 3500 * 10**9 <= lifetime <= 3601 * 10**9
    # Exactly: the certificate's notAfter less a third of its lifetime (about twenty minutes).
    assert rfc3339_ns(stored["not_after"]) == cert_not_after - lifetime // 3
    assert rfc3339_ns(event(events, "obtain")[0]["record"]["not_after"]) == cert_not_after - lifetime // 3


def test_failed_issuance_leaves_the_store_file_unchanged(tmp_path, dns):
    with Pebble(tmp_path, dns.port) as ca:
        proc, events = run_probe(ca, tmp_path)
        assert proc.returncode == 0, proc.stderr
        before = (tmp_path / "certs.json").read_bytes()
        proc, events = run_probe(ca, tmp_path, "nowhere.example")
    assert proc.returncode == 1
    error = event(events, "obtain")[0]["error"]
    assert error.startswith("error: one or more domains had a problem:\n[nowhere.example] "), error
    assert "record" not in event(events, "obtain")[0]
    assert (tmp_path / "certs.json").read_bytes() == before
    assert event(events, "reloaded")[0]["records"] == []
