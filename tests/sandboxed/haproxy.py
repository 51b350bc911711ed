"""HAProxy as a TCP load balancer in front of vesk instances, for tests that run inside
tests/sandbox/run.

    with HAProxy(workdir, [Frontend([("127.0.0.1", vesk_port)], proxy="send-proxy-v2")],
                 source="127.0.0.2") as lb:
        lb.ports[0]    # where clients connect; HAProxy dials the servers from `source`

Each frontend listens on a free loopback port and spreads its connections over its servers in
turn; `proxy` is the server option that puts a PROXY header before the client's bytes
("send-proxy-v2", "send-proxy", or None for none). Giving HAProxy a source address of its own
lets a test tell the balancer's connections from a client's, all on loopback.
"""

import dataclasses
import pathlib
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from harness import START_TIMEOUT, end_process, free_port  # noqa: E402
from pebble import require_tool  # noqa: E402


@dataclasses.dataclass
class Frontend:
    servers: list  # (host, port) pairs
    proxy: str = "send-proxy-v2"


def _listening(port):
    """Whether some socket listens on TCP `port` (IPv4 or IPv6), read from /proc without
    connecting: a probe connection would reach the servers behind the balancer."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            lines = pathlib.Path(table).read_text().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                return True
    return False


class HAProxy:
    def __init__(self, workdir, frontends, source=None):
        self.workdir = pathlib.Path(workdir)
        self.frontends = frontends
        self.source = source
        self.ports = []
        self.proc = None
        self.log_path = self.workdir / "haproxy.log"

    def config(self):
        lines = ["global", "    maxconn 1024", "defaults", "    mode tcp",
                 "    timeout connect 5s",
                 # A server that is gone (stopped, killed) costs a retry on the next one,
                 # not the client's connection.
                 "    retries 3", "    option redispatch 1", "    timeout client 60s", "    timeout server 60s"]
        for i, (frontend, port) in enumerate(zip(self.frontends, self.ports)):
            lines += [f"frontend f{i}", f"    bind 127.0.0.1:{port}", f"    default_backend b{i}",
                      f"backend b{i}", "    balance roundrobin"]
            for j, (host, server_port) in enumerate(frontend.servers):
                options = [frontend.proxy] if frontend.proxy else []
                if self.source:
                    options.append(f"source {self.source}")
                lines.append(f"    server s{j} {host}:{server_port} " + " ".join(options))
        return "\n".join(lines) + "\n"

    def __enter__(self):
        self.ports = [free_port() for _ in self.frontends]
        path = self.workdir / "haproxy.cfg"
        path.write_text(self.config())
        check = subprocess.run([require_tool("haproxy"), "-c", "-f", str(path)],
                               capture_output=True, text=True)
        if check.returncode != 0:
            raise RuntimeError(f"haproxy refuses its configuration:\n{check.stdout}{check.stderr}")
        self._log = open(self.log_path, "wb")
        # -db: stays in the foreground, so that this process is the one to stop.
        self.proc = subprocess.Popen([require_tool("haproxy"), "-db", "-f", str(path)],
                                     stdout=self._log, stderr=subprocess.STDOUT)
        try:
            self._wait_listening()
        except BaseException:
            self.stop()
            raise
        return self

    def _wait_listening(self):
        deadline = time.monotonic() + START_TIMEOUT
        while not all(_listening(p) for p in self.ports):
            if self.proc.poll() is not None:
                raise RuntimeError(f"haproxy exited with {self.proc.returncode}:\n"
                                   + self.log_path.read_text(errors="replace"))
            if time.monotonic() > deadline:
                raise RuntimeError("haproxy did not start listening:\n"
                                   + self.log_path.read_text(errors="replace"))
            time.sleep(0.02)

    def stop(self):
        if self.proc is not None:
            end_process(self.proc)
            self._log.close()

    def __exit__(self, *exc):
        self.stop()
