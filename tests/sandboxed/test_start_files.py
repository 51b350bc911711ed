"""The store and account files at start, against pebble: a store without a usable fallback is
mended, one that does not decode is kept beside its replacement, modes open to others are
warned about, and the temporaries of a killed write are cleared. The set-up is in https.py."""

import json
import os
import re
import stat

import pytest

import dnsmasq
from https import PAGES_DOMAIN, Setup

pytestmark = dnsmasq.needs_sandbox

STORE_READ = ("debug", "Certificate store read from disk")
STORE_MADE = [("debug", "Generating cert"), ("debug", "Certificate wrote to disk")]


@pytest.fixture
def setup(tmp_path):
    with Setup(tmp_path) as s:
        yield s


def warnings(v):
    return [m for level, m in v.messages() if level == "warning"]


@pytest.mark.parametrize("content", ["{}", '{"fallback": null, "certificates": null}',
                                     '{"fallback": {"domain": "pages.example", "private_key": '
                                     '"S0VZ", "certificate": "Q0VSVA=="}}'])
def test_store_without_a_usable_fallback_gets_one(setup, content):
    setup.certs_file.write_text(content)
    v = setup.start_vesk()
    mended = [w for w in warnings(v) if "fallback" in w]
    assert len(mended) == 1, v.messages()
    assert mended[0].startswith(f'Certificate store "{setup.certs_file}" has no usable fallback '
                                "certificate (") and mended[0].endswith("): a new one is written")
    assert STORE_READ in v.messages()
    fallback = setup.fallback()
    assert fallback.self_signed and fallback.subject["CN"] == PAGES_DOMAIN
    hs = v.handshake("other.example")
    assert hs.established, hs.describe()
    assert hs.certificate.serial == fallback.serial


def test_undecodable_store_is_kept_beside_its_replacement(setup):
    setup.certs_file.write_text('{"fallback": [')
    v = setup.start_vesk()
    kept = [p for p in setup.workdir.iterdir() if p.name.startswith("certs.json.corrupt-")]
    assert len(kept) == 1 and re.fullmatch(r"certs\.json\.corrupt-\d{8}T\d{6}Z", kept[0].name)
    assert kept[0].read_text() == '{"fallback": ['
    assert stat.S_IMODE(kept[0].stat().st_mode) == 0o600
    assert any(w.startswith(f'Certificate store "{setup.certs_file}" does not decode')
               and str(kept[0]) in w for w in warnings(v)), v.messages()
    messages = v.messages()
    assert [m for m in messages if m in STORE_MADE] == STORE_MADE
    assert v.handshake("other.example").certificate.serial == setup.fallback().serial


def test_files_open_to_others_are_warned_about_and_keep_their_mode(setup):
    setup.stop_vesk(setup.start_vesk())
    setup.certs_file.chmod(0o644)
    setup.acme_file.chmod(0o640)
    v = setup.start_vesk()
    assert f'The certs-file "{setup.certs_file}" has mode 0644, open to others, and holds ' \
           "private keys" in warnings(v)
    assert f'The acme-file "{setup.acme_file}" has mode 0640, open to others, and holds ' \
           "private keys" in warnings(v)
    # A rewrite of the store (a new certificate) keeps the mode the operator gave it.
    assert not v.handshake("alpha.pages.example").certificate.self_signed
    assert stat.S_IMODE(os.stat(setup.certs_file).st_mode) == 0o644
    setup.stop_vesk(v)

    setup.certs_file.chmod(0o600)
    setup.acme_file.chmod(0o600)
    v = setup.start_vesk()
    assert not [w for w in warnings(v) if "open to others" in w]


def test_temporaries_of_a_killed_write_are_removed(setup):
    setup.stop_vesk(setup.start_vesk())
    ours = [".certs.json.tmp-Ab3dE9", ".certs.json.tmp-x0Y1z2", ".acme.json.tmp-Qq7Rr8"]
    others = [".certs.json.tmp-short", ".notes.json.tmp-Ab3dE9", "certs.json.tmp-Ab3dE9"]
    for name in ours + others:
        (setup.workdir / name).write_text("partial")
    v = setup.start_vesk()
    for name in ours:
        assert not (setup.workdir / name).exists(), name
        assert ("info", f'Removed "{setup.workdir / name}", left behind by an interrupted '
                        "write") in v.messages()
    for name in others:
        assert (setup.workdir / name).exists(), name
    assert STORE_READ in v.messages()
    json.loads(setup.certs_file.read_text())
