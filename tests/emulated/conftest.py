"""Scenarios on the emulated router: the stripped armhf agent, installed from
its package by the router's app installer, on Debian's armhf kernel and a
BusyBox userland under qemu-system-arm, against the reference service in this
test process's own network namespace (the guest reaches it as 10.0.2.2).

The tests are skipped when the emulated router's parts are not prepared
(scripts/emulated-router prepare) or the armhf build is missing
(scripts/cross-build)."""
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO))

from testbed import netns  # noqa: E402
from testbed.brokers import Broker  # noqa: E402
from testbed.content_server import ContentServer  # noqa: E402
from testbed.emulated import prepare  # noqa: E402
from testbed.emulated.router import HOST_ADDRESS, EmulatedRouter  # noqa: E402
from testbed.pki import Pki  # noqa: E402
from testbed.service import BootstrapServer, ManagementServer  # noqa: E402

DEVICE = "A4:07:1B:C0:00:FF"  # the MAC address of the guest's network device
ME = f"sr/{DEVICE}/"
ARMHF_BUILD = Path(os.environ.get("VELMO_ARMHF_BUILD_DIR", REPO / "build-armhf"))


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


class GuestService:
    """Brokers, bootstrap, management and content servers on this namespace's
    loopback, with a server certificate for the address the guest uses."""

    def __init__(self, work, pki):
        self.pki = pki
        self.credential = pki.server_for("guest", "IP:%s,IP:127.0.0.1,DNS:localhost" % HOST_ADDRESS)
        self.closers = []
        try:
            self.bs_broker = self._broker("tls", work)
            self.ms_broker = self._broker("mtls", work, service_listener=True)
            self.ms = ManagementServer(self.ms_broker)
            self.closers.append(self.ms.close)
            self.bs = BootstrapServer(self.bs_broker, pki, management=(HOST_ADDRESS, self.ms_broker.port))
            self.closers.append(self.bs.close)
            self.content = ContentServer(self.credential.cert, self.credential.key).start()
            self.closers.append(self.content.stop)
            # Bound to the loopback here; the guest names it by the address it sees.
            self.content.host = HOST_ADDRESS
        except Exception:
            self.close()
            raise

    def _broker(self, kind, work, **kw):
        broker = Broker(kind, work, self.pki, server_credential=self.credential, **kw).start()
        self.closers.append(broker.stop)
        return broker

    def settings(self, **extra):
        keys = {"ENABLED": 1, "SKIP_BOOTSTRAP": 0, "BOOTSTRAPSERVER": HOST_ADDRESS,
                "BOOTSTRAPPORT": self.bs_broker.port, "LOGLEVEL": "debug", "KEEPALIVE_INTERVAL": 60,
                "MONITORING_ENABLED": 1, "MONITORING_INTERVAL": 5}
        keys.update(extra)
        return "".join(f"MOD_VELMO_CLIENT_{k}={v}\n" for k, v in keys.items())

    def close(self):
        for close in reversed(self.closers):
            try:
                close()
            except Exception:  # noqa: BLE001 - teardown goes on
                pass


def agent_package(out_dir, version, service, **settings_keys):
    """The router-app package of the stripped armhf agent (bytes), made by
    packaging/make-package with the test CA and the service's settings."""
    out_dir.mkdir(parents=True, exist_ok=True)
    settings = out_dir / "settings"
    settings.write_text(service.settings(**settings_keys))
    path = subprocess.run([str(REPO / "packaging" / "make-package"), str(ARMHF_BUILD), version, service.pki.ca.cert,
                           str(out_dir), str(settings)], check=True, capture_output=True, text=True).stdout.strip()
    return Path(path).read_bytes()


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
    """The emulated router, powered on; the console is kept for a failed test."""
    router = EmulatedRouter(tmp_path / "vm")
    router.boot()
    yield router
    router.close()


def install_agent(vm, service, tmp_path, version="1.0.0"):
    """Installs the agent's package with the router's app installer and waits
    for its greeting."""
    data = agent_package(tmp_path / ("package-" + version), version, service)
    vm.put("/tmp/velmo_client_%s.tgz" % version, data)
    vm.check("app-install /tmp/velmo_client_%s.tgz && rm /tmp/velmo_client_%s.tgz" % (version, version))
    service.ms.wait_for("greetings", timeout=240)
