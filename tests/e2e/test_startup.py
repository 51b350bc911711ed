"""Start-up against the fake Gitea: the version probe, the listener, and their failures."""

import socket
import subprocess

import pytest

from harness import FakeGitea, Vesk, free_port


def run_until_exit(vesk_bin, gitea_url, *extra, port=None):
    v = Vesk(vesk_bin, ["--acme-disable", "--gitea-url", gitea_url, "--pages-domain",
                        "pages.example", "--listen-port", str(port or free_port()), *extra])
    try:
        rc = v.wait_exit()
    except subprocess.TimeoutExpired:
        v.stop()
        raise AssertionError("vesk kept running:\n" + "\n".join(l.raw for l in v.lines()))
    return rc, v


def fatal_line(v):
    levelled = [l for l in v.lines() if l.level != "other"]
    assert levelled, "no log line at all"
    assert levelled[-1].level == "fatal", levelled[-1].raw
    return levelled[-1].msg


def test_gitea_unreachable_fails_before_listening(vesk_bin):
    # The listen port is taken: had the listener been opened first, the failure would be the
    # listener's. It is Gitea's, so the version probe came first.
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        rc, v = run_until_exit(vesk_bin, f"http://127.0.0.1:{free_port()}", port=port)
    assert rc == 1
    msg = fatal_line(v)
    assert msg.startswith("Failed to run app: ") and "Failed to create listener" not in msg
    assert v.stdout == b""


@pytest.mark.parametrize("version,starts", [
    ("1.10.9", False),
    ("1.11.0", True),
    ("1.13.0", True),
    ("1.21.5", True),
    ("not a version", True),  # counts as 1.11.0
])
def test_version_probe(vesk_bin, version, starts):
    g = FakeGitea(version=version).start()
    try:
        port = free_port()
        v = Vesk(vesk_bin, ["--acme-disable", "--gitea-url", g.url, "--pages-domain",
                            "pages.example", "--listen-port", str(port)])
        if starts:
            try:
                v.wait_listening(port)
            finally:
                v.stop()
        else:
            assert v.wait_exit() == 1
            assert fatal_line(v) == f"Failed to run app: gitea server at {g.url} is older than 1.11.0"
        probe = g.requests()[0]
        assert (probe.method, probe.target) == ("GET", "/api/v1/version")
        assert probe.header("User-Agent") == "vesk"
        assert probe.header("Authorization") is None
    finally:
        g.stop()


@pytest.mark.parametrize("status,body", [(500, b'{"message":"broken"}'), (200, b"not json"),
                                         (404, b"")])
def test_unusable_version_answer(vesk_bin, status, body):
    g = FakeGitea().start()
    try:
        g.set_fault("/api/v1/version", status=status, body=body)
        rc, v = run_until_exit(vesk_bin, g.url)
        assert rc == 1
        assert fatal_line(v).startswith("Failed to run app: ")
    finally:
        g.stop()


@pytest.fixture
def gitea_url():
    g = FakeGitea().start()
    yield g.url
    g.stop()


def test_port_in_use(vesk_bin, gitea_url):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        rc, v = run_until_exit(vesk_bin, gitea_url, port=taken.getsockname()[1])
    assert rc == 1
    msg = fatal_line(v)
    assert msg.startswith("Failed to run app: Failed to create listener: "), msg
    assert "address already in use" in msg.lower(), msg


@pytest.mark.parametrize("host,port", [("::1", None), ("127.0.0.1", "abc"),
                                       ("127.0.0.1", "99999"), ("no such host!", None)])
def test_listener_address_failures(vesk_bin, gitea_url, host, port):
    # "::1" joined with ":" and the port is no address; the host must be written "[::1]".
    rc, v = run_until_exit(vesk_bin, gitea_url, "--listen-host", host, port=port)
    assert rc == 1
    assert fatal_line(v).startswith("Failed to run app: Failed to create listener: ")


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def can_connect(family, addr, port):
    try:
        with socket.socket(family) as s:
            s.settimeout(5)
            s.connect((addr, port))
        return True
    except OSError:
        return False


@pytest.mark.skipif(not ipv6_loopback(), reason="no IPv6 loopback on this machine")
def test_bracketed_ipv6_host(vesk_bin, gitea_url):
    port = free_port()
    v = Vesk(vesk_bin, ["--acme-disable", "--gitea-url", gitea_url, "--pages-domain",
                        "pages.example", "--listen-host", "[::1]", "--listen-port", str(port)])
    try:
        v.wait_listening(port, host="::1")
        assert not can_connect(socket.AF_INET, "127.0.0.1", port)
    finally:
        v.stop()


def test_empty_host_listens_everywhere(vesk_bin, gitea_url):
    port = free_port()
    v = Vesk(vesk_bin, ["--acme-disable", "--gitea-url", gitea_url, "--pages-domain",
                        "pages.example", "--listen-host", "", "--listen-port", str(port)])
    try:
        v.wait_listening(port)
        if ipv6_loopback():
            assert can_connect(socket.AF_INET6, "::1", port)
    finally:
        v.stop()
