"""Settings and files that would fail at the first issuance, or at the next restart, refuse the
start at once: before the Gitea probe and the listener, with a fatal line naming the option."""

import os
import subprocess

import pytest

from harness import FakeGitea, Vesk, free_port


@pytest.fixture
def gitea():
    g = FakeGitea().start()
    yield g
    g.stop()


def start(vesk_bin, gitea, tmp_path, **options):
    base = {"gitea-url": gitea.url, "pages-domain": "pages.example",
            "listen-port": str(free_port()), "acme-email": "ops@example.org",
            "acme-server": "http://127.0.0.1:9/directory",  # never asked: the start ends first
            "certs-file": str(tmp_path / "certs.json"), "acme-file": str(tmp_path / "acme.json")}
    base.update(options)
    args = [a for k, v in base.items() if v is not None for a in (f"--{k}", v)]
    return Vesk(vesk_bin, args)


def refused(v):
    assert v.wait_exit() == 1
    levelled = [m for m in v.messages() if m[0] != "other"]
    assert levelled and levelled[-1][0] == "fatal", levelled
    return levelled[-1][1]


@pytest.mark.parametrize("option,value,cause", [
    ("acme-port", "70000", "not a port number from 1 to 65535"),
    ("acme-port", "abc", "not a port number from 1 to 65535"),
    ("acme-port", "0", "not a port number from 1 to 65535"),
    ("acme-host", "999.9.9.9", "not a host name or IP address"),
    ("acme-host", "[::1]", "not a host name or IP address"),
])
def test_bad_responder_address(vesk_bin, gitea, tmp_path, option, value, cause):
    v = start(vesk_bin, gitea, tmp_path, **{option: value})
    assert refused(v) == f'Failed to run app: Invalid {option} "{value}": {cause}'
    assert gitea.requests() == []  # checked before anything else is asked
    assert list(tmp_path.iterdir()) == []


def read_only_folder(path):
    """A folder this process cannot create files in, root included: a read-only bind mount in
    the test sandbox's own mount namespace, or a mode without write bits for others."""
    path.mkdir()
    if os.geteuid() != 0:
        path.chmod(0o500)
        return None
    if not os.environ.get("VESK_SANDBOX_DIR"):
        pytest.skip("root passes permission checks; a read-only mount needs tests/sandbox/run")
    subprocess.run(["mount", "--bind", str(path), str(path)], check=True)
    subprocess.run(["mount", "-o", "remount,bind,ro", str(path)], check=True)
    return lambda: subprocess.run(["umount", str(path)], check=True)


@pytest.mark.parametrize("option", ["certs-file", "acme-file"])
def test_file_in_a_folder_that_takes_no_files(vesk_bin, gitea, tmp_path, option):
    folder = tmp_path / "locked"
    undo = read_only_folder(folder)
    try:
        target = folder / "state.json"
        v = start(vesk_bin, gitea, tmp_path, **{option: str(target)})
        msg = refused(v)
        assert msg.startswith(f'Failed to run app: Invalid {option} "{target}": '
                              f"cannot create files in {folder}: "), msg
        assert msg.endswith(("read-only file system", "permission denied")), msg
        assert gitea.requests() == []
    finally:
        if undo:
            undo()
        folder.chmod(0o700)
    # The other file was not touched either.
    assert [p.name for p in tmp_path.iterdir()] == ["locked"]


@pytest.mark.parametrize("option", ["certs-file", "acme-file"])
def test_missing_folder_or_a_folder_for_a_file(vesk_bin, gitea, tmp_path, option):
    for target, cause in [(tmp_path / "none" / "state.json",
                           f"cannot create files in {tmp_path / 'none'}: no such file or directory"),
                          (tmp_path, f"{tmp_path}: not a regular file")]:
        v = start(vesk_bin, gitea, tmp_path, **{option: str(target)})
        assert refused(v) == f'Failed to run app: Invalid {option} "{target}": {cause}'


def test_acme_disabled_reads_none_of_them(vesk_bin, gitea, tmp_path):
    port = free_port()
    v = Vesk(vesk_bin, ["--acme-disable", "--gitea-url", gitea.url, "--pages-domain",
                        "pages.example", "--listen-port", str(port), "--acme-port", "abc",
                        "--acme-host", "999.9.9.9", "--certs-file",
                        str(tmp_path / "none" / "c.json")])
    try:
        v.wait_listening(port)
    finally:
        v.stop()
