import os
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def pytest_configure(config):
    config.addinivalue_line("markers", "concurrency: many concurrent clients (also run under TSan)")


@pytest.fixture(scope="session")
def vesk_bin():
    path = os.environ.get("VESK_BIN", str(ROOT / "build" / "cmd" / "vesk" / "vesk"))
    if not os.access(path, os.X_OK):
        pytest.fail(f"vesk binary not found at {path}; build first or set VESK_BIN")
    return path
