"""The Debian package in a clean root: what it installs, the service started as its unit starts
it, and removal and purge."""

import re
import stat

from conftest import ROOT, UNIT, check_unit_admits, read_unit, set_variables, start_service, \
    stop_service
from harness import process_tree, request

ENV_FILE = "/etc/default/vesk"
STATE = "/var/lib/vesk"


def owner(system, path):
    st = system.path(path).stat()
    names = {}
    for line in system.path("/etc/passwd").read_text().splitlines():
        fields = line.split(":")
        names[int(fields[2])] = fields[0]
    return names.get(st.st_uid), stat.S_IMODE(st.st_mode)


def test_installs_binary_unit_settings_user_and_state_folder(system):
    user = system.chroot("getent", "passwd", "vesk").stdout.strip().split(":")
    assert int(user[2]) < 1000, "not a system user"
    assert user[5:] == [STATE, "/usr/sbin/nologin"]
    assert owner(system, STATE) == ("vesk", 0o700)
    assert owner(system, "/usr/bin/vesk") == ("root", 0o755)
    conffiles = system.chroot("dpkg-query", "-W", "-f=${Conffiles}", "vesk").stdout
    assert ENV_FILE in conffiles

    unit = read_unit(system.path(UNIT).read_text())
    assert ("User", "vesk") in unit and ("EnvironmentFile", ENV_FILE) in unit
    assert ("AmbientCapabilities", "CAP_NET_BIND_SERVICE") in unit
    assert ("StateDirectory", "vesk") in unit and ("Restart", "on-failure") in unit
    # A stop is a graceful drain of up to 30 s: systemd must wait longer than that.
    assert ("KillSignal", "SIGTERM") in unit
    (stop_timeout,) = [v for k, v in unit if k == "TimeoutStopSec"]
    assert stop_timeout.endswith("s") and int(stop_timeout[:-1]) > 30


def test_environment_file_names_every_setting(system):
    # Every option's variable, as the installed binary's help lists them, and every VESK_
    # variable that the sources read.
    help_text = system.chroot("/usr/bin/vesk", "--help").stdout
    options = re.findall(r"\[\$([A-Z_]+)\]", help_text)
    assert "GITEA_URL" in options and "ACME_DISABLE" in options, help_text
    read = set()
    for source in list(ROOT.glob("internal/**/*.cpp")) + list(ROOT.glob("cmd/**/*.cpp")):
        if not source.name.endswith("_test.cpp"):
            read.update(re.findall(r'"(VESK_[A-Z0-9_]+)"', source.read_text()))
    assert "VESK_PAGE_CACHE_BYTES" in read and "VESK_CA_CERTIFICATES" in read

    text = system.path(ENV_FILE).read_text()
    named = set(re.findall(r"^#?([A-Za-z_][A-Za-z0-9_]*)=", text, re.M))
    assert set(options) - named == set()
    assert read - named == set()


def test_service_serves_a_page_as_its_unit_runs_it(system, gitea, tmp_path):
    gitea.add_repo("alice", "alice.pages.example")
    gitea.add_file("alice", "alice.pages.example", "index.html", b"<h1>hello from alice</h1>")
    # Plain HTTP on a port of the system's choice: no certificate authority is reachable here.
    # The limits as the file suggests them, so that uncommenting one never breaks a start.
    settings = system.path(ENV_FILE)
    limits = dict(re.findall(r"^#(VESK_[A-Z_]+_(?:TIMEOUT|BYTES))=(.+)$", settings.read_text(),
                             re.M))
    assert "VESK_SEND_TIMEOUT" in limits
    set_variables(settings, {
        "GITEA_URL": gitea.url, "PAGES_DOMAIN": "pages.example", "ACME_DISABLE": "true",
        "HOST": "127.0.0.1", "PORT": "0", **limits})
    # Traced, to hold the system calls it makes against the unit's filter, which only systemd
    # enforces.
    # The metrics listener as the file sets it, beside the page port.
    metrics = dict(re.findall(r"^(VESK_METRICS_LISTEN)=(.+)$", settings.read_text(), re.M))
    assert metrics, "the settings file sets no metrics listener"
    metrics_port = int(metrics["VESK_METRICS_LISTEN"].rpartition(":")[2])
    v = start_service(system, trace=tmp_path / "trace")
    try:
        v.wait_listening(besides={metrics_port})
        for path, status, body in [("/", 200, b"<h1>hello from alice</h1>"),
                                   ("/index.html", 200, b"<h1>hello from alice</h1>"),
                                   ("/missing.html", 404, None)]:
            reply = request(v.port, "alice.pages.example", path)
            assert reply.status == status and body in (None, reply.body), (path, reply)
            assert reply.header("Server") == "vesk"
        scrape = request(metrics_port, "127.0.0.1", "/metrics")
        assert scrape.status == 200 and b"vesk_build_info{" in scrape.body, scrape
        assert request(metrics_port, "127.0.0.1", "/ready").status == 200
        service = process_tree(v.proc.pid)[-1]
        status = dict(line.split(":\t", 1) for line in
                      open(f"/proc/{service}/status").read().splitlines() if ":\t" in line)
        uid = system.chroot("id", "-u", "vesk").stdout.strip()
        assert status["Uid"].split()[0] == uid
        # It raised its soft descriptor limit to the hard one, past systemd's soft 1024 and
        # through the unit's filter (which refuses setrlimit but not prlimit64).
        limits = open(f"/proc/{service}/limits").read()
        soft, hard = re.search(r"^Max open files +(\d+) +(\d+)", limits, re.M).groups()
        assert soft == hard, limits
    finally:
        stop_service(v)
    check_unit_admits(read_unit(system.path(UNIT).read_text()), tmp_path / "trace")


def test_remove_keeps_settings_and_state_and_purge_leaves_only_the_user(system, gitea, tmp_path):
    # The default mode with an ACME directory that does not exist: the service writes its
    # certificate store (with the self-signed fallback) into the state folder, then stops for
    # want of an account.
    set_variables(system.path(ENV_FILE), {
        "GITEA_URL": gitea.url, "PAGES_DOMAIN": "pages.example", "HOST": "127.0.0.1",
        "PORT": "0", "ACME_EMAIL": "admin@pages.example",
        "ACME_SERVER": gitea.url + "/no-acme/directory"})
    v = start_service(system, trace=tmp_path / "trace")
    try:
        assert v.wait_exit() == 1
    finally:
        stop_service(v)
    check_unit_admits(read_unit(system.path(UNIT).read_text()), tmp_path / "trace")
    assert any(l.level == "fatal" and "ACME" in l.msg for l in v.lines()), \
        "\n".join(l.raw for l in v.lines())
    store = f"{STATE}/certs.json"
    assert owner(system, store) == ("vesk", 0o600)

    system.chroot("apt-get", "remove", "-y", "-q", "vesk")
    assert not system.path("/usr/bin/vesk").exists() and not system.path(UNIT).exists()
    assert system.path(ENV_FILE).exists() and system.path(store).exists()

    system.chroot("apt-get", "purge", "-y", "-q", "vesk")
    system.chroot("apt-get", "autoremove", "--purge", "-y", "-q")
    assert system.chroot("dpkg-query", "-W", "vesk", check=False).returncode != 0
    # Only the system user remains, as Debian keeps system users; apt's own records aside,
    # no file that changed in the root since it was clean names the package.
    left = [str(p.relative_to(system.upper)) for p in system.upper.rglob("*")
            if "vesk" in p.name and not p.name.startswith("history.log")]
    assert left == []
    assert system.chroot("getent", "passwd", "vesk", check=False).returncode == 0
