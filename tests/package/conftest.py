"""A clean Debian root with the package installed, and the service started in it as its unit
would start it.

tests/package/run provides the environment: VESK_PACKAGE (the .deb), VESK_PACKAGE_ROOT (a clean
root that is never written: each install works on an overlay of it) and a private mount
namespace, so the mounts made here vanish with the test run.
"""

import os
import pathlib
import re
import resource
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from harness import FakeGitea, Vesk, process_tree  # noqa: E402

# Downloaded dependencies are kept beside the clean root, so a run fetches each only once.
ARCHIVES = pathlib.Path(os.environ.get("VESK_PACKAGE_ROOT", "/nonexistent")).parent / "archives"

UNIT = "/lib/systemd/system/vesk.service"


def run(*args, check=True):
    args = [str(a) for a in args]
    done = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if check and done.returncode != 0:
        raise AssertionError(f"{shlex.join(args)} failed ({done.returncode}):\n"
                             f"{done.stdout}{done.stderr}")
    return done


class System:
    """An overlay of the clean root: `upper` holds every file that changed since."""

    def __init__(self, lower):
        self._work = pathlib.Path(tempfile.mkdtemp(prefix="vesk-package-"))
        self.upper = self._work / "upper"
        self.root = self._work / "root"
        for d in (self.upper, self._work / "work", self.root):
            d.mkdir()
        run("mount", "-t", "overlay", "overlay", "-o",
            f"lowerdir={lower},upperdir={self.upper},workdir={self._work / 'work'}", self.root)
        run("mount", "-t", "proc", "proc", self.root / "proc")
        run("mount", "--bind", "/dev", self.root / "dev")
        run("mount", "--bind", "-o", "ro", "/sys", self.root / "sys")
        resolv = self.root / "etc/resolv.conf"
        if resolv.is_symlink() or not resolv.exists():
            resolv.unlink(missing_ok=True)
            resolv.touch()
        run("mount", "--bind", "/etc/resolv.conf", resolv)
        archives = self.root / "var/cache/apt/archives"
        (ARCHIVES / "partial").mkdir(parents=True, exist_ok=True)
        run("mount", "--bind", ARCHIVES, archives)

    def path(self, name):
        return self.root / name.lstrip("/")

    def chroot(self, *args, check=True):
        return run("chroot", self.root, *args, check=check)

    def install(self, deb):
        shutil.copy(deb, self.path("/tmp/vesk.deb"))
        env = ("env", "DEBIAN_FRONTEND=noninteractive")
        self.chroot(*env, "apt-get", "update", "-q")
        self.chroot(*env, "apt-get", "install", "-y", "-q", "/tmp/vesk.deb")
        self.path("/tmp/vesk.deb").unlink()

    def close(self):
        # Not lazily: with /dev bound inside, removing the files of a root still mounted
        # would remove the machine's device nodes.
        run("umount", "--recursive", self.root)
        assert not os.path.ismount(self.root)
        shutil.rmtree(self._work)


def read_unit(text):
    """The [Service] section as (key, value) pairs, in order (keys may repeat)."""
    section, pairs = None, []
    for line in text.splitlines():
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("["):
            section = line.strip("[]")
        elif section == "Service":
            key, _, value = line.partition("=")
            pairs.append((key, value))
    return pairs


def read_environment_file(text):
    """NAME=value lines as systemd reads them (this file uses neither quotes nor continuations)."""
    env = {}
    for line in text.splitlines():
        line = line.strip()
        if line and line[0] not in "#;":
            name, _, value = line.partition("=")
            env[name] = value
    return env


def set_variables(path, values):
    """Sets variables in an environment file the way an operator would: each line that sets or
    comments out the variable becomes the new setting."""
    lines, left = [], dict(values)
    for line in path.read_text().splitlines():
        name = line.lstrip("#").partition("=")[0]
        if "=" in line and name in left:
            line = f"{name}={left.pop(name)}"
        lines.append(line)
    assert not left, f"not in {path}: {sorted(left)}"
    path.write_text("\n".join(lines) + "\n")


def start_service(system, trace=None):
    """Starts the unit's command line in the root as systemd would: its user and group, its
    working directory and umask, the variables systemd sets and those of its environment file.
    With `trace`, under strace writing there; stop it with stop_service."""
    unit = dict(read_unit(system.path(UNIT).read_text()))
    env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin",
           "USER": unit["User"], "LOGNAME": unit["User"], "HOME": unit["WorkingDirectory"],
           "STATE_DIRECTORY": "/var/lib/" + unit["StateDirectory"]}
    env.update(read_environment_file(system.path(unit["EnvironmentFile"]).read_text()))
    command = ["chroot", "--userspec", f"{unit['User']}:{unit['Group']}", "--groups",
               unit["Group"], str(system.root),
               "/bin/sh", "-c", f"umask {unit['UMask']} && exec \"$@\"", "sh",
               "/usr/bin/env", "-i", "-C", unit["WorkingDirectory"],
               *[f"{k}={v}" for k, v in env.items()], *shlex.split(unit["ExecStart"])]
    # The descriptor limits systemd gives (the unit's, else its default soft 1024, hard
    # 524288), within the hard limit this test may grant.
    soft, _, hard = unit.get("LimitNOFILE", "1024:524288").partition(":")
    granted = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    hard = min(int(hard or soft), granted)
    command = ["prlimit", f"--nofile={min(int(soft), hard)}:{hard}", *command]
    if trace is not None:
        command = ["strace", "--follow-forks", "--quiet=all", "--output", str(trace), *command]
    return Vesk(command[0], command[1:])


def stop_service(v):
    """Stops the service; under strace the signal goes to the service, as strace holds it off
    and would leave the service running."""
    try:
        os.kill(process_tree(v.proc.pid)[-1], signal.SIGTERM)
    except ProcessLookupError:
        pass  # ended already
    v.stop()


def _expand_syscalls(name):
    """The system calls of a name or a @group, as systemd (this machine's) knows them."""
    if not name.startswith("@"):
        return {name}
    listed = run("systemd-analyze", "syscall-filter", name).stdout.splitlines()[1:]
    names = set()
    for line in listed:
        line = line.strip()
        if line and not line.startswith("#"):
            names |= _expand_syscalls(line)
    return names


# Calls that change the paths they name, and the flags of an open that writes.
_PATH_WRITES = {"creat", "rename", "renameat", "renameat2", "unlink", "unlinkat", "mkdir",
                "mkdirat", "rmdir", "chmod", "fchmodat", "truncate"}
_OPEN_WRITE = re.compile(r"O_WRONLY|O_RDWR|O_CREAT|O_TRUNC")


def check_unit_admits(unit, trace):
    """Fails unless the unit's system-call filter, address families, ban on writable code and
    read-only file system admit every system call, socket, mapping and write that the traced
    service made, from its exec on."""
    allowed = None
    for key, value in unit:
        if key == "SystemCallFilter":
            names = set().union(*(_expand_syscalls(n) for n in value.lstrip("~").split()))
            if value.startswith("~"):
                allowed -= names
            else:
                allowed = names if allowed is None else allowed | names
    config = dict(unit)
    families = set(config["RestrictAddressFamilies"].split())
    writable = [f"/var/lib/{config['StateDirectory']}/", "/tmp/", "/var/tmp/", "/dev/"]
    lines = pathlib.Path(trace).read_text().splitlines()
    start = next(i for i, l in enumerate(lines) if re.match(r'\d+ +execve\("/usr/bin/vesk"', l))
    used, code, written = set(), [], []
    for line in lines[start:]:
        m = re.match(r"\d+ +([a-z0-9_]+)\((.*)", line)
        if not m:
            continue
        call, args = m.groups()
        used.add(call)
        if call in _PATH_WRITES or (call in ("open", "openat") and _OPEN_WRITE.search(args)):
            for path in re.findall(r'"([^"]*)"', args):
                path = os.path.normpath(os.path.join(config["WorkingDirectory"], path))
                if not any(path.startswith(w) for w in writable):
                    written.append(line)
        if call == "socket":
            used.add(args.split(",")[0])
        # What MemoryDenyWriteExecute refuses: writable code, or code made so afterwards.
        if (call == "mmap" and "PROT_WRITE" in args and "PROT_EXEC" in args) or \
                (call in ("mprotect", "pkey_mprotect") and "PROT_EXEC" in args):
            code.append(line)
    if ("MemoryDenyWriteExecute", "yes") in unit:
        assert code == [], "mappings the unit refuses"
    if ("ProtectSystem", "strict") in unit:
        assert written == [], "writes outside the folders the unit leaves writable"
    calls = {c for c in used if not c.startswith("AF_")}
    assert calls - allowed == set(), "system calls outside the unit's filter"
    assert used - calls - families == set(), "socket families the unit does not allow"


def _deb():
    deb = os.environ.get("VESK_PACKAGE")
    lower = os.environ.get("VESK_PACKAGE_ROOT")
    if not deb or not lower:
        pytest.fail("run through tests/package/run PACKAGE")
    return deb, lower


@pytest.fixture
def unpacked(tmp_path):
    """The package's files, unpacked as they would be installed (no root needed)."""
    deb = os.environ.get("VESK_PACKAGE")
    if not deb:
        pytest.fail("run through tests/package/run PACKAGE")
    tree = tmp_path / "unpacked"
    run("dpkg-deb", "-x", deb, tree)
    return tree


@pytest.fixture
def system():
    """A fresh clean root with the package installed."""
    deb, lower = _deb()
    s = System(lower)
    try:
        s.install(deb)
        yield s
    finally:
        s.close()


@pytest.fixture
def gitea():
    g = FakeGitea().start()
    yield g
    g.stop()
