"""The operators' listener: the exposition checked by promtool and scraped by a real Prometheus,
counts against known traffic, readiness and liveness."""

import json
import re
import shutil
import socket
import subprocess
import time
import urllib.parse
import urllib.request

import pytest

from harness import Client, Vesk, exchange, free_port, start_vesk

HOST = "alice.pages.example"
# Bounds of the waits below; each polls for its condition and returns as soon as it holds.
WAIT = 60.0


def http_get(port, path, host="127.0.0.1"):
    """(status, body) of GET `path` on the metrics listener."""
    try:
        with urllib.request.urlopen(f"http://{host}:{port}{path}", timeout=30) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def wait_port(port, proc, host="127.0.0.1"):
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        assert proc.poll() is None, "process ended before listening"
        try:
            with socket.create_connection((host, port), timeout=1):
                return
        except OSError:
            time.sleep(0.02)
    raise AssertionError(f"nothing listens on {host}:{port}")


@pytest.fixture
def metered(vesk_bin, site):
    """vesk with its metrics listener on a loopback port; yields (vesk, metrics port)."""
    started = []

    def start(extra_env=None):
        mport = free_port()
        v = start_vesk(vesk_bin, site.url, env={"VESK_METRICS_LISTEN": f"127.0.0.1:{mport}",
                                               **(extra_env or {})})
        started.append(v)
        wait_port(mport, v.proc)
        return v, mport

    yield start
    for v in started:
        alive = v.proc.poll() is None
        v.stop()
        assert alive, "vesk died:\n" + "\n".join(l.raw for l in v.lines())


def samples(text):
    """{series: value} of an exposition, series written as in the text."""
    out = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            series, value = line.rsplit(" ", 1)
            out[series] = float(value)
    return out


def total(text, family, **labels):
    """The sum of `family`'s samples whose labels include `labels`."""
    s = 0.0
    for series, value in samples(text).items():
        name = series.split("{", 1)[0]
        if name != family:
            continue
        if all(f'{k}="{v}"' in series for k, v in labels.items()):
            s += value
    return s


def test_scrape_after_mixed_load_passes_promtool(metered, site):
    v, mport = metered()
    hits = 5
    for _ in range(hits + 1):  # the first one downloads, the others revalidate
        assert v.get(HOST, "/index.html").status == 200
    for _ in range(3):
        assert v.get(HOST, "/missing.html").status == 404
    # A stalled request head and bad input, for the other families.
    exchange(v.port, b"GET / HTTP/1.1\r\nHost: x\r\n\r\nGARBAGE\x00\r\n\r\n")
    status, text = http_get(mport, "/metrics")
    assert status == 200
    checked = subprocess.run(["promtool", "check", "metrics"], input=text.encode(),
                             capture_output=True)
    assert checked.returncode == 0, checked.stdout.decode() + checked.stderr.decode()
    assert total(text, "vesk_page_requests_total", outcome="miss_downloaded") == 1
    assert total(text, "vesk_page_requests_total", outcome="hit_not_modified") == hits
    assert total(text, "vesk_http_requests_total", status_class="4xx", protocol="http1") >= 3
    assert total(text, "vesk_log_lines_total", level="debug") > 0
    assert total(text, "vesk_gitea_requests_total", kind="raw", outcome="304") == hits
    assert re.search(r'^vesk_build_info\{version="[^"]+"\} 1$', text, re.M)
    for family in ("process_resident_memory_bytes", "process_open_fds", "process_max_fds",
                   "process_cpu_seconds_total", "process_start_time_seconds"):
        assert total(text, family) > 0, family


def test_gitea_down_shows_in_its_outcome(metered, site):
    v, mport = metered()
    assert v.get(HOST, "/index.html").status == 200
    site.set_down("refuse")
    assert v.get(HOST, "/index.html").status == 200  # from memory
    _, text = http_get(mport, "/metrics")
    assert total(text, "vesk_gitea_requests_total", kind="raw", outcome="connect_failed") == 1
    assert total(text, "vesk_page_requests_total", outcome="hit_gitea_failed") == 1


def test_stalled_head_is_counted_by_its_limit(metered):
    v, mport = metered({"VESK_REQUEST_HEAD_TIMEOUT": "200ms"})
    with Client(v.port) as c:
        c.send(b"GET / HTTP/1.1\r\nHost: alice")
        assert c.closed_by_peer()
    _, text = http_get(mport, "/metrics")
    assert total(text, "vesk_connections_closed_total", limit="request_head") == 1


def test_listener_answers_only_its_paths(metered):
    v, mport = metered()
    assert http_get(mport, "/ready")[0] == 200
    assert http_get(mport, "/live")[0] == 200
    for path in ("/", "/index.html", "/metricsx"):
        assert http_get(mport, path)[0] == 404, path
    # No pages on the metrics port, whatever the Host header.
    r = Client(mport).request(HOST, "/index.html")
    assert r.status == 404


def test_ipv6_literal_address(vesk_bin, site):
    if not socket.has_ipv6:
        pytest.skip("no IPv6 on this machine")
    try:
        socket.socket(socket.AF_INET6).bind(("::1", 0))
    except OSError:
        pytest.skip("no ::1 on this machine")
    mport = free_port()
    v = start_vesk(vesk_bin, site.url, env={"VESK_METRICS_LISTEN": f"[::1]:{mport}"})
    try:
        wait_port(mport, v.proc, host="::1")
        assert http_get(mport, "/ready", host="[::1]")[0] == 200
    finally:
        v.stop()


def test_bad_address_stops_the_start(vesk_bin, site):
    v = Vesk(vesk_bin, ["--acme-disable", "--gitea-url", site.url, "--pages-domain",
                        "pages.example", "--listen-port", str(free_port())],
             env={"VESK_METRICS_LISTEN": "::1:9000"})
    v.wait_exit()
    assert v.proc.returncode != 0
    assert any("metrics listener" in l.raw and "too many colons" in l.raw for l in v.lines()), \
        "\n".join(l.raw for l in v.lines())


def prometheus_query(port, query):
    url = f"http://127.0.0.1:{port}/api/v1/query?" + urllib.parse.urlencode({"query": query})
    with urllib.request.urlopen(url, timeout=30) as r:
        answer = json.load(r)
    assert answer["status"] == "success", answer
    return answer["data"]["result"]


def wait_query(port, query, want, proc):
    """Polls Prometheus until `query` has the single value `want`; returns the last result."""
    deadline = time.monotonic() + WAIT
    result = None
    while time.monotonic() < deadline:
        assert proc.poll() is None, "prometheus ended"
        try:
            result = prometheus_query(port, query)
        except OSError:
            result = None
        if result and len(result) == 1 and float(result[0]["value"][1]) == want:
            return result
        time.sleep(0.2)
    raise AssertionError(f"{query}: wanted {want}, last result {result}")


def test_real_prometheus_scrapes_vesk(metered, site, tmp_path):
    if shutil.which("prometheus") is None:
        pytest.fail("prometheus is missing: scripts/install-deps installs it")
    v, mport = metered()
    pport = free_port()
    config = tmp_path / "prometheus.yml"
    config.write_text(f"""global:
  scrape_interval: 1s
  evaluation_interval: 1s
scrape_configs:
  - job_name: vesk
    static_configs:
      - targets: ["127.0.0.1:{mport}"]
""")
    proc = subprocess.Popen(
        ["prometheus", f"--config.file={config}", f"--storage.tsdb.path={tmp_path / 'data'}",
         f"--web.listen-address=127.0.0.1:{pport}"],
        stdout=subprocess.DEVNULL, stderr=open(tmp_path / "prometheus.log", "wb"))
    try:
        wait_port(pport, proc)
        wait_query(pport, 'up{job="vesk"}', 1, proc)
        sent = 7
        for _ in range(sent):
            assert v.get(HOST, "/index.html").status == 200
        wait_query(pport, 'sum(vesk_http_requests_total{job="vesk"})', sent, proc)
        wait_query(pport, 'sum(vesk_http_requests_total{job="vesk",status_class="2xx",'
                   'protocol="http1",tls="false"})', sent, proc)
    finally:
        proc.terminate()
        proc.wait()
