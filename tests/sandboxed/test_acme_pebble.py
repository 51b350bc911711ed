"""The ACME client against a real authority (pebble), driven through vesk_acme_probe."""

import json
import os
import re
import socket
import stat
import subprocess

import pytest

from pebble import DnsServer, Pebble, in_sandbox, run_probe

pytestmark = pytest.mark.skipif(not in_sandbox(), reason="runs inside tests/sandbox/run")

NAMES = {
    "alpha.pages.example": "127.0.0.1",
    "beta.pages.example": "127.0.0.1",
    "xn--bcher-kva.pages.example": "127.0.0.1",  # bücher.pages.example
}


@pytest.fixture
def dns(tmp_path):
    with DnsServer(tmp_path, NAMES) as server:
        yield server


def start_pebble(tmp_path, dns, **env):
    return Pebble(tmp_path, dns.port, env={k: str(v) for k, v in env.items()})


def openssl(*args, data=None):
    return subprocess.run(["openssl", *args], input=data, capture_output=True, text=True)


def test_new_account_is_registered_written_owner_only_and_loaded_back(tmp_path, dns):
    account_file = tmp_path / "acme.json"
    with start_pebble(tmp_path, dns) as ca:
        first = run_probe(ca, account_file, email="ops@example.org")
        assert first.returncode == 0, first.stderr
        registered = first.event("account")[0]
        assert registered["source"] == "registered"
        assert registered["uri"].startswith(f"https://127.0.0.1:{ca.port}/")
        assert first.log[0] == "[INFO] acme: Registering account for ops@example.org"

        assert stat.S_IMODE(os.stat(account_file).st_mode) == 0o600
        content = account_file.read_text()
        assert not content.endswith("\n")
        doc = json.loads(content)
        assert list(doc) == ["email", "private_key_encoded", "reg"]
        assert list(doc["reg"]) == ["body", "uri"]
        assert doc["reg"]["body"]["status"] == "valid"
        assert doc["reg"]["body"]["contact"] == ["mailto:ops@example.org"]

        # A later start with another address keeps the stored account.
        second = run_probe(ca, account_file, email="someone-else@example.org")
        assert second.returncode == 0, second.stderr
        loaded = second.event("account")[0]
        assert loaded["source"] == "file"
        assert loaded["uri"] == registered["uri"]
        assert loaded["email"] == "ops@example.org"
        assert loaded["contact"] == ["mailto:ops@example.org"]
        assert loaded["terms_agreed"] is True
        assert not any("Registering account" in line for line in second.log)


def test_damaged_account_file_is_replaced_by_a_new_registration(tmp_path, dns):
    account_file = tmp_path / "acme.json"
    account_file.write_text('{"email":"x@example.org","private_key_encoded":"","reg":[]}')
    os.chmod(account_file, 0o640)
    with start_pebble(tmp_path, dns) as ca:
        run = run_probe(ca, account_file)
        assert run.returncode == 0, run.stderr
        assert run.event("account")[0]["source"] == "registered"
        assert json.loads(account_file.read_text())["email"] == "ops@example.org"
        # The rewrite keeps the mode the operator gave the file.
        assert stat.S_IMODE(os.stat(account_file).st_mode) == 0o640


def test_certificate_is_obtained_and_its_chain_verifies_against_the_issuing_root(tmp_path, dns):
    account_file = tmp_path / "acme.json"
    with start_pebble(tmp_path, dns) as ca:
        run = run_probe(ca, account_file, "--issue", "alpha.pages.example", "--out", str(tmp_path))
        assert run.returncode == 0, run.stderr
        result = run.event("obtain")[0]
        root = tmp_path / "root.pem"
        root.write_text(ca.issuing_root())

    assert result["domain"] == "alpha.pages.example"
    assert result["cert_url"].startswith(f"https://127.0.0.1:{ca.port}/")
    assert result["key_pem"].startswith("-----BEGIN RSA PRIVATE KEY-----\n")
    # The certificate is the server certificate followed by the issuer chain.
    assert result["certificate"].endswith(result["issuer"])
    assert result["certificate"].count("BEGIN CERTIFICATE") == 1 + result["issuer"].count(
        "BEGIN CERTIFICATE")
    assert result["issuer"].count("BEGIN CERTIFICATE") >= 1

    leaf = tmp_path / "0-cert.pem"
    verify = openssl("verify", "-CAfile", str(root), "-untrusted", str(tmp_path / "0-issuer.pem"),
                     str(leaf))
    assert verify.returncode == 0, verify.stdout + verify.stderr
    text = openssl("x509", "-in", str(leaf), "-noout", "-text").stdout
    assert "DNS:alpha.pages.example" in text
    assert "Subject: CN = alpha.pages.example" in text
    key_mod = openssl("rsa", "-in", str(tmp_path / "0-key.pem"), "-noout", "-modulus").stdout
    cert_mod = openssl("x509", "-in", str(leaf), "-noout", "-modulus").stdout
    assert key_mod == cert_mod and "Modulus=" in key_mod
    assert "Private-Key: (2048 bit, 2 primes)" in openssl("rsa", "-in", str(tmp_path / "0-key.pem"),
                                               "-noout", "-text").stdout

    # The issuance's log lines, in order; pebble offers tls-alpn-01, http-01 and dns-01.
    name = "[alpha.pages.example]"
    at = run.index_of(f"[INFO] {name} acme: Obtaining bundled SAN certificate")
    assert re.fullmatch(rf"\[INFO\] \[alpha\.pages\.example\] AuthURL: https://127\.0\.0\.1:{ca.port}/\S+",
                        run.log[at + 1])
    at = run.index_of(f"[INFO] {name} acme: Could not find solver for: tls-alpn-01", at)
    at = run.index_of(f"[INFO] {name} acme: use http-01 solver", at)
    at = run.index_of(f"[INFO] {name} acme: Trying to solve HTTP-01", at)
    at = run.index_of(f"[INFO] {name} Served key authentication", at)
    at = run.index_of(f"[INFO] {name} The server validated our request", at)
    at = run.index_of(f"[INFO] {name} acme: Validations succeeded; requesting certificates", at)
    at = run.index_of(f"[INFO] {name} Server responded with a certificate.", at)
    # dns-01 sorts after http-01 and is never considered.
    assert not any("Could not find solver for: dns-01" in line for line in run.log)
    # Pebble finalises asynchronously, so the client waits for the certificate.
    assert "[INFO] Wait for certificate [timeout: 30s, interval: 500ms]" in run.log

    # Between issuances nothing listens on the challenge address.
    with socket.socket() as s:
        assert s.connect_ex(("127.0.0.1", ca.http_port)) != 0


def test_international_name_is_ordered_in_ascii_form(tmp_path, dns):
    with start_pebble(tmp_path, dns) as ca:
        run = run_probe(ca, tmp_path / "acme.json", "--issue", "bücher.pages.example,\udcff.example")
    # An undecodable name is dropped; the other one is issued under its Punycode form.
    assert run.returncode == 0, run.stderr
    assert run.event("obtain")[0]["domain"] == "xn--bcher-kva.pages.example"
    assert any(line.startswith('[INFO] skip domain "\\xff.example": unable to sanitize (punnycode): ')
               for line in run.log), run.log


def test_valid_authorization_is_reused_without_opening_the_responder(tmp_path, dns):
    account_file = tmp_path / "acme.json"
    with start_pebble(tmp_path, dns, PEBBLE_AUTHZREUSE=100) as ca:
        first = run_probe(ca, account_file, "--issue", "beta.pages.example")
        assert first.returncode == 0, first.stderr
        # Hold the challenge address: had the client tried to open it, the issuance would fail.
        with socket.socket() as blocker:
            blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            blocker.bind(("127.0.0.1", ca.http_port))
            blocker.listen()
            second = run_probe(ca, account_file, "--issue", "beta.pages.example")
    assert second.returncode == 0, second.stderr
    assert second.event("account")[0]["source"] == "file"
    second.index_of("[INFO] [beta.pages.example] acme: authorization already valid; skipping challenge")
    assert not any("Trying to solve HTTP-01" in line for line in second.log)
    second.index_of("[INFO] [beta.pages.example] Server responded with a certificate.")


def test_bad_nonces_are_retried_until_the_issuance_succeeds(tmp_path, dns):
    # Pebble rejects nonces at random, so one issuance may meet no rejection at all: issue again
    # until one has (every issuance must succeed). At 30% a request fails for good only after
    # about eleven rejections in a row, and ten issuances all without one are out of reach.
    retries = []
    with start_pebble(tmp_path, dns, PEBBLE_WFE_NONCEREJECT=30) as ca:
        for _ in range(10):
            run = run_probe(ca, tmp_path / "acme.json", "--issue", "alpha.pages.example")
            assert run.returncode == 0, run.stderr
            assert run.event("obtain")[0]["domain"] == "alpha.pages.example"
            retries = [line for line in run.log if line.startswith("[INFO] retry due to: ")]
            if retries:
                break
    assert retries, run.log
    assert re.fullmatch(r"\[INFO\] retry due to: acme: error: 400 :: POST :: https://127\.0\.0\.1:\d+/\S+ :: "
                        r"urn:ietf:params:acme:error:badNonce :: .+", retries[0]), retries[0]


def test_failed_validation_reports_the_problem_and_deactivates_the_authorization(tmp_path, dns):
    with start_pebble(tmp_path, dns) as ca:
        run = run_probe(ca, tmp_path / "acme.json", "--issue", "nowhere.example")
    assert run.returncode == 1
    error = run.event("obtain")[0]["error"]
    assert error.startswith("error: one or more domains had a problem:\n[nowhere.example] acme: error: 400 :: "
                            "urn:ietf:params:acme:error:"), error
    assert error.endswith("\n")
    auth = [line for line in run.log if "AuthURL: " in line][0].split("AuthURL: ")[1]
    run.index_of(f"[INFO] Deactivating auth: {auth}", run.index_of("[INFO] [nowhere.example] acme: Trying to solve HTTP-01"))
    assert not any("Validations succeeded" in line for line in run.log)


def test_challenge_address_in_use_fails_only_that_issuance(tmp_path, dns):
    with start_pebble(tmp_path, dns) as ca:
        with socket.socket() as blocker:
            blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            blocker.bind(("127.0.0.1", ca.http_port))
            blocker.listen()
            run = run_probe(ca, tmp_path / "acme.json", "--issue", "alpha.pages.example")
        assert run.returncode == 1
        assert run.event("obtain")[0]["error"] == (
            "error: one or more domains had a problem:\n[alpha.pages.example] [alpha.pages.example] "
            "acme: error presenting token: could not start HTTP server for challenge: "
            f"listen tcp 127.0.0.1:{ca.http_port}: bind: address already in use\n")
        run.index_of("[INFO] Deactivating auth: " +
                     [l for l in run.log if "AuthURL: " in l][0].split("AuthURL: ")[1])
        # The next issuance opens the address again.
        again = run_probe(ca, tmp_path / "acme.json", "--issue", "alpha.pages.example")
        assert again.returncode == 0, again.stderr
