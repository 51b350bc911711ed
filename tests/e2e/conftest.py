import os
import pathlib

import pytest

from harness import FakeGitea, start_vesk

ROOT = pathlib.Path(__file__).resolve().parents[2]

# Lines that a sanitizer build writes when it finds a fault; any of them fails the test.
SANITIZER_MARKS = ("ThreadSanitizer", "AddressSanitizer", "LeakSanitizer", "runtime error:")


def pytest_configure(config):
    config.addinivalue_line("markers", "concurrency: many concurrent clients (also run under TSan)")


@pytest.fixture(scope="session")
def vesk_bin():
    path = os.environ.get("VESK_BIN", str(ROOT / "build" / "cmd" / "vesk" / "vesk"))
    if not os.access(path, os.X_OK):
        pytest.fail(f"vesk binary not found at {path}; build first or set VESK_BIN")
    return path


@pytest.fixture
def gitea():
    """A fresh fake Gitea (version 1.21.0) with no repositories."""
    g = FakeGitea().start()
    yield g
    g.stop()


def _check_sanitizers(v):
    reports = [l.raw for l in v.lines() if any(m in l.raw for m in SANITIZER_MARKS)]
    assert not reports, "sanitizer report:\n" + "\n".join(l.raw for l in v.lines())


@pytest.fixture
def vesk_factory(vesk_bin):
    """Starts vesk processes (ACME disabled) and stops them after the test."""
    started = []

    def start(gitea_url, **kwargs):
        v = start_vesk(vesk_bin, gitea_url, **kwargs)
        started.append(v)
        return v

    yield start
    for v in started:
        alive = v.proc.poll() is None
        v.stop()
        _check_sanitizers(v)
        assert alive, f"vesk died during the test (status {v.proc.returncode}):\n" + "\n".join(
            l.raw for l in v.lines())


@pytest.fixture
def site(gitea):
    """The pages repository of the host "alice.pages.example" with two files."""
    gitea.add_repo("alice", "alice.pages.example")
    gitea.add_file("alice", "alice.pages.example", "index.html", b"<h1>home</h1>")
    gitea.add_file("alice", "alice.pages.example", "other.html", b"<p>other</p>")
    return gitea


@pytest.fixture
def vesk(vesk_factory, gitea):
    """vesk for the pages domain "pages.example" in front of the `gitea` fixture."""
    return vesk_factory(gitea.url)
