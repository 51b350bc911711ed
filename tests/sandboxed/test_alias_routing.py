"""Custom domains and TXT-chosen repositories, with DNS answers from dnsmasq.

Runs inside tests/sandbox/run (a private network and mount namespace): /etc/resolv.conf points
at a dnsmasq that answers only the records below (tests/sandboxed/dnsmasq.py)."""

import os
import pathlib
import sys

import pytest

import dnsmasq

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from harness import FakeGitea, start_vesk  # noqa: E402

pytestmark = dnsmasq.needs_sandbox

REPOS = "/api/v1/repos"


RECORDS = [
    "host-record=alice.pages.example,127.0.0.1",
    "host-record=bob.pages.example,127.0.0.1",
    "cname=blog.example.net,alice.pages.example",
    "cname=www.bob.example,bob.pages.example",
    'txt-record=_vesk-pages.bob.pages.example,"repo=homepage"',
    'txt-record=_vesk-pages.carol.pages.example,"other=1"',
    'txt-record=_vesk-pages.carol.pages.example,"repo=pub"',
    # One record of two character-strings: joined, they read "repo=pub".
    'txt-record=_vesk-pages.erin.pages.example,"repo=pu","b"',
    'txt-record=_vesk-pages.frank.pages.example,"Repo=pub"',
    'txt-record=_vesk-pages.dave.pages.example,"repo=missing"',
    "host-record=other.example.org,127.0.0.1",
    "cname=away.example.net,other.example.org",
]


@pytest.fixture
def dns():
    with dnsmasq.resolver_files_restored(), dnsmasq.Dnsmasq(RECORDS) as d:
        dnsmasq.write_resolv_conf(d)
        yield d


@pytest.fixture
def gitea():
    g = FakeGitea().start()
    yield g
    g.stop()


@pytest.fixture
def vesk_bin():
    path = os.environ.get("VESK_BIN", str(ROOT / "build" / "cmd" / "vesk" / "vesk"))
    if not os.access(path, os.X_OK):
        pytest.fail(f"vesk binary not found at {path}; build first or set VESK_BIN")
    return path


@pytest.fixture
def vesk(dns, gitea, vesk_bin):
    v = start_vesk(vesk_bin, gitea.url)
    yield v
    alive = v.proc.poll() is None
    v.stop()
    assert alive, "vesk died during the test:\n" + "\n".join(l.raw for l in v.lines())


def add_site(gitea, owner, repo, cname=None, files=None):
    gitea.add_repo(owner, repo)
    if cname is not None:
        gitea.add_file(owner, repo, "CNAME", cname)
    for path, content in (files or {"index.html": f"{owner}/{repo}"}).items():
        gitea.add_file(owner, repo, path, content)


def test_alias_served_like_its_canonical_host(dns, gitea, vesk):
    add_site(gitea, "alice", "alice.pages.example", cname="alice.pages.example\n")
    mark, lmark = gitea.mark(), vesk.mark()
    r = vesk.get("blog.example.net", "/")
    assert (r.status, r.body) == (200, b"alice/alice.pages.example")
    assert r.header("Server") == "vesk"
    assert gitea.targets(mark) == [
        f"{REPOS}/alice/alice.pages.example",
        f"{REPOS}/alice/alice.pages.example/raw/CNAME?ref=pages",
        f"{REPOS}/alice/alice.pages.example/raw/index.html?ref=pages",
    ]
    vesk.wait_line(lambda l: l.msg.startswith("Page index.html requested from Gitea"), since=lmark)
    msgs = vesk.messages(lmark)
    assert ("debug", "Got CNAME alice.pages.example") in msgs
    assert ("debug", "blog.example.net is alias of alice.pages.example and can be handled after "
            "a CNAME query") in msgs
    # The CNAME file is fetched by the Gitea client, with its user agent.
    cname_req = gitea.requests(mark)[1]
    assert cname_req.header("User-Agent") == "vesk"


@pytest.mark.parametrize("content,accepted", [
    ("alice.pages.example", True),
    ("alice.pages.example\n", True),
    ("\n\nalice.pages.example\n\n", True),
    ("alice.pages.example\r\n", False),
    (" alice.pages.example", False),
    ("Alice.pages.example", False),
    ("blog.example.net", False),  # the file names the canonical host, not the alias
])
def test_cname_file_check(dns, gitea, vesk, content, accepted):
    add_site(gitea, "alice", "alice.pages.example", cname=content)
    lmark = vesk.mark()
    r = vesk.get("blog.example.net", "/")
    if accepted:
        assert (r.status, r.body) == (200, b"alice/alice.pages.example")
    else:
        assert (r.status, r.body) == (404, b"")
        vesk.wait_line(("error", "Failed to get repo: CNAME mismatch"), since=lmark)


def test_missing_cname_file(dns, gitea, vesk):
    # The first-segment repository has no CNAME file: logged, and the domain-named repository
    # serves the whole path.
    add_site(gitea, "alice", "blog", files={"post.html": "in blog"})
    add_site(gitea, "alice", "alice.pages.example", cname="alice.pages.example",
             files={"blog/post.html": "in the domain repository"})
    mark, lmark = gitea.mark(), vesk.mark()
    r = vesk.get("blog.example.net", "/blog/post.html")
    assert (r.status, r.body) == (200, b"in the domain repository")
    line = vesk.wait_line(lambda l: l.msg.startswith("Could not verify CNAME of alice/blog: "),
                          since=lmark)
    assert line.level == "error" and line.msg.endswith("\n")
    assert gitea.targets(mark) == [
        f"{REPOS}/alice/blog",
        f"{REPOS}/alice/blog/raw/CNAME?ref=pages",
        f"{REPOS}/alice/alice.pages.example",
        f"{REPOS}/alice/alice.pages.example/raw/CNAME?ref=pages",
        f"{REPOS}/alice/alice.pages.example/raw/blog/post.html?ref=pages",
    ]


def test_direct_host_needs_no_cname_file(dns, gitea, vesk):
    add_site(gitea, "alice", "alice.pages.example")
    mark = gitea.mark()
    assert vesk.get("alice.pages.example", "/").status == 200
    assert not [t for t in gitea.targets(mark) if "CNAME" in t]


def test_txt_record_chooses_the_repository(dns, gitea, vesk):
    add_site(gitea, "bob", "homepage", cname="bob.pages.example\n")
    add_site(gitea, "bob", "bob.pages.example", cname="bob.pages.example\n",
             files={"index.html": "not this one"})
    # Two paths: the alias's resolution is cached under its canonical host, so the same path
    # would be a hit.
    for host, path in [("bob.pages.example", "/"), ("www.bob.example", "/index.html")]:
        mark, lmark = gitea.mark(), vesk.mark()
        r = vesk.get(host, path)
        assert (r.status, r.body) == (200, b"bob/homepage"), host
        # The lookup is for the canonical host in both cases.
        vesk.wait_line(("info", "TXT lookup for bob.pages.example resulted in choosing "
                                "repository homepage"), since=lmark)
        assert ("debug", "Trying repository bob/homepage") in vesk.messages(lmark)
        assert not [t for t in gitea.targets(mark) if "bob.pages.example/raw" in t], host


def test_txt_record_texts(dns, gitea, vesk):
    cases = [
        ("carol", "pub"),  # a record that is no "repo=" is passed over
        ("erin", "pub"),  # the character-strings of one record are joined
        ("frank", "frank.pages.example"),  # "Repo=" is no match: the domain-named repository
    ]
    for user, repo in cases:
        add_site(gitea, user, "pub")
        add_site(gitea, user, f"{user}.pages.example")
        r = vesk.get(f"{user}.pages.example", "/")
        assert (r.status, r.body) == (200, f"{user}/{repo}".encode()), user


def test_txt_record_names_a_missing_repository(dns, gitea, vesk):
    add_site(gitea, "dave", "dave.pages.example")
    mark, lmark = gitea.mark(), vesk.mark()
    r = vesk.get("dave.pages.example", "/")
    assert (r.status, r.body) == (404, b"")
    # The domain-named repository is not tried instead.
    assert gitea.targets(mark) == [f"{REPOS}/dave/missing"]
    vesk.wait_line(("error", "Failed to get repo: The target couldn't be found."), since=lmark)


def test_canonical_name_outside_the_pages_domain(dns, gitea, vesk):
    mark, lmark = gitea.mark(), vesk.mark()
    r = vesk.get("away.example.net", "/")
    assert (r.status, r.body) == (404, b"")
    assert r.header("Server") == "vesk"
    vesk.wait_line(("error", "Not handling away.example.net"), since=lmark)
    assert ("debug", "Got CNAME other.example.org") in vesk.messages(lmark)
    assert gitea.targets(mark) == []


def test_lookup_failures_are_cached(dns, gitea, vesk):
    add_site(gitea, "alice", "alice.pages.example", cname="alice.pages.example")
    lmark = vesk.mark()
    r = vesk.get("late.example.net", "/")
    assert (r.status, r.body) == (400, b"")
    vesk.wait_line(("warning", "CNAME request failed, we don't handle late.example.net"),
                   since=lmark)
    asked = len(dns.queries("late.example.net"))
    assert asked > 0, "the first lookup asked nothing"
    # The record appears, but the failure is remembered for the hour: no new query.
    dns.restart(RECORDS + ["cname=late.example.net,alice.pages.example"])
    for _ in range(3):
        assert vesk.get("late.example.net", "/").status == 400
    assert len(dns.queries("late.example.net")) == asked


def test_lookup_successes_are_cached(dns, gitea, vesk):
    add_site(gitea, "alice", "alice.pages.example", cname="alice.pages.example",
             files={"index.html": "home", "a.html": "page a"})
    assert vesk.get("blog.example.net", "/").body == b"home"
    asked = len(dns.queries("blog.example.net"))
    # DNS goes away; the canonical name is still known for a path not seen before.
    dns.stop()
    assert vesk.get("blog.example.net", "/a.html").body == b"page a"
    assert len(dns.queries("blog.example.net")) == asked


def test_old_gitea_downloads_the_cname_file_in_the_old_form(dns, vesk_bin):
    g = FakeGitea(version="1.13.0").start()
    try:
        add_site(g, "alice", "alice.pages.example", cname="alice.pages.example")
        v = start_vesk(vesk_bin, g.url)
        try:
            mark = g.mark()
            v.get("blog.example.net", "/")
            targets = g.targets(mark)
            assert targets[:2] == [f"{REPOS}/alice/alice.pages.example",
                                   f"{REPOS}/alice/alice.pages.example/raw/pages/CNAME"]
            # The page download keeps its one form, whatever the version.
            assert targets[2:] == [f"{REPOS}/alice/alice.pages.example/raw/index.html?ref=pages"]
        finally:
            v.stop()
    finally:
        g.stop()
