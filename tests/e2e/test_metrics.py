"""The operators' listener: the exposition checked by promtool and scraped by a real Prometheus,
counts against known traffic, readiness and liveness."""

import base64
import http.server
import json
import re
import shutil
import signal
import socket
import subprocess
import threading
import time
import urllib.parse
import urllib.request

import pytest

from harness import ROOT, Client, Vesk, exchange, free_port, start_vesk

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
    # The version probe at start and the repository lookups, as Gitea saw them.
    targets = site.targets()
    lookups = sum(1 for t in targets if re.fullmatch(r"/api/v1/repos/[^/]+/[^/]+", t))
    assert lookups >= 1
    assert total(text, "vesk_gitea_requests_total", kind="version", outcome="2xx") == \
        sum(1 for t in targets if t == "/api/v1/version")
    assert total(text, "vesk_gitea_requests_total", kind="repository", outcome="2xx") == lookups
    assert total(text, "vesk_gitea_request_duration_seconds_count", kind="repository") == lookups
    assert total(text, "vesk_cache_entries", cache="pages") == 1
    assert total(text, "vesk_cache_entries", cache="resolution") >= 1
    for cache in ("pages", "resolution", "dns"):
        budget = total(text, "vesk_cache_budget_bytes", cache=cache)
        assert 0 <= total(text, "vesk_cache_bytes", cache=cache) <= budget and budget > 0, cache
    assert total(text, "vesk_cache_bytes", cache="pages") > len(b"<h1>home</h1>")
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


def fenced_yaml(path, after):
    """The first ```yaml block of `path` after the line holding `after`."""
    text = (ROOT / path).read_text()
    at = text.index(after)
    block = re.search(r"^```yaml\n(.*?)^```$", text[at:], re.M | re.S)
    assert block, f"no yaml block after {after!r} in {path}"
    return block.group(1)


# The README's example rules, fed series whose answer is known: each alert fires on the
# failure it names and stays quiet on what it leaves out.
RULE_TESTS = """rule_files: [rules.yml]
evaluation_interval: 1m
tests:
  - interval: 1m
    input_series:
      - series: 'vesk_certificate_soonest_expiry_timestamp_seconds{instance="soon"}'
        values: '864000x60'
      - series: 'vesk_certificate_soonest_expiry_timestamp_seconds{instance="later"}'
        values: '2592000x60'
    alert_rule_test:
      - eval_time: 10m
        alertname: VeskCertificateExpiring
        exp_alerts:
          - exp_labels: {instance: soon}
            exp_annotations:
              summary: a certificate expires within 14 days and was not renewed
  - interval: 1m
    input_series:
      - series: 'vesk_gitea_requests_total{kind="raw",outcome="2xx"}'
        values: '0+90x30'
      - series: 'vesk_gitea_requests_total{kind="raw",outcome="timed_out"}'
        values: '0+10x30'
      - series: 'vesk_tls_handshakes_total{outcome="full"}'
        values: '0+80x30'
      - series: 'vesk_tls_handshakes_total{outcome="failed_protocol"}'
        values: '0+20x30'
      - series: 'vesk_cache_bytes{cache="dns"}'
        values: '95x60'
      - series: 'vesk_cache_budget_bytes{cache="dns"}'
        values: '100x60'
      - series: 'vesk_cache_bytes{cache="pages"}'
        values: '100x60'
      - series: 'vesk_cache_budget_bytes{cache="pages"}'
        values: '100x60'
      - series: 'vesk_acme_budget_used{window="orders_3h"}'
        values: '180x60'
      - series: 'vesk_acme_budget_limit{window="orders_3h"}'
        values: '250x60'
      - series: 'vesk_acme_budget_used{window="domain_certificates_week"}'
        values: '20x60'
      - series: 'vesk_acme_budget_limit{window="domain_certificates_week"}'
        values: '40x60'
    alert_rule_test:
      - eval_time: 5m
        alertname: VeskOrderBudgetNearlyFull
        exp_alerts:
          - exp_labels: {window: orders_3h}
            exp_annotations:
              summary: certificate orders near the share the budget leaves new names
      - eval_time: 20m
        alertname: VeskGiteaFailing
        exp_alerts: [{exp_labels: {}}]
      - eval_time: 20m
        alertname: VeskHandshakesFailing
        exp_alerts: [{exp_labels: {}}]
      - eval_time: 40m
        alertname: VeskCacheBudgetNearlyFull
        exp_alerts: [{exp_labels: {cache: dns}}]
  - interval: 1m
    input_series:
      - series: 'vesk_gitea_requests_total{kind="raw",outcome="2xx"}'
        values: '0+99x30'
      - series: 'vesk_gitea_requests_total{kind="raw",outcome="404"}'
        values: '0+50x30'
      - series: 'vesk_gitea_requests_total{kind="raw",outcome="connect_failed"}'
        values: '0+1x30'
      - series: 'vesk_tls_handshakes_total{outcome="full"}'
        values: '0+50x30'
      - series: 'vesk_tls_handshakes_total{outcome="failed_peer"}'
        values: '0+50x30'
      - series: 'vesk_cache_bytes{cache="dns"}'
        values: '80x60'
      - series: 'vesk_cache_budget_bytes{cache="dns"}'
        values: '100x60'
    alert_rule_test:
      - eval_time: 20m
        alertname: VeskGiteaFailing
        exp_alerts: []
      - eval_time: 20m
        alertname: VeskHandshakesFailing
        exp_alerts: []
      - eval_time: 40m
        alertname: VeskCacheBudgetNearlyFull
        exp_alerts: []
"""


def test_readme_alert_rules_are_valid_and_fire_as_meant(tmp_path):
    if shutil.which("promtool") is None:
        pytest.fail("promtool is missing: scripts/install-deps installs prometheus")
    rules = tmp_path / "rules.yml"
    rules.write_text(fenced_yaml("README.md", "Example alert rules"))
    for command in (["check", "rules", str(rules)], ["test", "rules", "tests.yml"]):
        (tmp_path / "tests.yml").write_text(RULE_TESTS)
        done = subprocess.run(["promtool", *command], cwd=tmp_path, capture_output=True)
        assert done.returncode == 0, done.stdout.decode() + done.stderr.decode()


def test_deploying_guide_scrape_config_is_valid(tmp_path):
    if shutil.which("promtool") is None:
        pytest.fail("promtool is missing: scripts/install-deps installs prometheus")
    config = tmp_path / "prometheus.yml"
    config.write_text(fenced_yaml("docs/deploying.md", "## Scraping the metrics"))
    done = subprocess.run(["promtool", "check", "config", str(config)], capture_output=True)
    assert done.returncode == 0, done.stdout.decode() + done.stderr.decode()
    # The target is the address the package's settings file sets.
    settings = (ROOT / "packaging/vesk.default").read_text()
    address = re.search(r"^VESK_METRICS_LISTEN=(\S+)$", settings, re.M).group(1)
    assert f'"{address}"' in config.read_text()


class SlowDirectory:
    """An ACME authority whose directory answers only once released; every other request gets a
    503 problem. vesk reads the directory at start, after its store, before it is ready."""

    def __init__(self):
        self.asked = threading.Event()
        self.release = threading.Event()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                if self.path != "/dir":
                    return self.answer(503, {"type": "urn:ietf:params:acme:error:serverInternal"})
                outer.asked.set()
                outer.release.wait(WAIT)
                base = f"http://127.0.0.1:{outer.port}"
                self.answer(200, {name: f"{base}/{name}" for name in
                                  ("newNonce", "newAccount", "newOrder", "revokeCert",
                                   "keyChange")})

            do_HEAD = do_POST = do_GET

            def answer(self, status, document):
                body = json.dumps(document).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()


def account_file(path, directory_port):
    """An ACME account as vesk stores it, with a fresh P-256 key."""
    key = subprocess.run(["openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout"],
                         check=True, capture_output=True).stdout
    email = "admin@pages.example"
    path.write_text(json.dumps({
        "email": email, "private_key_encoded": base64.b64encode(key).decode(),
        "reg": {"body": {"status": "valid", "contact": [f"mailto:{email}"]},
                "uri": f"http://127.0.0.1:{directory_port}/account/1"}}))


def wait_status(port, path, want, proc):
    deadline = time.monotonic() + WAIT
    status = None
    while time.monotonic() < deadline:
        assert proc.poll() is None, "vesk ended"
        status = http_get(port, path)[0]
        if status == want:
            return
        time.sleep(0.02)
    raise AssertionError(f"{path} stayed {status}, not {want}")


def test_ready_only_between_loading_the_account_and_the_stop(vesk_bin, site, tmp_path):
    directory = SlowDirectory()
    account_file(tmp_path / "acme.json", directory.port)
    mport, port = free_port(), free_port()
    v = Vesk(vesk_bin, ["--gitea-url", site.url, "--pages-domain", "pages.example",
                        "--listen-host", "127.0.0.1", "--listen-port", str(port),
                        "--certs-file", str(tmp_path / "certs.json"),
                        "--acme-file", str(tmp_path / "acme.json"),
                        "--acme-email", "admin@pages.example",
                        "--acme-server", f"http://127.0.0.1:{directory.port}/dir",
                        "--acme-host", "127.0.0.1", "--acme-port", str(free_port())],
             env={"VESK_METRICS_LISTEN": f"127.0.0.1:{mport}",
                  # A connection in its handshake holds the drain open until the test ends it.
                  "VESK_TLS_HANDSHAKE_TIMEOUT": "5m", "VESK_DRAIN_TIMEOUT": "5m"})
    try:
        wait_port(mport, v.proc)
        assert directory.asked.wait(WAIT), "vesk never asked for the directory"
        # The store is made, the account is still loading: not ready, and no store to report.
        status, text = http_get(mport, "/ready")
        assert status == 503
        assert "vesk_certificates " not in http_get(mport, "/metrics")[1]
        directory.release.set()
        wait_status(mport, "/ready", 200, v.proc)
        _, text = http_get(mport, "/metrics")
        assert total(text, "vesk_certificates") == 0  # the fallback alone
        assert "vesk_certificate_soonest_expiry_timestamp_seconds" not in text

        with socket.create_connection(("127.0.0.1", port)):
            deadline = time.monotonic() + WAIT
            while total(http_get(mport, "/metrics")[1], "vesk_connections_open",
                        state="handshake") != 1:
                assert time.monotonic() < deadline, "the connection never showed as open"
                time.sleep(0.02)
            v.proc.send_signal(signal.SIGTERM)
            # Draining that connection: the listener still answers, and says not ready.
            wait_status(mport, "/ready", 503, v.proc)
        assert v.wait_exit() == 0, "\n".join(l.raw for l in v.lines())
    finally:
        v.stop()
        directory.close()
