"""What hostile input can make vesk hold: its caches stay inside their byte budgets."""

import concurrent.futures
import random
import string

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
