"""LookupCNAME and LookupRepoTXT against real DNS servers: dnsmasq, and a scripted server for
answers dnsmasq will not give (SERVFAIL, odd record orders, invalid names, silence).

The tool vesk_dns_probe runs many lookups in one process, so cache behaviour shows in the
servers' query logs. It reads resolv.conf, hosts and nsswitch.conf once, when it starts."""

import json
import os
import pathlib
import socket
import struct
import subprocess
import threading

import pytest

import dnsmasq
from dnsmasq import Dnsmasq, write_hosts, write_nsswitch_hosts, write_resolv_conf

pytestmark = dnsmasq.needs_sandbox

ROOT = pathlib.Path(__file__).resolve().parents[2]


def probe_path():
    if "VESK_DNS_PROBE" in os.environ:
        return os.environ["VESK_DNS_PROBE"]
    build = pathlib.Path(os.environ["VESK_BIN"]).parents[2] if "VESK_BIN" in os.environ \
        else ROOT / "build"
    return str(build / "internal" / "dns" / "vesk_dns_probe")


def probe(*commands, env=None):
    """Runs the commands in one probe process; returns one text per command: "ok VALUE" or
    "error MESSAGE" (a list of them for "parallel")."""
    path = probe_path()
    if not os.access(path, os.X_OK):
        pytest.fail(f"vesk_dns_probe not found at {path}; build first or set VESK_DNS_PROBE")
    run = subprocess.run([path], input="".join(json.dumps(c) + "\n" for c in commands),
                         capture_output=True, text=True, env={**os.environ, **(env or {})})
    assert run.returncode == 0, run.stderr
    lines = [json.loads(line) for line in run.stdout.splitlines()]
    assert len(lines) == len(commands), run.stdout

    def text(result):
        if result.get("on_executor") is False:
            return "resumed off its executor"
        return f"ok {result['ok']}" if "ok" in result else f"error {result['error']}"

    return [[text(r) for r in line["results"]] if "results" in line
            else line if commands[i][0] == "config" else text(line)
            for i, line in enumerate(lines)]


@pytest.fixture(autouse=True)
def original_resolver_files():
    with dnsmasq.resolver_files_restored():
        yield


RECORDS = [
    "host-record=alpha.pages.example,127.0.0.1",
    "host-record=plain.example,127.0.0.2",
    "cname=www.custom.example,alpha.pages.example",
    # A target dnsmasq does not know: the CNAME alone, also in answers to A and AAAA.
    "cname=elsewhere.example,target.elsewhere.example",
    # dnsmasq answers the records of one name last-configured first: the answers below read
    # "repo=first" "repo=second", "repo=" "repo=later" and "v=spf1 -all" "repo=site".
    'txt-record=_vesk-pages.two.example,"repo=second"',
    'txt-record=_vesk-pages.two.example,"repo=first"',
    'txt-record=_vesk-pages.split.example,"repo=my-","site"',
    'txt-record=_vesk-pages.exact.example,"repo=later"',
    'txt-record=_vesk-pages.exact.example,"repo="',
    'txt-record=_vesk-pages.nomatch.example,"Repo=upper"',
    'txt-record=_vesk-pages.nomatch.example," repo=blank"',
    'txt-record=_vesk-pages.nomatch.example,"repo"',
    'txt-record=_vesk-pages.other.example,"repo=site"',
    'txt-record=_vesk-pages.other.example,"v=spf1 -all"',
    'txt-record=_vesk-pages.spaced.example,"repo= site "',
]


@pytest.fixture
def dns():
    with Dnsmasq(RECORDS) as server:
        write_resolv_conf(server)
        write_hosts("127.0.0.1 localhost\n")
        if dnsmasq.nsswitch_is_private():
            write_nsswitch_hosts("files dns")
        yield server


def server_of(d):
    return f"{d.address}:53"


def test_alias_to_pages_host_is_answered_once_then_from_the_cache(dns):
    assert probe(["cname", "www.custom.example"], ["cname", "www.custom.example"]) == [
        "ok alpha.pages.example", "ok alpha.pages.example"]
    assert sorted(dns.queries("www.custom.example")) == [
        ("A", "www.custom.example"), ("AAAA", "www.custom.example"),
        ("CNAME", "www.custom.example")]


def test_address_only_host_and_alias_to_an_unknown_target(dns):
    assert probe(["cname", "plain.example"], ["cname", "elsewhere.example"]) == [
        "ok plain.example", "ok target.elsewhere.example"]


def test_missing_host_fails_then_answers_previous_failure_until_the_hour_is_over(dns):
    first = f"error lookup nope.example on {server_of(dns)}: no such host"
    assert probe(["cname", "nope.example"], ["cname", "nope.example"],
                 ["advance", 3599], ["cname", "nope.example"],
                 ["advance", 2], ["cname", "nope.example"]) == [
        first, "error Previous request failure", "ok ", "error Previous request failure",
        "ok ", first]
    assert len(dns.queries("nope.example")) == 6


def test_host_with_port_fails_without_a_query_and_the_failure_is_cached(dns):
    assert probe(["cname", "www.custom.example:8080"], ["cname", "www.custom.example:8080"],
                 ["txt", "www.custom.example:8080"]) == [
        "error lookup www.custom.example:8080: no such host",
        "error Previous request failure",
        "error lookup _vesk-pages.www.custom.example:8080: no such host"]
    assert dns.queries() == []


def test_letter_case_and_trailing_dot_make_separate_keys(dns):
    forms = ["www.custom.example", "www.custom.example.", "WWW.Custom.Example"]
    results = probe(*[["cname", f] for f in forms for _ in range(2)])
    assert results == ["ok alpha.pages.example"] * 6
    asked = [n.lower() for _, n in dns.queries()]
    assert asked == ["www.custom.example"] * 9  # three queries per key, none for a repeat


@pytest.mark.parametrize("search,options,env,domain,expected,asked", [
    # Fewer dots than ndots: the suffixes first, and the first that answers ends the search.
    (["pages.example"], [], {}, "alpha", "ok alpha.pages.example", ["alpha.pages.example"]),
    # Enough dots: the name unchanged first.
    (["pages.example"], [], {}, "www.custom.example", "ok alpha.pages.example",
     ["www.custom.example"]),
    (["pages.example"], ["ndots:5"], {}, "www.custom.example", "ok alpha.pages.example",
     ["www.custom.example.pages.example", "www.custom.example"]),
    # A final dot: the name alone.
    (["pages.example"], ["ndots:5"], {}, "www.custom.example.", "ok alpha.pages.example",
     ["www.custom.example"]),
    # The environment as the C resolver honours it.
    ([], [], {"LOCALDOMAIN": "pages.example"}, "alpha", "ok alpha.pages.example",
     ["alpha.pages.example"]),
    (["pages.example"], [], {"RES_OPTIONS": "ndots:5"}, "www.custom.example",
     "ok alpha.pages.example", ["www.custom.example.pages.example", "www.custom.example"]),
    # Nothing anywhere: the error names the domain as asked.
    (["pages.example"], [], {}, "ghost", "error lookup ghost on {server}: no such host",
     ["ghost.pages.example", "ghost"]),
])
def test_search_list_and_ndots(dns, search, options, env, domain, expected, asked):
    write_resolv_conf(dns, search=search, options=options)
    assert probe(["cname", domain], env=env) == [expected.format(server=server_of(dns))]
    names = [n for _, n in dns.queries()]
    # Each candidate gets its three queries before the next is tried.
    assert names == [n for n in asked for _ in range(3)]


def test_resolver_configuration_is_read_from_the_system_files(dns):
    write_resolv_conf(dns, search=["a.example", "b.example"],
                      options=["ndots:3", "single-request"])
    config = probe(["config"])[0]
    assert config == {"search": ["a.example", "b.example"], "ndots": 3,
                      "single_request": True, "hosts_order": "fb"}
    write_resolv_conf(dns, options=["single-request-reopen"])
    assert probe(["config"])[0]["single_request"] is True
    write_resolv_conf(dns)
    assert probe(["config"])[0]["single_request"] is False


@pytest.mark.skipif(not dnsmasq.nsswitch_is_private(), reason="no /etc/nsswitch.conf here")
@pytest.mark.parametrize("sources,domain,expected,queries", [
    ("files dns", "www.custom.example", "ok Canon.Example", 0),
    ("files dns", "alpha.pages.example", "ok alpha.pages.example", 3),
    ("dns files", "www.custom.example", "ok alpha.pages.example", 3),
    ("dns files", "hosts-only.example", "ok Canon.Example", 3),
    ("dns", "hosts-only.example", "error lookup hosts-only.example on {server}: no such host", 3),
    ("files", "plain.example", "error lookup plain.example: no such host", 0),
    # Hosts-file names match without regard to case or a final dot.
    ("files dns", "WWW.custom.example.", "ok Canon.Example", 0),
    # A NUL must not cut the name short to one the file lists.
    ("files dns", "www.custom.example\x00.evil",
     "error lookup www.custom.example\x00.evil: no such host", 0),
])
def test_hosts_file_in_the_order_of_the_name_service_configuration(dns, sources, domain,
                                                                   expected, queries):
    write_nsswitch_hosts(sources)
    write_hosts("127.0.0.1 localhost\n"
                "127.0.0.9 Canon.Example www.custom.example hosts-only.example\n"
                "127.0.0.10 second.example www.custom.example\n")
    assert probe(["cname", domain]) == [expected.format(server=server_of(dns))]
    assert len(dns.queries()) == queries
    assert probe(["config"])[0]["hosts_order"] == {
        "files dns": "fb", "dns files": "bf", "dns": "b", "files": "f"}[sources]


def test_repo_txt_records(dns):
    domains = ["two.example", "split.example", "exact.example", "nomatch.example",
               "other.example", "spaced.example"]
    results = probe(*[["txt", d] for d in domains for _ in range(2)])
    assert results == [r for r in ["ok first", "ok my-site", "ok ", "ok ", "ok site",
                                   "ok  site "] for _ in range(2)]
    for d in domains:  # every result is cached, the empty ones too
        assert dns.queries(f"_vesk-pages.{d}") == [("TXT", f"_vesk-pages.{d}")], d
    assert all(t == "TXT" for t, _ in dns.queries())


@pytest.mark.parametrize("domain", ["plain.example", "nope.example"])
def test_missing_txt_record_fails_and_asks_again_every_time(dns, domain):
    message = f"error lookup _vesk-pages.{domain} on {server_of(dns)}: no such host"
    assert probe(["txt", domain], ["txt", domain], ["txt", domain]) == [message] * 3
    assert len(dns.queries(f"_vesk-pages.{domain}")) == 3


def test_txt_lookups_use_no_hosts_file_and_follow_the_search_list(dns):
    write_hosts("127.0.0.9 _vesk-pages.two.example\n")
    write_resolv_conf(dns, search=["example"])
    assert probe(["txt", "two"]) == ["ok first"]
    assert [n for _, n in dns.queries()] == ["_vesk-pages.two", "_vesk-pages.two.example"]


def test_many_lookups_at_once_from_many_threads(dns):
    cname, txt, missing = probe(["parallel", "cname", "www.custom.example", 64],
                                ["parallel", "txt", "two.example", 64],
                                ["parallel", "cname", "nope.example", 64])
    assert cname == ["ok alpha.pages.example"] * 64
    assert txt == ["ok first"] * 64
    # Concurrent misses each ask on their own; a failure stored meanwhile answers the rest.
    assert set(missing) <= {f"error lookup nope.example on {server_of(dns)}: no such host",
                            "error Previous request failure"}


class ScriptedDns:
    """A UDP DNS server on 127.0.54.1:53 answering from a table:
    (name in lower case, type) -> (rcode, [(owner, type, rdata bytes)]), or None for no answer.
    Questions not in the table get NXDOMAIN. Counts the datagrams it receives."""

    TYPES = {"A": 1, "CNAME": 5, "TXT": 16, "AAAA": 28}

    def __init__(self, table, address="127.0.54.1"):
        self.address = address
        self.table = {(n, self.TYPES[t]): v for (n, t), v in table.items()}
        self.received = 0
        self.stopping = False
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((address, 53))
        self.sock.settimeout(0.1)
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    @staticmethod
    def name(text):
        return b"".join(bytes([len(p)]) + p.encode("latin-1")
                        for p in text.split(".") if p) + b"\x00"

    def _serve(self):
        while not self.stopping:
            try:
                data, peer = self.sock.recvfrom(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            self.received += 1
            labels, i = [], 12
            while data[i]:
                labels.append(data[i + 1:i + 1 + data[i]].decode("latin-1"))
                i += 1 + data[i]
            qtype = struct.unpack(">H", data[i + 1:i + 3])[0]
            question = data[12:i + 5]
            entry = self.table.get((".".join(labels).lower(), qtype), (3, []))
            if entry is None:
                continue
            rcode, records = entry
            out = data[:2] + struct.pack(">HHHHH", 0x8180 | rcode, 1, len(records), 0, 0)
            out += question
            for owner, rtype, rdata in records:
                out += self.name(owner) + struct.pack(">HHIH", self.TYPES[rtype], 1, 0,
                                                      len(rdata)) + rdata
            self.sock.sendto(out, peer)

    def close(self):
        self.stopping = True
        self.thread.join()
        self.sock.close()


@pytest.fixture
def scripted(request):
    server = ScriptedDns(request.param)
    write_resolv_conf(server.address)
    write_hosts("127.0.0.1 localhost\n")
    if dnsmasq.nsswitch_is_private():
        write_nsswitch_hosts("files dns")
    yield server
    server.close()


A_RECORD = bytes([127, 0, 0, 1])
AAAA_RECORD = bytes(15) + b"\x01"


@pytest.mark.parametrize("scripted,domain,expected", [
    # Records in front of the first record of the asked type are passed over; the owner of the
    # first address record is taken as the answer spells it.
    ({("odd.example", "A"): (0, [("other.example", "AAAA", AAAA_RECORD),
                                 ("Canon.Example", "A", A_RECORD),
                                 ("later.example", "A", A_RECORD)]),
      ("odd.example", "AAAA"): (0, []), ("odd.example", "CNAME"): (0, [])},
     "odd.example", "ok Canon.Example"),
    # The alias target as the answer spells it.
    ({("caps.example", "CNAME"): (0, [("caps.example", "CNAME",
                                       ScriptedDns.name("Alpha.Pages.Example"))]),
      ("caps.example", "A"): (0, []), ("caps.example", "AAAA"): (0, [])},
     "caps.example", "ok Alpha.Pages.Example"),
    # An alias target that is no valid domain name is refused.
    ({("bad.example", "CNAME"): (0, [("bad.example", "CNAME", ScriptedDns.name("bad name.x"))]),
      ("bad.example", "A"): (0, []), ("bad.example", "AAAA"): (0, [])},
     "bad.example",
     "error lookup bad.example: DNS response contained records which contain invalid names"),
    # Answers of other types only: no such host.
    ({("txtonly.example", "A"): (0, [("txtonly.example", "TXT", b"\x01x")]),
      ("txtonly.example", "AAAA"): (0, []), ("txtonly.example", "CNAME"): (0, [])},
     "txtonly.example", "error lookup txtonly.example on 127.0.54.1:53: no such host"),
    # SERVFAIL everywhere.
    ({("broken.example", t): (2, []) for t in ("A", "AAAA", "CNAME")},
     "broken.example", "error lookup broken.example on 127.0.54.1:53: server misbehaving"),
], indirect=["scripted"])
def test_answers_dnsmasq_does_not_give(scripted, domain, expected):
    assert probe(["cname", domain], ["cname", domain]) == [
        expected, "error Previous request failure" if expected.startswith("error") else expected]


@pytest.mark.parametrize("scripted", [{
    ("_vesk-pages.mixed.example", "TXT"): (0, [
        ("_vesk-pages.mixed.example", "A", A_RECORD),
        ("_vesk-pages.mixed.example", "TXT", b"\x04repo\x03=ab"),
        ("_vesk-pages.mixed.example", "TXT", b"\x06repo=c")]),
    ("_vesk-pages.refused.example", "TXT"): (5, []),
}], indirect=True)
def test_txt_answers_with_other_records_and_refusals(scripted):
    assert probe(["txt", "mixed.example"], ["txt", "refused.example"],
                 ["txt", "refused.example"]) == [
        "ok ab",
        "error lookup _vesk-pages.refused.example on 127.0.54.1:53: server misbehaving",
        "error lookup _vesk-pages.refused.example on 127.0.54.1:53: server misbehaving"]


@pytest.mark.parametrize("scripted", [{("silent.example", t): None
                                       for t in ("A", "AAAA", "CNAME")}], indirect=True)
@pytest.mark.parametrize("attempts", [1, 2])
def test_silent_server_times_out_after_the_configured_attempts(scripted, attempts):
    write_resolv_conf(scripted.address, options=[f"attempts:{attempts}"])
    assert probe(["cname", "silent.example"]) == ["error lookup silent.example: i/o timeout"]
    assert scripted.received == 3 * attempts


def test_answer_too_long_for_udp_comes_over_tcp():
    chunk = "x" * 200
    strings = ",".join(f'"{s}"' for s in ["repo=" + chunk, chunk, chunk, chunk])
    with Dnsmasq([f"txt-record=_vesk-pages.long.example,{strings}"]) as server:
        write_resolv_conf(server)
        assert probe(["txt", "long.example"]) == ["ok " + chunk * 4]
        assert probe(["txt", "missing.example"]) == [
            f"error lookup _vesk-pages.missing.example on {server_of(server)}: no such host"]


def test_server_that_refuses_connections():
    write_resolv_conf("127.0.55.1")  # nothing listens there
    assert probe(["cname", "any.example"], ["txt", "any.example"]) == [
        "error lookup any.example: connection refused",
        "error lookup _vesk-pages.any.example: connection refused"]


@pytest.mark.parametrize("scripted", [{
    # A compression pointer past the end of the message.
    ("garbled.example", "CNAME"): (0, [("garbled.example", "CNAME", b"\xc0\xff")]),
    ("garbled.example", "A"): (0, []), ("garbled.example", "AAAA"): (0, []),
    # A character-string longer than its record.
    ("_vesk-pages.garbled.example", "TXT"): (0, [("_vesk-pages.garbled.example", "TXT",
                                                  b"\x09repo=x")]),
}], indirect=True)
def test_malformed_answers_are_errors(scripted):
    # One query after another, so the CNAME answer is the last one and its error is reported.
    write_resolv_conf(scripted.address, options=["single-request"])
    assert probe(["cname", "garbled.example"], ["txt", "garbled.example"]) == [
        "error lookup garbled.example on 127.0.54.1:53: cannot unmarshal DNS message",
        "error lookup _vesk-pages.garbled.example on 127.0.54.1:53: "
        "cannot unmarshal DNS message"]
