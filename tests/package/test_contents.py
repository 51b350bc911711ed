"""What the package carries besides the service: Debian's own checks (lintian) and the manual
page, which must document exactly the options the binary parses."""

import os
import re
import subprocess

from conftest import run

# One option line of the help screen: "--name value", then its usage text and the parser's
# notes (required, default, variable).
HELP_LINE = re.compile(r"^   --(?P<name>[a-z-]+)(?P<value> value)?(?:, -h)? +(?P<usage>.*?)"
                       r"(?P<required> \(required\))?(?: \(default: (?P<default>.*?)\))?"
                       r"(?: \[\$(?P<env>[A-Z_]+)\])?$")


def help_options(binary):
    """The options of the binary's help screen, by name, without --help itself."""
    out = run(binary, "--help").stdout
    options = {}
    for line in out.split("GLOBAL OPTIONS:\n", 1)[1].splitlines():
        m = HELP_LINE.match(line)
        assert m, f"not an option line: {line!r}"
        if m["name"] != "help":
            options[m["name"]] = m.groupdict()
    return options


def rendered_sections(page):
    """The manual page as man shows it, unwrapped and plain: section title -> its lines, each
    with its indentation kept."""
    env = {k: v for k, v in os.environ.items() if k != "MAN_KEEP_FORMATTING"}
    env["MANWIDTH"] = "1000"
    done = subprocess.run(["man", "--warnings", "-l", str(page)], env=env, capture_output=True,
                          text=True, check=True)
    assert done.stderr == "", done.stderr
    sections, current = {}, None
    for line in done.stdout.splitlines():
        if line and not line[0].isspace():
            current = sections.setdefault(line.strip(), [])
        elif current is not None and line.strip():
            current.append(line)
    return sections


def entries(lines):
    """Tagged paragraphs: the tag (the less indented line) -> the text of its paragraph. A tag
    shorter than the paragraph's indentation shares its line with the text."""
    found, tag = {}, None
    indent = min(len(l) - len(l.lstrip()) for l in lines)
    for line in lines:
        if len(line) - len(line.lstrip()) == indent:
            tag, _, text = line.strip().partition("   ")
            found[tag] = text.strip()
        elif tag is not None:
            found[tag] = (found[tag] + " " + line.strip()).strip()
    return found


def test_lintian_finds_no_error_and_no_unjustified_warning():
    # Warnings that are justified carry an override in the package (with its reason beside it
    # and in docs/deploying.md); whatever else lintian warns of fails here.
    done = subprocess.run(["lintian", "--fail-on", "error,warning", "--tag-display-limit", "0",
                           os.environ["VESK_PACKAGE"]], capture_output=True, text=True)
    reported = [l for l in done.stdout.splitlines() if re.match(r"^[EW]: ", l)]
    assert done.returncode == 0 and reported == [], done.stdout + done.stderr


def test_manual_page_documents_every_option_as_the_help_screen_does(unpacked):
    options = help_options(unpacked / "usr/bin/vesk")
    assert {"gitea-url", "acme-disable"} <= set(options)
    sections = rendered_sections(unpacked / "usr/share/man/man1/vesk.1.gz")
    assert sections["NAME"] == ["       vesk - static web-page server in front of a Gitea forge"]

    documented = entries(sections["OPTIONS"])
    environment = entries(sections["ENVIRONMENT"])
    for name, option in options.items():
        tag = f"--{name}" + (" value" if option["value"] else "")
        assert tag in documented, (tag, sorted(documented))
        text = documented.pop(tag)
        assert text.startswith(option["usage"] + "."), (tag, text)
        assert ("Required." in text) == bool(option["required"]), (tag, text)
        if option["default"] is not None:
            # The help screen quotes a text's default; the page sets it in bold, unquoted.
            default = option["default"].removeprefix('"').removesuffix('"')
            assert f"Default: {default}." in text, (tag, text)
        else:
            assert "Default:" not in text, (tag, text)
        assert f"Environment: {option['env']}." in text, (tag, text)
        assert environment.pop(option["env"]) == f"The value of --{name}.", option["env"]
    # Nothing documented that the binary does not take.
    assert list(documented) == ["--help, -h"]
    assert environment == {}
