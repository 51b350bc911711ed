"""Many clients asking for one page at once: a download under way is waited for, not repeated."""

import threading

import pytest

from harness import request

HOST = "alice.pages.example"
RAW = "/api/v1/repos/alice/alice.pages.example/raw"
JOINED = "is being downloaded for another request: waiting for it"
CLIENTS = 20


def raw_requests(gitea, since, name):
    return [r for r in gitea.requests(since) if r.path == f"{RAW}/{name}"]


@pytest.mark.parametrize("cached_before", [False, True], ids=["first requests", "revalidation"])
def test_clients_asking_for_one_page_at_once_share_one_download(site, vesk, cached_before):
    site.add_file("alice", HOST, "shared.html", b"<p>shared</p>")
    if cached_before:
        assert request(vesk.port, HOST, "/shared.html").body == b"<p>shared</p>"
    # The first download is held until every other client waits for it.
    gate = threading.Event()
    site.set_fault(f"{RAW}/shared.html", gate=gate, times=1)
    mark, lmark = site.mark(), vesk.mark()
    replies = [None] * CLIENTS

    def fetch(i):
        replies[i] = request(vesk.port, HOST, "/shared.html")

    clients = [threading.Thread(target=fetch, args=(i,)) for i in range(CLIENTS)]
    try:
        for c in clients:
            c.start()
        site.wait_request(lambda r: r.path == f"{RAW}/shared.html", since=mark)
        vesk.wait_line(lambda _: sum(JOINED in l.msg for l in vesk.lines(lmark)) >= CLIENTS - 1,
                       since=lmark)
    finally:
        gate.set()
        for c in clients:
            c.join()
    assert [(r.status, r.body) for r in replies] == [(200, b"<p>shared</p>")] * CLIENTS
    (download,) = raw_requests(site, mark, "shared.html")
    assert (download.header("If-Modified-Since") is not None) == cached_before
