"""First issuances at the same time, and the order budget, seen from outside: vesk against pebble
with the set-up of https.py. Concurrent first visits of new sites share the one challenge
listener and all get their certificates; past the budget a new name gets the fallback and a
warning, a renewal still gets its certificate, and the counts outlive a restart."""

import concurrent.futures

from https import RECORDS, Setup
from test_https import assert_issued

import dnsmasq

pytestmark = dnsmasq.needs_sandbox

CONCURRENT = [f"site{i}.pages.example" for i in range(20)]
BUDGET_NAMES = [f"b{i}.pages.example" for i in range(6)]


def with_hosts(names):
    return RECORDS + [f"host-record={n},127.0.0.1" for n in names]


def add_owners(setup, names):
    """Certificates are ordered only for sites whose owner Gitea knows."""
    for name in names:
        setup.gitea.add_user(name.split(".")[0])


def test_twenty_first_issuances_at_once_all_succeed(tmp_path):
    with Setup(tmp_path, records=with_hosts(CONCURRENT)) as setup:
        add_owners(setup, CONCURRENT)
        v = setup.start_vesk()
        with concurrent.futures.ThreadPoolExecutor(len(CONCURRENT)) as pool:
            handshakes = list(pool.map(v.handshake, CONCURRENT))
        for name, hs in zip(CONCURRENT, handshakes):
            assert_issued(setup, hs, name)
            assert setup.stored(name) is not None, name
        failures = [l.raw for l in v.lines(v.ready) if "Failed to get certificate" in l.msg]
        assert failures == []
        assert setup.orders() == len(CONCURRENT)
        assert not any("address already in use" in l.raw for l in v.lines())


def test_budget_refuses_new_names_past_its_share_and_keeps_its_reserve_for_renewals(tmp_path):
    # Five certificates a week: new names may have four, the fifth place is a renewal's.
    env = {"VESK_ACME_NEW_CERTS_PER_WEEK": "5"}
    with Setup(tmp_path, records=with_hosts(BUDGET_NAMES)) as setup:
        add_owners(setup, BUDGET_NAMES)
        v = setup.start_vesk(env=env)
        first = {}
        for name in BUDGET_NAMES[:4]:
            first[name] = assert_issued(setup, v.handshake(name), name)
        refused = BUDGET_NAMES[4]
        hs = v.handshake(refused)
        assert hs.established, hs.describe()
        assert hs.certificate.serial == setup.fallback().serial
        warning = v.wait_line(lambda l: l.msg.startswith("ACME order budget refused"), since=v.ready)
        assert warning.level == "warning"
        assert (f"a certificate for {refused} (new name): 4 orders in 3 hours (limit 200), "
                "4 certificates for pages.example in a week (limit 4)") in warning.msg
        assert setup.orders() == 4, "a refused name places no order"
        assert setup.stored(refused) is None
        assert (tmp_path / "acme.json.budget.json").exists()
        setup.stop_vesk(v)

        # After a restart the counts are still there, and a due renewal uses the reserve.
        renewed = BUDGET_NAMES[0]
        setup.set_stored_not_after(renewed, "2001-02-03T04:05:06Z")
        v = setup.start_vesk(env=env)
        hs = v.handshake(BUDGET_NAMES[5])
        assert hs.certificate.serial == setup.fallback().serial
        new = assert_issued(setup, v.handshake(renewed), renewed)
        assert new.serial != first[renewed].serial
        assert setup.orders() == 5
