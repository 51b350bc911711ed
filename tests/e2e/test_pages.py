"""Page serving: downloads, MIME types, the page cache, revalidation and Gitea's faults."""

import email.utils
import re
import threading
import time

import pytest

from harness import Client

HOST = "alice.pages.example"
REPO = "alice.pages.example"
RAW = f"/api/v1/repos/alice/{REPO}/raw"
# %v of a point in time: date, time of day with fractional seconds, zone offset and name.
TIME_V = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{1,9})? [+-]\d{4} \S+"
IMF_FIXDATE = r"(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|" \
    r"Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT"


def raw_requests(gitea, since):
    return [r for r in gitea.requests(since) if "/raw/" in r.path]


def test_site_root_is_index_html_and_shares_its_entry(site, vesk):
    r = vesk.get(HOST, "/")
    assert (r.status, r.body) == (200, b"<h1>home</h1>")
    mark, lmark = site.mark(), vesk.mark()
    r = vesk.get(HOST, "/index.html")
    assert (r.status, r.body) == (200, b"<h1>home</h1>")
    vesk.wait_line(("debug", "Returning index.html from cache"), since=lmark)
    (req,) = raw_requests(site, mark)
    assert req.target == f"{RAW}/index.html?ref=pages"
    assert req.header("If-Modified-Since") is not None


def test_trailing_slash_is_fetched_unchanged(site, vesk):
    mark = site.mark()
    r = vesk.get(HOST, "/other.html/")
    # No index.html is appended; Gitea has no such file.
    assert [q.target for q in raw_requests(site, mark)] == [f"{RAW}/other.html/?ref=pages"]
    assert (r.status, r.body) == (404, b"")


CONTENT_TYPES = [
    # (file, Content-Type)
    ("page.html", "text/html; charset=utf-8"),
    ("style.css", "text/css; charset=utf-8"),
    ("app.js", "text/javascript; charset=utf-8"),
    ("logo.png", "image/png"),
    ("LOGO.PNG", "image/png"),  # found through the lower-case lookup
    ("photo.JPG", "image/jpeg"),
    ("notes.txt", "text/plain; charset=utf-8"),  # system MIME file, charset added
    ("data.unknownext", ""),
    ("docs/README", ""),  # no "." anywhere
    ("json", "application/json"),  # top-level name that is an extension word
    ("v1.2/readme", ""),  # the last "." lies in a directory name
]


def test_content_type_by_extension(site, vesk):
    for path, ctype in CONTENT_TYPES:
        site.add_file("alice", REPO, path, f"file {path}")
    for path, ctype in CONTENT_TYPES:
        r = vesk.get(HOST, "/" + path)
        assert (r.status, r.body) == (200, f"file {path}".encode()), path
        # The header is present even when the type is empty; Gitea's own type never leaks.
        assert r.header_all("Content-Type") == [ctype], path


def test_odd_file_names_are_percent_encoded(site, vesk):
    cases = [
        # (file name in the repository, request target, target of the download)
        ("a?b#c%d.html", "/a%3Fb%23c%25d.html", f"{RAW}/a%3Fb%23c%25d.html?ref=pages"),
        ("my page.html", "/my%20page.html", f"{RAW}/my%20page.html?ref=pages"),
        ("caf\u00e9.html", "/caf%C3%A9.html", f"{RAW}/caf%C3%A9.html?ref=pages"),
        ("d/e?f/g.html", "/d/e%3Ff/g.html", f"{RAW}/d/e%3Ff/g.html?ref=pages"),
    ]
    for name, target, download in cases:
        site.add_file("alice", REPO, name, f"file {name}")
        mark = site.mark()
        r = vesk.get(HOST, target)
        assert (r.status, r.body) == (200, f"file {name}".encode()), name
        assert [q.target for q in raw_requests(site, mark)] == [download], name


def test_revalidation_keeps_the_copy_and_sees_changes(site, vesk):
    before = time.time()
    assert vesk.get(HOST, "/other.html").body == b"<p>other</p>"
    after = time.time()
    mark, lmark = site.mark(), vesk.mark()
    r = vesk.get(HOST, "/other.html")
    assert (r.status, r.body) == (200, b"<p>other</p>")
    (req,) = site.requests(mark)
    ims = req.header("If-Modified-Since")
    assert re.fullmatch(IMF_FIXDATE, ims), ims
    # The date is the time the copy was received.
    assert int(before) - 1 <= email.utils.parsedate_to_datetime(ims).timestamp() <= after + 1
    vesk.wait_line(("debug", "Page other.html is unchanged and cached in memory"), since=lmark)
    assert ("debug", f"Found alice:{REPO}/other.html in cache. Adding '{ims}' as "
            "If-Modified-Since") in vesk.messages(lmark)
    # A 304 leaves the entry as it was: the next request sends the same date again.
    mark = site.mark()
    vesk.get(HOST, "/other.html")
    assert site.requests(mark)[0].header("If-Modified-Since") == ims
    # A newer file on Gitea replaces the copy.
    site.add_file("alice", REPO, "other.html", b"<p>changed</p>", mtime=time.time() + 5)
    assert vesk.get(HOST, "/other.html").body == b"<p>changed</p>"


def test_exact_log_lines_of_a_miss_and_a_hit(site, vesk):
    mark = vesk.mark()
    vesk.get(HOST, "/other.html")
    vesk.wait_line(lambda l: l.msg.startswith("Page other.html requested"), since=mark)
    lines = vesk.lines(mark)
    assert [(l.level, l.msg) for l in lines[:-1]] == [
        ("debug", "Domain can be directly handled"),
        ("debug", f"Trying repository alice/{REPO}"),
        ("debug", f"Looking up repository alice/{REPO}"),
        ("debug", "Gitea API request returned 200"),
    ]
    assert lines[-1].level == "debug"
    assert re.fullmatch(f"Page other.html requested from Gitea and cached in memory at {TIME_V}",
                        lines[-1].msg), lines[-1].msg
    # The whole line form: time="RFC 3339" level=... msg="..."
    assert re.fullmatch(r'time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)" level=debug '
                        r'msg="Domain can be directly handled"', lines[0].raw), lines[0].raw

    mark = vesk.mark()
    vesk.get(HOST, "/other.html")
    vesk.wait_line(("debug", "Page other.html is unchanged and cached in memory"), since=mark)
    msgs = vesk.messages(mark)
    assert msgs[0] == ("debug", "Domain can be directly handled")
    assert msgs[1] == ("debug", "Returning other.html from cache")
    assert msgs[2][0] == "debug" and re.fullmatch(
        f"Found alice:{REPO}/other.html in cache. Adding '{IMF_FIXDATE}' as If-Modified-Since",
        msgs[2][1]), msgs[2]
    assert msgs[3:] == [("debug", "Gitea API request returned 304"),
                        ("debug", "Page other.html is unchanged and cached in memory")]


@pytest.mark.parametrize("mode", ["refuse", "reset"])
def test_gitea_down(site, vesk, mode):
    assert vesk.get(HOST, "/index.html").status == 200
    # A resolution without a page entry: Gitea's 404 caches the resolution, not the page.
    assert vesk.get(HOST, "/missing.html").status == 404
    site.set_down(mode)
    mark = vesk.mark()
    r = vesk.get(HOST, "/index.html")
    assert (r.status, r.body) == (200, b"<h1>home</h1>")
    assert r.header("Content-Type") == "text/html; charset=utf-8"
    vesk.wait_line(("debug", "Request failed but page index.html is cached in memory"),
                   since=mark)
    mark = vesk.mark()
    r = vesk.get(HOST, "/missing.html")
    assert (r.status, r.body) == (404, b"")
    line = vesk.wait_line(lambda l: l.msg.startswith("Failed to get file "), since=mark)
    assert line.level == "error"
    assert re.fullmatch(rf"Failed to get file alice/{REPO}/missing\.html \(.+\)", line.msg,
                        re.S), line.msg
    # Back up: served from Gitea again.
    site.set_down(None)
    site.add_file("alice", REPO, "missing.html", "found")
    assert vesk.get(HOST, "/missing.html").body == b"found"


def test_gitea_404_drops_the_entry(site, vesk):
    assert vesk.get(HOST, "/other.html").status == 200
    site.remove_file("alice", REPO, "other.html")
    mark = vesk.mark()
    r = vesk.get(HOST, "/other.html")
    # The file is gone: not served from memory, and not Gitea's error body either.
    assert (r.status, r.body) == (404, b"")
    assert r.header("Server") == "vesk"
    vesk.wait_line(("debug", "Gitea API request returned 404"), since=mark)
    # The entry went with it: the next request is a plain download again.
    site.add_file("alice", REPO, "other.html", b"<p>back</p>")
    gmark = site.mark()
    assert vesk.get(HOST, "/other.html").body == b"<p>back</p>"
    assert site.requests(gmark)[0].header("If-Modified-Since") is None


def test_gitea_404_for_an_uncached_file_is_not_cached(site, vesk):
    for _ in range(2):
        mark = site.mark()
        r = vesk.get(HOST, "/nothere.html")
        assert (r.status, r.body) == (404, b"")
        assert site.requests(mark)[-1].header("If-Modified-Since") is None


@pytest.mark.parametrize("status", [500, 403, 502])
def test_gitea_error_status_serves_the_copy_or_404(site, vesk, status):
    path = "/api/v1/repos/alice/alice.pages.example/raw/"
    assert vesk.get(HOST, "/index.html").status == 200
    site.set_fault(path + "index.html", status=status, body=b"gitea failure page")
    site.set_fault(path + "other.html", status=status, body=b"gitea failure page")
    for name, expected in [("index.html", (200, b"<h1>home</h1>")), ("other.html", (404, b""))]:
        mark = vesk.mark()
        r = vesk.get(HOST, "/" + name)
        assert (r.status, r.body) == expected, name
        line = vesk.wait_line(lambda l: l.msg.startswith("Failed to get file "), since=mark)
        assert line.level == "error", name
        assert line.msg.startswith(f"Failed to get file alice/{REPO}/{name} (") and \
            str(status) in line.msg, line.msg
    # Nothing of the failure was stored: the cached copy is unchanged, the other still absent.
    site.clear_faults()
    mark = site.mark()
    assert vesk.get(HOST, "/other.html").body == b"<p>other</p>"
    assert site.requests(mark)[0].header("If-Modified-Since") is None
    assert vesk.get(HOST, "/index.html").body == b"<h1>home</h1>"


def test_cut_off_body(site, vesk):
    raw = f"/api/v1/repos/alice/{REPO}/raw/"
    assert vesk.get(HOST, "/index.html").status == 200
    mark = site.mark()
    vesk.get(HOST, "/index.html")
    ims = site.requests(mark)[0].header("If-Modified-Since")
    # A newer file whose body breaks off: 404 although a copy exists.
    site.add_file("alice", REPO, "index.html", b"<h1>new home</h1>", mtime=time.time() + 5)
    site.set_fault(raw + "index.html", cut=100)
    lmark = vesk.mark()
    r = vesk.get(HOST, "/index.html")
    assert (r.status, r.body) == (404, b"")
    line = vesk.wait_line(lambda l: l.msg.startswith("Failed to get file "), since=lmark)
    assert line.level == "error" and line.msg.startswith(f"Failed to get file alice/{REPO}/"
                                                         "index.html (")
    # The old entry stays as it was (same date sent), and nothing half-read replaced it.
    site.clear_faults()
    site.add_file("alice", REPO, "index.html", b"<h1>new home</h1>", mtime=time.time() - 30)
    mark = site.mark()
    r = vesk.get(HOST, "/index.html")
    assert site.requests(mark)[0].header("If-Modified-Since") == ims
    assert r.body == b"<h1>home</h1>"
    # A miss whose body breaks off stores nothing.
    site.set_fault(raw + "other.html", cut=5)
    assert vesk.get(HOST, "/other.html").status == 404
    site.clear_faults()
    mark = site.mark()
    assert vesk.get(HOST, "/other.html").body == b"<p>other</p>"
    assert site.requests(mark)[0].header("If-Modified-Since") is None


def test_dot_segments_are_refused_without_a_download(site, vesk):
    for target in ["/.", "/./index.html", "/a/./b.html", "/x/../index.html", "/x/..",
                   "/%2e%2e/index.html", "/a/%2E/index.html"]:
        mark = site.mark()
        r = vesk.get(HOST, target)
        assert (r.status, r.body) == (404, b""), target
        assert r.header("Server") == "vesk", target
        assert raw_requests(site, mark) == [], target


def test_head(site, vesk):
    with Client(vesk.port) as c:
        r = c.request(HOST, "/index.html", method="HEAD")
        assert r.status == 200 and r.body == b""
        assert r.header("Content-Length") == str(len(b"<h1>home</h1>"))
        assert r.header("Content-Type") == "text/html; charset=utf-8"
        # No body went out after the header: the next reply on the connection is intact.
        r = c.request(HOST, "/other.html")
        assert (r.status, r.body) == (200, b"<p>other</p>")


def test_keep_alive_and_pipelining(site, vesk):
    site.add_file("alice", REPO, "big.bin", bytes(range(256)) * 4096)  # 1 MiB
    paths = ["/index.html", "/other.html", "/big.bin", "/missing.html", "/index.html"]
    with Client(vesk.port) as c:
        # All requests in one write; the replies come back in order.
        c.send(b"".join(
            f"GET {p} HTTP/1.1\r\nHost: {HOST}\r\n\r\n".encode() for p in paths))
        replies = [c.read() for _ in paths]
        assert [(r.status, r.body) for r in replies] == [
            (200, b"<h1>home</h1>"), (200, b"<p>other</p>"), (200, bytes(range(256)) * 4096),
            (404, b""), (200, b"<h1>home</h1>")]
        # Still open for more, until the client asks to close.
        assert c.request(HOST, "/other.html").body == b"<p>other</p>"
        r = c.request(HOST, "/index.html", headers=[("Connection", "close")])
        assert (r.status, r.body) == (200, b"<h1>home</h1>")
        assert c.closed_by_peer()


def test_same_path_in_two_repositories(site, vesk):
    site.add_repo("alice", "one")
    site.add_repo("alice", "two")
    site.add_file("alice", "one", "page.html", "in one")
    site.add_file("alice", "two", "page.html", "in two")
    for _ in range(2):
        assert vesk.get(HOST, "/one/page.html").body == b"in one"
        assert vesk.get(HOST, "/two/page.html").body == b"in two"


def test_base_url_with_trailing_slash(site, vesk_factory):
    v = vesk_factory(site.url + "/")
    mark = site.mark()
    assert v.get(HOST, "/").body == b"<h1>home</h1>"
    # The Gitea client drops the "/", the page download keeps it.
    assert site.targets(mark) == [f"/api/v1/repos/alice/{REPO}", f"/{RAW}/index.html?ref=pages"]


def test_large_file(site, vesk):
    blob = bytes((i * 7919) % 251 for i in range(6 * 1024 * 1024))
    site.add_file("alice", REPO, "large.bin", blob)
    for _ in range(2):  # the download, then the copy from memory
        r = vesk.get(HOST, "/large.bin")
        assert r.status == 200 and r.body == blob


def test_slow_download_holds_only_its_own_request(site, vesk):
    gate = threading.Event()
    site.set_fault(f"{RAW}/slow.html", gate=gate)
    site.add_file("alice", REPO, "slow.html", "slow")
    assert vesk.get(HOST, "/index.html").status == 200
    result = {}

    def slow():
        result["reply"] = vesk.get(HOST, "/slow.html")

    mark = site.mark()
    t = threading.Thread(target=slow)
    t.start()
    try:
        site.wait_request(lambda r: "slow.html" in r.target and "/raw/" in r.target, since=mark)
        # While that download waits, other requests are answered.
        for _ in range(5):
            assert vesk.get(HOST, "/index.html").body == b"<h1>home</h1>"
            assert vesk.get(HOST, "/other.html").body == b"<p>other</p>"
        assert "reply" not in result
    finally:
        gate.set()
        t.join(60)
    assert result["reply"].body == b"slow"
