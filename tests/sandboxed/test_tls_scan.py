"""A TLS scanner's view of vesk: testssl.sh against the TLS port, with the SNI of a pages host
that already has its certificate, offline. Its findings are summarised in the test's output; a
weakness fails the test."""

import collections
import json
import subprocess

import dnsmasq
from https import Setup

pytestmark = dnsmasq.needs_sandbox

ALPHA = "alpha.pages.example"

# Findings that are not weaknesses of the TLS port, accepted by name.
ACCEPTED = {
    # pebble runs here without an OCSP responder, so its certificates name no revocation source.
    "cert_revocation",
    # The scanner's HTTP check looks for X-Frame-Options, Content-Security-Policy and the like.
    # vesk serves its users' pages as they are: such headers are each site's own choice.
    "security_headers",
}

OLD_PROTOCOLS = ("SSLv2", "SSLv3", "TLS1", "TLS1_1")
VULNERABILITIES = ("heartbleed", "CCS", "ticketbleed", "ROBOT", "secure_renego",
                   "secure_client_renego", "CRIME_TLS", "BREACH", "POODLE_SSL", "fallback_SCSV",
                   "SWEET32", "FREAK", "DROWN", "LOGJAM", "BEAST", "LUCKY13", "RC4")
WEAK_SEVERITIES = ("MEDIUM", "HIGH", "CRITICAL")

# Long enough for the whole scan of one port on a slow machine.
SCAN_TIMEOUT = 1800


def weaknesses(findings):
    found = []
    for f in findings:
        fid, severity, text = f["id"], f["severity"], f["finding"]
        if fid in ACCEPTED:
            continue
        if severity in WEAK_SEVERITIES or severity == "FATAL":
            found.append(f)
        elif fid in OLD_PROTOCOLS and not text.startswith("not offered"):
            found.append(f)
        elif fid in VULNERABILITIES and severity != "OK" and not text.startswith("not vulnerable"):
            found.append(f)
    return found


def summary(findings):
    counts = collections.Counter(f["severity"] for f in findings)
    lines = ["testssl: " + ", ".join(f"{n} {s}" for s, n in sorted(counts.items()))]
    lines += [f"  {f['severity']:8} {f['id']}: {f['finding']}" for f in findings
              if f["severity"] not in ("OK", "INFO")]
    return "\n".join(lines)


def test_testssl_finds_no_weakness(tmp_path):
    # Ninety days, as public authorities issue: pebble's default of five years is a finding.
    with Setup(tmp_path, validity=90 * 86400) as s:
        v = s.start_vesk()
        assert not v.handshake(ALPHA).certificate.self_signed
        report = tmp_path / "testssl.json"
        proc = subprocess.run(
            ["testssl", "--quiet", "--color", "0", "--warnings", "batch", "--nodns", "none",
             "--ip", "127.0.0.1", "--add-ca", str(s.root_file), "--jsonfile", str(report),
             f"{ALPHA}:{v.tls_port}"],
            capture_output=True, text=True, timeout=SCAN_TIMEOUT, cwd=tmp_path)
        assert report.exists(), proc.stdout + proc.stderr
        findings = json.loads(report.read_text())
        s.stop_vesk(v)
    text = summary(findings)
    print(text)
    by_id = {f["id"]: f["finding"] for f in findings}
    # The scan reached vesk and ran to its end.
    assert by_id.get("TLS1_2", "").startswith("offered"), text
    assert by_id.get("TLS1_3", "").startswith("offered"), text
    assert "scanTime" in by_id, text
    assert not weaknesses(findings), text
