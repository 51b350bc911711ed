"""Hundreds of concurrent clients on the same and on different pages; every answer must be right.

scripts/test runs this file once more against a thread-sanitizer build (VESK_BIN); the fixture
fails the test on any sanitizer report."""

import concurrent.futures
import hashlib
import random

import pytest

from harness import Client

HOST = "alice.pages.example"
CLIENTS = 300
REQUESTS_PER_CLIENT = 8


def body_of(repo, path):
    # Distinct content per file, of different sizes, some large enough to be written in parts.
    seed = hashlib.sha256(f"{repo}/{path}".encode()).digest()
    size = {0: 200, 1: 5_000, 2: 70_000, 3: 300_000}[seed[0] % 4]
    return (seed * (size // len(seed) + 1))[:size]


@pytest.fixture
def pages(gitea):
    gitea.add_repo("alice", HOST)
    gitea.add_repo("alice", "docs")
    files = []
    for i in range(40):
        path = f"page{i}.html"
        gitea.add_file("alice", HOST, path, body_of(HOST, path))
        files.append((f"/{path}", body_of(HOST, path)))
    for i in range(20):
        path = f"guide/{i}.css"
        gitea.add_file("alice", "docs", path, body_of("docs", path))
        files.append((f"/docs/{path}", body_of("docs", path)))
    gitea.add_file("alice", HOST, "hot.html", b"<h1>everyone wants this</h1>")
    files.append(("/hot.html", b"<h1>everyone wants this</h1>"))
    return files


@pytest.mark.concurrency
def test_many_concurrent_clients(gitea, vesk, pages):
    def client(n):
        rnd = random.Random(n)
        wrong = []
        with Client(vesk.port) as c:
            for _ in range(REQUESTS_PER_CLIENT):
                # Half of the requests go to one page; the rest spread over all of them.
                path, body = pages[-1] if rnd.random() < 0.5 else rnd.choice(pages)
                r = c.request(HOST, path)
                if (r.status, r.body) != (200, body):
                    wrong.append((path, r.status, len(r.body)))
                elif r.header("Server") != "vesk":
                    wrong.append((path, "no Server header"))
        return wrong

    with concurrent.futures.ThreadPoolExecutor(max_workers=CLIENTS) as pool:
        results = list(pool.map(client, range(CLIENTS)))
    wrong = [w for ws in results for w in ws]
    assert wrong == [], f"{len(wrong)} wrong answers, first: {wrong[:5]}"
    # Every page still answers from the cache afterwards.
    for path, body in pages:
        assert vesk.get(HOST, path).body == body


@pytest.mark.concurrency
def test_concurrent_misses_while_gitea_flaps(gitea, vesk, pages):
    # Concurrent first requests for the same pages, while some downloads fail or are slow: no
    # answer may be a wrong page, and once Gitea is healthy every page is right.
    for i in range(0, 40, 3):
        gitea.set_fault(f"/api/v1/repos/alice/{HOST}/raw/page{i}.html", status=500, times=20)
    for i in range(1, 40, 5):
        gitea.set_fault(f"/api/v1/repos/alice/{HOST}/raw/page{i}.html", cut=1000, times=10)
    for i in range(2, 40, 7):
        gitea.set_fault(f"/api/v1/repos/alice/{HOST}/raw/page{i}.html", delay=0.3, times=30)

    def client(n):
        rnd = random.Random(1000 + n)
        bad = []
        with Client(vesk.port) as c:
            for _ in range(4):
                path, body = rnd.choice(pages)
                try:
                    r = c.request(HOST, path)
                except Exception as e:  # noqa: BLE001
                    bad.append((path, repr(e)))
                    break
                if not ((r.status, r.body) == (200, body) or (r.status, r.body) == (404, b"")):
                    bad.append((path, r.status, len(r.body)))
        return bad

    with concurrent.futures.ThreadPoolExecutor(max_workers=200) as pool:
        results = list(pool.map(client, range(200)))
    bad = [b for bs in results for b in bs]
    assert bad == [], f"{len(bad)} wrong answers, first: {bad[:5]}"
    gitea.clear_faults()
    for path, body in pages:
        assert vesk.get(HOST, path).body == body
