"""A throwaway PostgreSQL server for the cluster tests: initdb into a temporary folder and
pg_ctl on a socket in that folder only, as the user "nobody" when the tests run as root (the
server refuses root). Password authentication, so that a wrong password can be shown."""

import os
import pathlib
import pwd
import shutil
import subprocess
import tempfile

import pytest

BIN = pathlib.Path("/usr/lib/postgresql/15/bin")
PASSWORD = "cluster-Secret-4417"

needs_postgres = pytest.mark.skipif(
    not (BIN / "initdb").exists(),
    reason=f"PostgreSQL binaries not found in {BIN} (scripts/install-deps installs them)")


@pytest.fixture
def pg():
    """A server of its own for the test."""
    with Postgres() as server:
        yield server


class Postgres:
    def __init__(self):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="vesk-pg-", dir="/tmp"))
        self.as_user = []
        if os.geteuid() == 0:
            nobody = pwd.getpwnam("nobody")
            os.chown(self.dir, nobody.pw_uid, nobody.pw_gid)
            self.as_user = ["runuser", "-u", "nobody", "--"]
        pwfile = self.dir / "pw"
        pwfile.write_text(PASSWORD + "\n")
        pwfile.chmod(0o644)
        self._run([str(BIN / "initdb"), "-D", str(self.dir / "data"), "-U", "vesk",
                   "--auth=scram-sha-256", f"--pwfile={pwfile}", "-E", "UTF8", "--no-sync"])
        self.start()

    def _run(self, cmd):
        subprocess.run(self.as_user + cmd, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)

    def start(self):
        self._run([str(BIN / "pg_ctl"), "-D", str(self.dir / "data"), "-l",
                   str(self.dir / "server.log"), "-w", "-o",
                   f"-c listen_addresses='' -k {self.dir} -p 5432 -c fsync=off", "start"])

    def stop(self):
        self._run([str(BIN / "pg_ctl"), "-D", str(self.dir / "data"), "-m", "fast", "-w",
                   "stop"])

    def conninfo(self, password=PASSWORD):
        return f"host={self.dir} port=5432 dbname=postgres user=vesk password={password}"

    def sql(self, statement):
        """The rows of `statement`, as lists of text."""
        out = subprocess.run(["psql", "-h", str(self.dir), "-p", "5432", "-U", "vesk", "-At",
                              "-F", "\t", "-c", statement, "postgres"],
                             env={**os.environ, "PGPASSWORD": PASSWORD}, check=True,
                             capture_output=True, text=True).stdout
        return [line.split("\t") for line in out.splitlines()]

    def close(self):
        subprocess.run(self.as_user + [str(BIN / "pg_ctl"), "-D", str(self.dir / "data"),
                                       "-m", "immediate", "stop"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
