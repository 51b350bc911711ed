"""The command line as a user sees it: usage failures, the help screen, exit statuses, the
fatal line on standard error, and where each option's value comes from.

Every run gets a clean environment (PATH and what the case sets), so no variable of the
machine running the tests leaks in."""

import os
import pty
import re
import socket
import subprocess
import time

import pytest

from harness import FakeGitea, free_port

RUN_BOUND = 60  # harness bound against a hung process, not a time limit of the behaviour

STAGING = "https://acme-staging-v02.api.letsencrypt.org/directory"

HELP = """\
NAME:
   {name} - A new cli application

USAGE:
   {name} [global options] [command] [arguments...]

COMMANDS:
   help, h  Shows a list of commands or help for one command

GLOBAL OPTIONS:
   --gitea-url value     The (HTTPS) URL to the serving Gitea instance (required) [$GITEA_URL]
   --listen-host value   The host to listen on (default: "127.0.0.1") [$HOST]
   --listen-port value   The port to listen on (default: "8888") [$PORT]
   --acme-host value     The host to bind to for ACME challenges [$ACME_HOST]
   --acme-port value     The port to listen on for ACME challenges (default: "8889") [$ACME_PORT]
   --pages-domain value  The domain on which the server is reachable (required) [$PAGES_DOMAIN]
   --certs-file value    File to store certificates in [$CERTS_FILE]
   --acme-file value     File to store ACME configuration in [$ACME_FILE]
   --acme-email value    Email to use for an ACME account [$ACME_EMAIL]
   --acme-server value   CA Directory to use (default: "{staging}") [$ACME_SERVER]
   --acme-disable        Whether to disable automatic ACME certificates (default: false) [$ACME_DISABLE]
   --help, -h            show help
"""

FATAL = re.compile(r'^time="(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:Z|[+-]\d\d:\d\d))" '
                   r'level=fatal msg=(.*)\n$')

PARSER_MESSAGES = ("Required flag", "flag provided but not defined", "flag needs an argument",
                   "invalid boolean value", "could not parse", "bad flag syntax",
                   "No help topic")


def help_screen(name="vesk"):
    return HELP.format(name=name, staging=STAGING)


def clean_env(**extra):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    env.update(extra)
    return env


def run(binary, args=(), env=None):
    return subprocess.run([binary, *args], env=clean_env(**(env or {})), stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=RUN_BOUND)


def closed_url():
    return f"http://127.0.0.1:{free_port()}"


def go_quote(text):
    """%q of the ASCII texts these tests use."""
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def fatal_message(result):
    """The one line on standard error: a fatal line whose message is returned, unquoted."""
    err = result.stderr.decode()
    m = FATAL.match(err)
    assert m, f"not exactly one fatal line on standard error: {err!r}"
    raw = m.group(2)
    assert raw.startswith('"') and raw.endswith('"'), raw  # the message always has a blank
    return raw


def assert_fails_with(result, message):
    assert result.returncode == 1
    assert fatal_message(result) == go_quote("Failed to run app: " + message)


def assert_action_ran(result):
    """The parser passed the start to the action, which failed at Gitea: no usage output."""
    assert result.returncode == 1
    raw = fatal_message(result)
    assert raw.startswith('"Failed to run app: '), raw
    assert not any(p in raw for p in PARSER_MESSAGES), raw
    assert result.stdout == b""


REQUIRED = {"GITEA_URL": "https://git.example", "PAGES_DOMAIN": "pages.example"}


@pytest.mark.parametrize("args,env,message,notice", [
    pytest.param(["--gitea-urll=x"], REQUIRED, "flag provided but not defined: -gitea-urll", True,
                 id="unknown option named with one dash"),
    pytest.param(["-nope", "--help"], {}, "flag provided but not defined: -nope", True,
                 id="unknown option beats help"),
    pytest.param(["--pages-domain", "p", "--gitea-url"], {}, "flag needs an argument: -gitea-url",
                 True, id="text option last without value"),
    pytest.param(["--acme-disable=yes"], REQUIRED,
                 'invalid boolean value "yes" for -acme-disable: parse error', True,
                 id="bad boolean after ="),
    pytest.param([], {**REQUIRED, "ACME_DISABLE": "yes"},
                 'could not parse "yes" as bool value from environment variable "ACME_DISABLE" '
                 "for flag acme-disable: invalid syntax (accepted: 1, t, T, TRUE, true, True, 0, "
                 "f, F, FALSE, false, False)", True, id="bad ACME_DISABLE"),
    pytest.param(["--help"], {"ACME_DISABLE": "on"},
                 'could not parse "on" as bool value from environment variable "ACME_DISABLE" '
                 "for flag acme-disable: invalid syntax (accepted: 1, t, T, TRUE, true, True, 0, "
                 "f, F, FALSE, false, False)", True, id="environment is read before help"),
    pytest.param(["---gitea-url", "x"], REQUIRED, "bad flag syntax: ---gitea-url", True,
                 id="three dashes"),
    pytest.param([], {}, 'Required flags "gitea-url, pages-domain" not set', False,
                 id="nothing given"),
    pytest.param([], {"PAGES_DOMAIN": "p"}, 'Required flag "gitea-url" not set', False,
                 id="only PAGES_DOMAIN"),
    pytest.param(["help"], {"GITEA_URL": "g"}, 'Required flag "pages-domain" not set', False,
                 id="help command after the required check"),
    pytest.param(["--acme-disable", "false", "--gitea-url", "x"], {},
                 'Required flags "gitea-url, pages-domain" not set', False,
                 id="a word ends the options"),
    pytest.param(["--gitea-url", "x", "--", "--pages-domain", "y"], {},
                 'Required flag "pages-domain" not set', False, id="double dash ends the options"),
])
def test_usage_failures(vesk_bin, args, env, message, notice):
    result = run(vesk_bin, args, env)
    assert_fails_with(result, message)
    expected = help_screen()
    if notice:
        expected = f"Incorrect Usage: {message}\n\n" + expected
    assert result.stdout.decode() == expected


@pytest.mark.parametrize("args,env", [
    pytest.param(["--help"], {}, id="--help"),
    pytest.param(["-h"], {}, id="-h"),
    pytest.param(["--gitea-url", "x", "-help"], {}, id="help option among others"),
    pytest.param(["help"], REQUIRED, id="help command"),
    pytest.param(["h"], REQUIRED, id="h command"),
    pytest.param(["--", "help"], REQUIRED, id="help command after --"),
])
def test_help_exits_zero_without_starting(vesk_bin, args, env):
    result = run(vesk_bin, args, env)
    assert result.returncode == 0
    assert result.stdout.decode() == help_screen()
    assert result.stderr == b""


def test_help_for_the_help_command(vesk_bin):
    result = run(vesk_bin, ["help", "help"], REQUIRED)
    assert result.returncode == 0
    assert result.stdout.decode().startswith(
        "NAME:\n   vesk help - Shows a list of commands or help for one command\n")
    assert result.stderr == b""


def test_help_for_an_unknown_topic_fails(vesk_bin):
    result = run(vesk_bin, ["help", "serve"], REQUIRED)
    assert_fails_with(result, 'No help topic for "serve"')
    assert result.stdout == b""


def test_command_name_is_the_started_path(vesk_bin, tmp_path):
    link = tmp_path / "pages-server"
    link.symlink_to(vesk_bin)
    result = run(str(link), ["-h"])
    assert result.returncode == 0
    assert result.stdout.decode() == help_screen("pages-server")


@pytest.mark.parametrize("args,env", [
    pytest.param([], {"GITEA_URL": "", "PAGES_DOMAIN": "p"}, id="empty GITEA_URL is present"),
    pytest.param(["extra", "words"], {"PAGES_DOMAIN": "p"}, id="extra words ignored"),
    pytest.param(["--listen-port=abc"], {"PAGES_DOMAIN": "p"}, id="port is text"),
    pytest.param(["-", "--nope"], {"PAGES_DOMAIN": "p"}, id="lone dash ends the options"),
    pytest.param(["--help=false"], {"PAGES_DOMAIN": "p"}, id="help switched off"),
])
def test_action_starts(vesk_bin, args, env):
    env = dict(env)
    env.setdefault("GITEA_URL", closed_url())
    assert_action_ran(run(vesk_bin, args, env))


@pytest.fixture
def gitea():
    g = FakeGitea().start()
    yield g
    g.stop()


def probed(gitea):
    return [r.target for r in gitea.requests()] == ["/api/v1/version"]


@pytest.mark.parametrize("use_flag", [True, False], ids=["flag beats variable", "variable"])
def test_gitea_url_precedence(vesk_bin, gitea, use_flag):
    # The Gitea that receives the version probe is the one the effective value names. ACME
    # stays enabled, so the start ends right after the probe at the TLS option check.
    if use_flag:
        args, env = ["--gitea-url", gitea.url], {"GITEA_URL": closed_url()}
    else:
        args, env = [], {"GITEA_URL": gitea.url}
    result = run(vesk_bin, args, {**env, "PAGES_DOMAIN": "p", "PORT": str(free_port())})
    assert probed(gitea)
    assert_fails_with(result, "The options acme-file, acme-email, and certs-file are required")


def test_command_line_false_beats_acme_disable_variable(vesk_bin, gitea):
    result = run(vesk_bin, ["--acme-disable=false"],
                 {"ACME_DISABLE": "1", "GITEA_URL": gitea.url, "PAGES_DOMAIN": "p",
                  "PORT": str(free_port())})
    assert probed(gitea)
    assert_fails_with(result, "The options acme-file, acme-email, and certs-file are required")


@pytest.mark.parametrize("args,env", [
    pytest.param([], {"ACME_DISABLE": "true"}, id="ACME_DISABLE=true"),
    pytest.param(["--acme-disable", "false", "--gitea-url", "elsewhere"], {},
                 id="bare boolean, the rest not read"),
])
def test_acme_disabled_serves_plain_http(vesk_bin, gitea, args, env):
    port = free_port()
    full = clean_env(GITEA_URL=gitea.url, PAGES_DOMAIN="p", PORT=str(port), **env)
    proc = subprocess.Popen([vesk_bin, *args], env=full, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + RUN_BOUND
        while proc.poll() is None and time.monotonic() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
                    s.sendall(b"GET / HTTP/1.1\r\nHost: other.example\r\nConnection: close\r\n\r\n")
                    reply = s.recv(4096)
                break
            except OSError:
                time.sleep(0.05)
        assert proc.poll() is None, proc.communicate(timeout=RUN_BOUND)
        assert reply.startswith(b"HTTP/1.1 "), reply
    finally:
        proc.terminate()
        proc.communicate(timeout=RUN_BOUND)


@pytest.mark.parametrize("name,value,reason", [
    ("VESK_REQUEST_HEAD_TIMEOUT", "soon", 'not a duration (like "10s", "250ms" or "2m")'),
    ("VESK_PAGE_CACHE_BYTES", "0", "out of range"),
    ("VESK_PROXY_PROTOCOL_FROM", "10.0.0.0/8,10.0.0.0/33",
     '"10.0.0.0/33" is not an address range (like "10.0.0.0/8" or "2001:db8::/32")'),
])
def test_invalid_limit_variable_stops_the_start(vesk_bin, name, value, reason):
    result = run(vesk_bin, ["--acme-disable"], {**REQUIRED, name: value})
    assert_fails_with(result, f'invalid {name} "{value}": {reason}')


@pytest.mark.parametrize("tz,suffix", [("UTC0", "Z"), ("IST-5:30", "+05:30"),
                                       ("NST+3:30", "-03:30")])
def test_fatal_line_time_is_local(vesk_bin, tz, suffix):
    result = run(vesk_bin, ["--nope"], {"TZ": tz})
    assert result.returncode == 1
    m = FATAL.match(result.stderr.decode())
    assert m, result.stderr
    assert m.group(1).endswith(suffix), m.group(1)


def test_fatal_line_on_a_terminal(vesk_bin):
    master, slave = pty.openpty()
    try:
        proc = subprocess.Popen([vesk_bin, "--nope"], env=clean_env(), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=slave)
        os.close(slave)
        slave = None
        out, _ = proc.communicate(timeout=RUN_BOUND)
        err = b""
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:  # the terminal's other side is closed
                break
            if not chunk:
                break
            err += chunk
    finally:
        if slave is not None:
            os.close(slave)
        os.close(master)
    assert proc.returncode == 1
    assert out.decode().startswith("Incorrect Usage: flag provided but not defined: -nope\n\n")
    message = "Failed to run app: flag provided but not defined: -nope"
    # The terminal turns "\n" into "\r\n".
    # Longer than the 44-column field, so no padding: the message, one blank, the line end.
    assert re.fullmatch(rb"\x1b\[31mFATA\x1b\[0m\[\d{4,}\] " + re.escape(message.encode()) +
                        rb" \r\n", err), err
