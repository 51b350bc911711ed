"""Pebble (the ACME test authority) and a dnsmasq for the names it validates, for tests that
run inside tests/sandbox/run.

    with DnsServer(workdir, {"alpha.pages.example": "127.0.0.1"}) as dns, \
         Pebble(workdir, dns_port=dns.port, env={"PEBBLE_AUTHZREUSE": "0"}) as ca:
        ca.directory_url   # https://127.0.0.1:<port>/dir
        ca.tls_ca_file     # the root of pebble's own TLS certificate (for VESK_CA_CERTIFICATES)
        ca.http_port       # the port pebble dials for HTTP-01
        ca.issuing_root()  # PEM of the root that signs the issued certificates

Every port is picked free at start, so several instances can run side by side in one sandbox.
"""

import json
import os
import pathlib
import shutil
import socket
import ssl
import subprocess
import sys
import time
import urllib.request

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from harness import free_port  # noqa: E402


def in_sandbox():
    return "VESK_SANDBOX_DIR" in os.environ


def require_tool(name):
    path = shutil.which(name) or (f"/usr/sbin/{name}" if os.access(f"/usr/sbin/{name}", os.X_OK) else None)
    if path is None:
        raise RuntimeError(f"{name} is not installed (scripts/install-deps installs it)")
    return path


def make_tls_root(directory):
    """A P-256 root and a leaf for 127.0.0.1/localhost signed by it: pebble's HTTPS identity."""
    directory = pathlib.Path(directory)
    ca, ca_key = directory / "tls-ca.pem", directory / "tls-ca.key"
    cert, key = directory / "tls-cert.pem", directory / "tls-key.pem"
    if cert.exists():
        return ca, cert, key
    common = ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
              "-nodes", "-days", "30"]
    subprocess.run(common + ["-subj", "/CN=pebble-test-tls-root", "-keyout", ca_key, "-out", ca],
                   check=True, capture_output=True)
    subprocess.run(common + ["-subj", "/CN=localhost", "-CA", ca, "-CAkey", ca_key,
                             "-keyout", key, "-out", cert,
                             "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1",
                             "-addext", "basicConstraints=critical,CA:FALSE",
                             "-addext", "extendedKeyUsage=serverAuth"],
                   check=True, capture_output=True)
    return ca, cert, key


class DnsServer:
    """dnsmasq answering only the given A records (every other name: NXDOMAIN)."""

    def __init__(self, workdir, records, port=None):
        self.workdir = pathlib.Path(workdir)
        self.records = dict(records)
        self.port = port or free_port()
        self.proc = None

    def __enter__(self):
        conf = self.workdir / f"dnsmasq-{self.port}.conf"
        lines = [f"port={self.port}", "listen-address=127.0.0.1", "bind-interfaces", "no-resolv",
                 "no-hosts", "local=/#/", "log-queries", "user=", "group="]
        lines += [f"host-record={name},{ip}" for name, ip in self.records.items()]
        conf.write_text("\n".join(lines) + "\n")
        self.log = open(self.workdir / f"dnsmasq-{self.port}.log", "w")
        self.proc = subprocess.Popen([require_tool("dnsmasq"), "-k", "-C", str(conf),
                                      "--log-facility=-"], stdout=self.log, stderr=self.log)
        for _ in range(100):
            if self.proc.poll() is not None:
                raise RuntimeError(f"dnsmasq ended: {(self.workdir / f'dnsmasq-{self.port}.log').read_text()}")
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
                if s.connect_ex(("127.0.0.1", self.port)) == 0:
                    return self
            time.sleep(0.05)
        raise RuntimeError("dnsmasq did not start")

    def __exit__(self, *exc):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)
        self.log.close()


class Pebble:
    def __init__(self, workdir, dns_port, env=None, http_port=None, validity=None,
                 dns_host="127.0.0.1"):
        self.workdir = pathlib.Path(workdir)
        self.dns_port = dns_port
        self.dns_host = dns_host
        self.env = {"PEBBLE_VA_NOSLEEP": "1", "PEBBLE_WFE_NONCEREJECT": "0",
                    "PEBBLE_AUTHZREUSE": "0"}
        self.env.update(env or {})
        self.port = free_port()
        self.management_port = free_port()
        self.http_port = http_port or free_port()
        self.validity = validity
        self.proc = None

    @property
    def directory_url(self):
        return f"https://127.0.0.1:{self.port}/dir"

    def __enter__(self):
        self.tls_ca_file, cert, key = make_tls_root(self.workdir)
        config = {"pebble": {
            "listenAddress": f"127.0.0.1:{self.port}",
            "managementListenAddress": f"127.0.0.1:{self.management_port}",
            "certificate": str(cert), "privateKey": str(key),
            "httpPort": self.http_port, "tlsPort": free_port(),
            "ocspResponderURL": "", "externalAccountBindingRequired": False}}
        if self.validity:
            config["pebble"]["certificateValidityPeriod"] = self.validity
        path = self.workdir / f"pebble-{self.port}.json"
        path.write_text(json.dumps(config))
        self.log_path = self.workdir / f"pebble-{self.port}.log"
        self.log = open(self.log_path, "w")
        env = dict(os.environ)
        env.update(self.env)
        self.proc = subprocess.Popen([require_tool("pebble"), "-config", str(path),
                                      "-dnsserver", f"{self.dns_host}:{self.dns_port}"],
                                     cwd=self.workdir, env=env, stdout=self.log, stderr=self.log)
        # pebble announces its directory before it serves it: wait on the directory itself, and
        # on the management listener, which comes up on its own and may come later.
        for _ in range(200):
            if self.proc.poll() is not None:
                raise RuntimeError(f"pebble ended: {self.log_path.read_text()}")
            try:
                self._get(self.directory_url)
                self.issuing_root()
                return self
            except OSError:
                time.sleep(0.05)
        raise RuntimeError(f"pebble did not start: {self.log_path.read_text()}")

    def __exit__(self, *exc):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)
        self.log.close()

    def _get(self, url):
        ctx = ssl.create_default_context(cafile=str(self.tls_ca_file))
        with urllib.request.urlopen(url, context=ctx, timeout=5) as r:
            return r.read()

    def issuing_root(self):
        """The root that signs issued certificates (new on every pebble start)."""
        return self._get(f"https://127.0.0.1:{self.management_port}/roots/0").decode()

    def client_env(self):
        """Environment for a client of this authority: trust pebble's TLS root only."""
        env = dict(os.environ)
        env["VESK_CA_CERTIFICATES"] = str(self.tls_ca_file)
        env.pop("VESK_CA_SYSTEM_CERT_POOL", None)
        return env


def probe_binary():
    path = os.environ.get("VESK_ACME_PROBE",
                          str(ROOT / "build" / "internal" / "acme" / "vesk_acme_probe"))
    if not os.access(path, os.X_OK):
        raise RuntimeError(f"vesk_acme_probe not found at {path}; build first or set VESK_ACME_PROBE")
    return path


class ProbeRun:
    def __init__(self, proc):
        self.returncode = proc.returncode
        self.events = [json.loads(line) for line in proc.stdout.splitlines() if line.startswith("{")]
        # Plain logger lines: "YYYY/MM/DD HH:MM:SS message".
        self.log = [line[20:] for line in proc.stderr.splitlines() if len(line) > 20 and line[4] == "/"]
        self.stderr = proc.stderr

    def event(self, kind):
        found = [e for e in self.events if e["event"] == kind]
        assert found, f"no {kind} event; stderr:\n{self.stderr}"
        return found

    def index_of(self, message, start=0):
        for i in range(start, len(self.log)):
            if self.log[i] == message:
                return i
        raise AssertionError(f"log line {message!r} not found after line {start}:\n" +
                             "\n".join(self.log))


def run_probe(ca, account_file, *args, email="ops@example.org", host="127.0.0.1", env=None,
              timeout=240):
    cmd = [probe_binary(), "--file", str(account_file), "--server", ca.directory_url,
           "--email", email, "--host", host, "--port", str(ca.http_port), *args]
    proc = subprocess.run(cmd, env=env or ca.client_env(), capture_output=True, text=True, errors="replace",
                          timeout=timeout)
    return ProbeRun(proc)
