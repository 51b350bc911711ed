"""A dnsmasq DNS server and the resolver files, for tests run inside tests/sandbox/run.

The sandbox gives the test run a private network namespace (loopback only) and private,
writable copies of /etc/resolv.conf, /etc/hosts and /etc/nsswitch.conf (their sources live in
$VESK_SANDBOX_DIR and are bind-mounted, so writing the source changes what programs read).

Use:

    import dnsmasq
    pytestmark = dnsmasq.needs_sandbox

    def test_x(tmp_path):
        with dnsmasq.Dnsmasq(["cname=www.custom.example,alpha.pages.example",
                              "host-record=alpha.pages.example,127.0.0.1"]) as dns:
            dnsmasq.write_resolv_conf(dns)   # nameserver = this dnsmasq, quick time-outs
            ... run the program ...
            assert len(dns.queries("www.custom.example")) == 3
            assert dns.queries("www.custom.example", "CNAME")

Records are dnsmasq configuration lines (host-record=, cname=, txt-record=, address=, ...).
Every name not given answers NXDOMAIN (local=/#/); nothing is forwarded anywhere. Local records
have TTL 0. dnsmasq cannot change records while running: restart() with new ones.

Programs read resolv.conf once at start (c-ares and glibc alike), so write it before starting
the program under test. Wrap tests that rewrite the files in `resolver_files_restored()` (or use
it in an autouse fixture) so the tests after them see the sandbox's original files.
"""

import contextlib
import itertools
import os
import pathlib
import random
import socket
import struct
import subprocess
import time

import pytest

SANDBOX = os.environ.get("VESK_SANDBOX_DIR")

needs_sandbox = pytest.mark.skipif(
    SANDBOX is None,
    reason="needs the DNS sandbox: run via tests/sandbox/run (VESK_SANDBOX_DIR is not set)")

_serial = itertools.count(1)

# Keeps failures quick: one attempt of one second per server.
QUICK_OPTIONS = "options timeout:1 attempts:1"


def _sandbox_file(name):
    if SANDBOX is None:
        raise RuntimeError("not inside tests/sandbox/run")
    return pathlib.Path(SANDBOX) / name


@contextlib.contextmanager
def resolver_files_restored():
    """Puts resolv.conf, hosts and nsswitch.conf back as they were when the block ends."""
    files = [_sandbox_file(n) for n in ("resolv.conf", "hosts", "nsswitch.conf")]
    saved = {f: f.read_bytes() for f in files if f.exists()}
    try:
        yield
    finally:
        for f, data in saved.items():
            f.write_bytes(data)


def write_resolv_conf(server=None, *, search=(), options=(), extra=()):
    """Writes /etc/resolv.conf: `server` (a Dnsmasq or an address), the search list, and the
    quick time-out options plus any `options` given (e.g. "ndots:5", "single-request")."""
    lines = []
    if server is not None:
        lines.append(f"nameserver {getattr(server, 'address', server)}")
    if search:
        lines.append("search " + " ".join(search))
    lines.append(" ".join([QUICK_OPTIONS, *options]))
    lines.extend(extra)
    _sandbox_file("resolv.conf").write_text("\n".join(lines) + "\n")


def write_hosts(text):
    """Writes /etc/hosts."""
    _sandbox_file("hosts").write_text(text)


def nsswitch_is_private():
    """Whether /etc/nsswitch.conf is the sandbox's writable copy (it is absent on some hosts)."""
    try:
        return os.path.samefile(_sandbox_file("nsswitch.conf"), "/etc/nsswitch.conf")
    except OSError:
        return False


def write_nsswitch_hosts(sources):
    """Sets the "hosts:" line of /etc/nsswitch.conf, e.g. "files dns" or "dns files"."""
    _sandbox_file("nsswitch.conf").write_text(f"hosts: {sources}\n")


def _query_packet(name, qtype=1):
    header = struct.pack(">HHHHHH", random.randrange(65536), 0x0100, 1, 0, 0, 0)
    labels = b"".join(bytes([len(p)]) + p.encode() for p in name.split(".") if p)
    return header + labels + b"\x00" + struct.pack(">HH", qtype, 1)


class Dnsmasq:
    """dnsmasq answering only `records`, on port 53 of a loopback address of its own
    (127.0.53.N), with a query log. A context manager; stop() ends it."""

    READY_NAME = "ready.probe.invalid"

    def __init__(self, records=(), address=None):
        self.serial = next(_serial)
        self.address = address or f"127.0.53.{self.serial % 250 + 1}"
        self.records = list(records)
        self.log = _sandbox_file(f"dnsmasq-{self.serial}.log")
        self.conf = _sandbox_file(f"dnsmasq-{self.serial}.conf")
        self.proc = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        self.conf.write_text("\n".join([
            "port=53", f"listen-address={self.address}", "bind-interfaces", "no-resolv",
            "no-hosts", "log-queries", "log-facility=-", "local=/#/", *self.records]) + "\n")
        with open(self.log, "ab") as log:
            self.proc = subprocess.Popen(
                ["dnsmasq", "--keep-in-foreground", f"--conf-file={self.conf}",
                 "--pid-file=", "--user=", "--group="],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log)
        self._wait_ready()
        return self

    def _wait_ready(self):
        deadline = time.monotonic() + 20
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(0.2)
            while time.monotonic() < deadline:
                if self.proc.poll() is not None:
                    raise AssertionError("dnsmasq exited:\n" + self.log.read_text())
                try:
                    s.sendto(_query_packet(self.READY_NAME), (self.address, 53))
                    s.recvfrom(512)
                    return
                except OSError:
                    time.sleep(0.05)
        self.stop()
        raise AssertionError("dnsmasq did not answer:\n" + self.log.read_text())

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)
        self.proc = None

    def restart(self, records):
        """Starts again with other records (the query log is kept)."""
        self.stop()
        self.records = list(records)
        return self.start()

    def queries(self, name=None, qtype=None):
        """(type, name) of every query logged, optionally only those for `name` (exact
        spelling) and of `qtype` ("A", "AAAA", "CNAME", "TXT"); readiness probes left out."""
        found = []
        for line in self.log.read_text().splitlines():
            # "... dnsmasq[12]: query[A] www.custom.example from 127.0.0.1"
            head, sep, rest = line.partition(" query[")
            if not sep:
                continue
            t, _, rest = rest.partition("] ")
            n = rest.rsplit(" from ", 1)[0]
            if n == self.READY_NAME:
                continue
            if (name is None or n == name) and (qtype is None or t == qtype):
                found.append((t, n))
        return found
