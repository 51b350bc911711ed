"""Host routing: which hosts are served, under which user, and what the others get."""

import pytest

from harness import Client, request

@pytest.fixture
def site(gitea):
    gitea.add_repo("alice", "alice.pages.example")
    gitea.add_file("alice", "alice.pages.example", "index.html", b"<h1>alice</h1>")
    gitea.add_repo("alice", "blog")
    gitea.add_file("alice", "blog", "index.html", b"<h1>blog</h1>")
    return gitea


def test_server_header_on_every_handler_reply(site, vesk):
    cases = [
        # (name, host, path, status)
        ("page", "alice.pages.example", "/", 200),
        ("page in first-segment repo", "alice.pages.example", "/blog/", 200),
        ("unknown repository", "nobody.pages.example", "/", 404),
        ("host with a port", "alice.pages.example:8888", "/", 400),
        ("refused dot segment", "alice.pages.example", "/a/../index.html", 404),
    ]
    for name, host, path, status in cases:
        r = vesk.get(host, path)
        assert r.status == status, name
        assert r.header_all("Server") == ["vesk"], name


def test_user_is_the_first_label_of_the_host(gitea, vesk):
    # The suffix test has no regard for label boundaries: "otherpages.example" and the pages
    # domain itself pass, and the user is whatever precedes the first ".".
    cases = [
        ("alpha.pages.example", "alpha"),
        ("a.b.pages.example", "a"),
        ("pages.example", "pages"),
        ("otherpages.example", "otherpages"),
    ]
    for host, user in cases:
        gitea.add_repo(user, host)
        gitea.add_file(user, host, "index.html", f"site of {host}")
        mark = gitea.mark()
        r = vesk.get(host, "/")
        assert (r.status, r.body) == (200, f"site of {host}".encode()), host
        assert gitea.targets(mark) == [
            f"/api/v1/repos/{user}/{host}",
            f"/api/v1/repos/{user}/{host}/raw/index.html?ref=pages",
        ], host


def test_host_with_port_is_refused_with_a_warning(site, vesk):
    mark, gmark = vesk.mark(), site.mark()
    r = vesk.get("alice.pages.example:8888", "/")
    assert (r.status, r.body) == (400, b"")
    vesk.wait_line(("warning", "CNAME request failed, we don't handle alice.pages.example:8888"),
                   since=mark)
    assert site.targets(gmark) == []


def test_host_test_is_case_sensitive(site, vesk):
    # "Alpha.Pages.Example" is not under "pages.example": it goes through the CNAME lookup,
    # which finds nothing for it here.
    mark, gmark = vesk.mark(), site.mark()
    r = vesk.get("Alice.Pages.Example", "/")
    assert (r.status, r.body) == (400, b"")
    vesk.wait_line(("warning", "CNAME request failed, we don't handle Alice.Pages.Example"),
                   since=mark)
    assert ("debug", "Domain can be directly handled") not in vesk.messages(mark)
    assert site.targets(gmark) == []


def test_empty_host_is_refused(site, vesk):
    mark = vesk.mark()
    r = vesk.get("", "/")
    assert (r.status, r.body) == (400, b"")
    assert r.header("Server") == "vesk"
    vesk.wait_line(("warning", "CNAME request failed, we don't handle "), since=mark)


def test_direct_host_logs_and_serves(site, vesk):
    mark = vesk.mark()
    r = vesk.get("alice.pages.example", "/")
    assert (r.status, r.body) == (200, b"<h1>alice</h1>")
    # The log arrives through a pipe of its own, so the reply can be read first.
    vesk.wait_line(("debug", "Domain can be directly handled"), since=mark)
    assert vesk.messages(mark)[0] == ("debug", "Domain can be directly handled")


def test_empty_pages_domain_takes_every_host(gitea, vesk_factory):
    v = vesk_factory(gitea.url, pages_domain="")
    # Even a host with a port passes; it names the domain repository as a whole (":" is
    # allowed in a path segment and stays as it is).
    for host in ["www.example.org", "www.example.org:8080", "localhost"]:
        user = host.split(".")[0]
        gitea.add_repo(user, host)
        gitea.add_file(user, host, "index.html", f"any host: {host}")
        mark = gitea.mark()
        r = v.get(host, "/")
        assert (r.status, r.body) == (200, f"any host: {host}".encode()), host
        assert gitea.targets(mark) == [
            f"/api/v1/repos/{user}/{host}",
            f"/api/v1/repos/{user}/{host}/raw/index.html?ref=pages",
        ], host


def test_every_method_is_routed_alike(site, vesk):
    for method in ["GET", "POST", "DELETE", "PUT", "OPTIONS"]:
        mark = site.mark()
        r = vesk.get("alice.pages.example", "/blog/index.html", method=method)
        assert (r.status, r.body) == (200, b"<h1>blog</h1>"), method
        # Gitea is always asked with GET, whatever the visitor's method.
        assert [q.method for q in site.requests(mark)] == ["GET"] * len(site.requests(mark))


def test_absolute_form_target(site, vesk):
    with Client(vesk.port) as c:
        # The host of an absolute-form target wins over the Host header.
        r = c.request("ignored.example.net", "http://alice.pages.example/blog/index.html")
        assert (r.status, r.body) == (200, b"<h1>blog</h1>")
        # No path at all: handed on as the empty path, like "/".
        r = c.request("alice.pages.example", "http://alice.pages.example")
        assert (r.status, r.body) == (200, b"<h1>alice</h1>")


def test_unresolvable_repository_is_404(gitea, vesk):
    mark = vesk.mark()
    r = vesk.get("nobody.pages.example", "/x/y.html")
    assert (r.status, r.body) == (404, b"")
    assert r.header("Server") == "vesk"
    vesk.wait_line(("error", "Failed to get repo: The target couldn't be found."), since=mark)


def test_one_request_per_connection_http10(site, vesk):
    r = request(vesk.port, "alice.pages.example", "/", version="HTTP/1.0")
    assert (r.status, r.body) == (200, b"<h1>alice</h1>")
    assert r.header("Server") == "vesk"
