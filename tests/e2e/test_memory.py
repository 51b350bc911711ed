"""What hostile input can make vesk hold: its caches stay inside their byte budgets."""

import concurrent.futures
import os
import random
import socket
import string
import time

from harness import Client, memory_bytes

HOST = "alice.pages.example"
MIB = 1 << 20
RESOLUTION_BUDGET = 4 * MIB
DNS_BUDGET = 256 * 1024
PATH_LENGTH = 16_000
CLIENTS = 32
# Resolution keys alone come to ~12 times the budget: unbounded, the process would grow by that.
FLOOD = 3200
WARM_UP = 320
# Heap pages the allocator keeps beside live data, per-thread arenas and the connections' buffers.
ALLOWANCE = 16 * MIB
# A burst of clients that each hold a request head larger than what a loop keeps pooled for the
# next request, so all of it goes back to the allocator when they leave.
BURST = 2000
HALF_HEAD = b"".join(b"X-Pad-%d: %s\r\n" % (k, b"p" * 240) for k in range(100))
# How long the process may take to give the burst's memory back once the clients are gone.
GIVE_BACK_BOUND = 60.0


def flood(port, count, seed):
    """Distinct random paths on a site (each resolves and is cached), with a random host name of
    the pages domain (nothing to cache) and a random alias (a failed CNAME lookup, cached) every
    tenth request. Every answer must still be right: 404 as no such file exists, 400 for a host
    that is neither of the pages domain nor an alias."""
    def client(n, rng):
        letters = string.ascii_lowercase
        with Client(port) as c:
            for i in range(n):
                path = "/" + "".join(rng.choices(letters, k=PATH_LENGTH))
                host, status = HOST, 404
                if i % 10 == 5:
                    host = "".join(rng.choices(letters, k=20)) + ".pages.example"
                elif i % 10 == 9:
                    host, status = "".join(rng.choices(letters, k=60)) + ".alias.invalid", 400
                r = c.request(host, path)
                assert r.status == status, (host, r.status)

    rngs = [random.Random(seed * 1000 + k) for k in range(CLIENTS)]
    with concurrent.futures.ThreadPoolExecutor(CLIENTS) as pool:
        for f in [pool.submit(client, count // CLIENTS, rng) for rng in rngs]:
            f.result()


def test_flood_of_distinct_paths_and_hosts_stays_inside_the_budgets(gitea, vesk_factory):
    gitea.add_repo("alice", HOST)
    v = vesk_factory(gitea.url, env={"VESK_RESOLUTION_CACHE_BYTES": str(RESOLUTION_BUDGET),
                                     "VESK_DNS_CACHE_BYTES": str(DNS_BUDGET)})
    flood(v.port, WARM_UP, seed=1)
    baseline = memory_bytes(v.proc.pid)
    flood(v.port, FLOOD, seed=2)
    grown = memory_bytes(v.proc.pid) - baseline
    bound = RESOLUTION_BUDGET + 2 * DNS_BUDGET + ALLOWANCE
    assert grown <= bound, f"RSS grew by {grown / MIB:.1f} MiB, more than {bound / MIB:.1f} MiB"
    # The cache keeps the latest entries: a path just resolved needs no repository lookup.
    with Client(v.port) as c:
        path = "/recent-" + "r" * PATH_LENGTH
        assert c.request(HOST, path).status == 404
        mark = gitea.mark()
        assert c.request(HOST, path).status == 404
    assert gitea.targets(mark) == [f"/api/v1/repos/alice/{HOST}/raw/{path[1:]}?ref=pages"]


def test_page_cache_keeps_the_recently_used_files_within_its_budget(gitea, vesk_factory):
    # Room for at most ten files of 100 KiB, and at least two.
    gitea.add_repo("alice", HOST)
    files = [f"/f{i}.html" for i in range(12)]
    for i, path in enumerate(files):
        gitea.add_file("alice", HOST, path[1:], bytes([65 + i]) * (100 * 1024), mtime=1e9)
    v = vesk_factory(gitea.url, env={"VESK_PAGE_CACHE_BYTES": "1M",
                                     "VESK_PAGE_FILE_BYTES": "256K"})
    with Client(v.port) as c:
        assert c.request(HOST, files[0]).status == 200
        # The first file is used before every new one is stored: it stays among the newest.
        for path in files[1:]:
            assert c.request(HOST, files[0]).status == 200
            assert c.request(HOST, path).status == 200
    gitea.set_down()
    # Gitea out of reach: what the cache still holds is served, what it evicted is not.
    with Client(v.port) as c:
        assert c.request(HOST, files[0]).body == b"A" * (100 * 1024)
        assert c.request(HOST, files[-1]).body == bytes([65 + 11]) * (100 * 1024)
        assert c.request(HOST, files[1]).status == 404, "the least recently used file is evicted"


def wait_until(condition, what, bound=GIVE_BACK_BOUND):
    """Polls a state of the process until it is reached; fails once `bound` has passed."""
    deadline = time.monotonic() + bound
    while not condition():
        assert time.monotonic() < deadline, what()
        time.sleep(0.1)


def test_memory_of_a_burst_of_connections_goes_back_once_they_have_left(gitea, vesk_factory):
    gitea.add_repo("alice", HOST)
    gitea.add_file("alice", HOST, "index.html", b"x" * 1024, mtime=1e9)
    v = vesk_factory(gitea.url, env={"VESK_REQUEST_HEAD_TIMEOUT": "1h"})
    pid = v.proc.pid
    with Client(v.port) as c:
        assert c.request(HOST, "/index.html").status == 200
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    before = memory_bytes(pid)
    socks = []
    try:
        for _ in range(BURST):
            s = socket.create_connection(("127.0.0.1", v.port))
            s.sendall(f"GET /index.html HTTP/1.1\r\nHost: {HOST}\r\n".encode() + HALF_HEAD)
            socks.append(s)
        # Every head is half read and held: well over half of what the clients sent.
        grown = BURST * len(HALF_HEAD) // 2
        wait_until(lambda: memory_bytes(pid) - before >= grown,
                   lambda: f"RSS grew by {(memory_bytes(pid) - before) / MIB:.1f} MiB only")
    finally:
        for s in socks:
            s.close()
    wait_until(lambda: len(os.listdir(f"/proc/{pid}/fd")) <= fds,
               lambda: "vesk still holds the closed connections")
    bound = before * 3 // 2
    wait_until(lambda: memory_bytes(pid) <= bound,
               lambda: f"RSS {memory_bytes(pid) / MIB:.1f} MiB {GIVE_BACK_BOUND:.0f} s after the "
                       f"burst, {before / MIB:.1f} MiB before it")
    with Client(v.port) as c:
        assert c.request(HOST, "/index.html").body == b"x" * 1024
