"""Repository resolution as Gitea sees it: which repository lookups and downloads it receives."""

import threading

import pytest

HOST = "alice.pages.example"
REPOS = "/api/v1/repos/alice"


@pytest.fixture
def site(gitea):
    gitea.add_repo("alice", HOST)
    for path in ["index.html", "about.html", "docs/a.html", "x/y.html", "blog/post.html"]:
        gitea.add_file("alice", HOST, path, f"domain repo: {path}")
    gitea.add_repo("alice", "blog")
    for path in ["index.html", "post.html", "deep/er/page.html"]:
        gitea.add_file("alice", "blog", path, f"blog repo: {path}")
    return gitea


CASES = [
    # (name, request path, body served, the requests Gitea receives)
    ("site root: domain-named repository, index.html", "/", b"domain repo: index.html",
     [f"{REPOS}/{HOST}", f"{REPOS}/{HOST}/raw/index.html?ref=pages"]),
    ("first segment names a repository", "/blog/post.html", b"blog repo: post.html",
     [f"{REPOS}/blog", f"{REPOS}/blog/raw/post.html?ref=pages"]),
    ("first segment repository, deeper path", "/blog/deep/er/page.html",
     b"blog repo: deep/er/page.html",
     [f"{REPOS}/blog", f"{REPOS}/blog/raw/deep/er/page.html?ref=pages"]),
    ("repository name and a slash: its index.html", "/blog/", b"blog repo: index.html",
     [f"{REPOS}/blog", f"{REPOS}/blog/raw/index.html?ref=pages"]),
    ("one segment is never tried as a repository", "/about.html", b"domain repo: about.html",
     [f"{REPOS}/{HOST}", f"{REPOS}/{HOST}/raw/about.html?ref=pages"]),
    ("one segment that names a repository is still a file", "/blog", None,
     [f"{REPOS}/{HOST}", f"{REPOS}/{HOST}/raw/blog?ref=pages"]),
    ("first segment names no repository: whole path in the domain repository",
     "/docs/a.html", b"domain repo: docs/a.html",
     [f"{REPOS}/docs", f"{REPOS}/{HOST}", f"{REPOS}/{HOST}/raw/docs/a.html?ref=pages"]),
    # "//x/y.html" loses one "/", so the first segment is empty: that try fails without a
    # request, and the domain repository serves "x/y.html".
    ("path starting with two slashes", "//x/y.html", b"domain repo: x/y.html",
     [f"{REPOS}/{HOST}", f"{REPOS}/{HOST}/raw/x/y.html?ref=pages"]),
]


@pytest.mark.parametrize("name,path,body,expected", CASES, ids=[c[0] for c in CASES])
def test_resolution_requests(site, vesk, name, path, body, expected):
    mark = site.mark()
    r = vesk.get(HOST, path)
    if body is None:
        assert (r.status, r.body) == (404, b"")
    else:
        assert (r.status, r.body) == (200, body)
    assert site.targets(mark) == expected


def test_resolution_is_cached_per_host_and_path(site, vesk):
    vesk.get(HOST, "/blog/post.html")
    vesk.get(HOST, "/docs/a.html")
    mark, lmark = site.mark(), vesk.mark()
    # Hits: no repository lookup, only the page's own (conditional) download.
    assert vesk.get(HOST, "/blog/post.html").body == b"blog repo: post.html"
    assert vesk.get(HOST, "/docs/a.html").body == b"domain repo: docs/a.html"
    assert site.targets(mark) == [f"{REPOS}/blog/raw/post.html?ref=pages",
                                  f"{REPOS}/{HOST}/raw/docs/a.html?ref=pages"]
    vesk.wait_line(("debug", "Page docs/a.html is unchanged and cached in memory"), since=lmark)
    msgs = [m for _, m in vesk.messages(lmark)]
    assert not [m for m in msgs if m.startswith(("Trying repository", "Looking up repository"))]
    # Another path of the same repository is a new resolution.
    mark = site.mark()
    vesk.get(HOST, "/blog/index.html")
    assert site.targets(mark)[0] == f"{REPOS}/blog"


def test_cached_resolution_outlives_the_repository(site, vesk):
    assert vesk.get(HOST, "/blog/post.html").status == 200
    site.remove_repo("alice", "blog")
    site.add_repo("alice", "blog-moved")
    mark = site.mark()
    # The resolution is kept for its hour: only the download reaches Gitea. The repository is
    # gone, so Gitea answers 404 and so does vesk.
    r = vesk.get(HOST, "/blog/post.html")
    assert site.targets(mark) == [f"{REPOS}/blog/raw/post.html?ref=pages"]
    assert (r.status, r.body) == (404, b"")


def test_repository_name_as_gitea_spells_it(gitea, vesk):
    # Gitea matches names regardless of case and reports the name as stored; that name is what
    # the download uses.
    gitea.add_repo("alice", "MyBlog")
    gitea.add_file("alice", "MyBlog", "post.html", "stored as MyBlog")
    mark = gitea.mark()
    r = vesk.get(HOST, "/myblog/post.html")
    assert (r.status, r.body) == (200, b"stored as MyBlog")
    assert gitea.targets(mark) == [f"{REPOS}/myblog", f"{REPOS}/MyBlog/raw/post.html?ref=pages"]


def test_resolution_log_lines(site, vesk):
    mark = vesk.mark()
    vesk.get(HOST, "/docs/a.html")
    vesk.wait_line(lambda l: l.msg.startswith("Page docs/a.html requested"), since=mark)
    msgs = vesk.messages(mark)
    resolution = [m for m in msgs if m[1].startswith(("Trying", "Looking", "TXT", "Domain"))]
    assert resolution == [
        ("debug", "Domain can be directly handled"),
        ("debug", "Trying repository docs"),
        ("debug", "Looking up repository alice/docs"),
        ("debug", f"Trying repository alice/{HOST}"),
        ("debug", f"Looking up repository alice/{HOST}"),
    ]


def test_failed_resolution_is_not_cached(gitea, vesk):
    mark = vesk.mark()
    r = vesk.get(HOST, "/")
    assert (r.status, r.body) == (404, b"")
    vesk.wait_line(("error", "Failed to get repo: The target couldn't be found."), since=mark)
    gitea.add_repo("alice", HOST)
    gitea.add_file("alice", HOST, "index.html", "now there")
    r = vesk.get(HOST, "/")
    assert (r.status, r.body) == (200, b"now there")


def test_gitea_error_texts_reach_the_log(gitea, vesk):
    # The text of a failed lookup is Gitea's "message", or the status and the body, or
    # "Unknown API Error: " and the status for a body that is not JSON.
    cases = [
        ("json message", 403, b'{"message":"access denied"}', "access denied"),
        ("json without message", 500, b'{"detail":"x"}', None),
        ("not json", 502, b"<html>bad gateway</html>", "Unknown API Error: 502"),
    ]
    for name, status, body, text in cases:
        host = f"{name.replace(' ', '-')}.pages.example"
        user = host.split(".")[0]
        gitea.set_fault(f"/api/v1/repos/{user}/{host}", status=status, body=body)
        mark = vesk.mark()
        r = vesk.get(host, "/")
        assert (r.status, r.body) == (404, b""), name
        line = vesk.wait_line(lambda l: l.msg.startswith("Failed to get repo: "), since=mark)
        assert line.level == "error", name
        reason = line.msg[len("Failed to get repo: "):]
        if text is None:
            assert reason.startswith(f"{status} ") and reason.endswith(body.decode()), name
        else:
            assert reason.startswith(text), name


def test_unusable_repository_record(gitea, vesk):
    # A 200 whose body is no repository record is a failed lookup, not a crash.
    for i, body in enumerate([b"not json", b"[1, 2]", b'{"name": ', b"\xff\xfe"]):
        host = f"u{i}.pages.example"
        gitea.set_fault(f"/api/v1/repos/u{i}/{host}", status=200, body=body)
        mark = vesk.mark()
        r = vesk.get(host, "/")
        assert (r.status, r.body) == (404, b""), body
        line = vesk.wait_line(lambda l: l.msg.startswith("Failed to get repo: "), since=mark)
        assert line.level == "error", body


def test_repository_lookup_gives_up_after_its_time_out(gitea, vesk):
    # Gitea holds the lookup longer than the client's 10 seconds: the request fails with 404
    # instead of waiting for Gitea.
    gate = threading.Event()
    gitea.add_repo("alice", HOST)
    gitea.set_fault(f"{REPOS}/{HOST}", gate=gate)
    try:
        mark = vesk.mark()
        r = vesk.get(HOST, "/")
        assert (r.status, r.body) == (404, b"")
        line = vesk.wait_line(lambda l: l.msg.startswith("Failed to get repo: "), since=mark)
        assert line.level == "error"
    finally:
        gate.set()
