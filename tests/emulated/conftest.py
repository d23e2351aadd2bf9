"""Scenarios on the emulated router: the stripped armhf agent, installed from
its package by the router's app installer, on Debian's armhf kernel and a
BusyBox userland under qemu-system-arm, against the reference service in this
test process's own network namespace (the guest reaches it as 10.0.2.2).

The tests are skipped when the emulated router's parts are not prepared
(scripts/emulated-router prepare) or the armhf build is missing
(scripts/cross-build)."""
import os
import shutil
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO))

from testbed import netns  # noqa: E402
from testbed.emulated import prepare  # noqa: E402
from testbed.emulated.router import EmulatedRouter  # noqa: E402
from testbed.emulated.service import ARMHF_BUILD, GuestService  # noqa: E402
from testbed.pki import Pki  # noqa: E402

DEVICE = "A4:07:1B:C0:00:FF"  # the MAC address of the guest's network device
ME = f"sr/{DEVICE}/"


def pytest_configure(config):
    if os.environ.get("VELMO_TEST_NETNS") != str(os.getpid()):
        netns.enter_private_network()
        os.environ["VELMO_TEST_NETNS"] = str(os.getpid())


def _missing():
    if shutil.which("qemu-system-arm") is None:
        return "qemu-system-arm is not installed (scripts/install-deps emulated)"
    if not prepare.ready():
        return "the emulated router is not prepared (scripts/emulated-router prepare)"
    if not (ARMHF_BUILD / "bin" / "velmo_client").exists():
        return "no armhf build in %s (scripts/cross-build)" % ARMHF_BUILD
    return None


@pytest.fixture(scope="session")
def pki(tmp_path_factory):
    return Pki(tmp_path_factory.mktemp("pki"))


@pytest.fixture
def service(tmp_path, pki):
    missing = _missing()
    if missing:
        pytest.skip(missing)
    s = GuestService(tmp_path, pki)
    yield s
    s.close()


@pytest.fixture
def vm(tmp_path, service):
    """The emulated router, powered on with an empty flash."""
    router = EmulatedRouter(tmp_path / "vm")
    router.boot()
    yield router
    router.close()
