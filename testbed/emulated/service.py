"""The reference service for an emulated router: brokers, bootstrap,
management and content servers on the loopback of the caller's network
namespace, with a server certificate for the address under which the guest
reaches it; and the agent's armhf package installed the router's way.

    service = GuestService(workdir, pki)
    vm = EmulatedRouter(workdir / "vm"); vm.boot()
    install_agent(vm, service, workdir, armhf_build)   # returns at the greeting
"""
import os
import subprocess
from pathlib import Path

from testbed.brokers import Broker
from testbed.content_server import ContentServer
from testbed.emulated.router import HOST_ADDRESS
from testbed.service import BootstrapServer, ManagementServer, ServiceParts, agent_settings

REPO = Path(__file__).resolve().parents[2]
ARMHF_BUILD = Path(os.environ.get("VELMO_ARMHF_BUILD_DIR", REPO / "build-armhf"))


class GuestService(ServiceParts):
    def __init__(self, work, pki):
        super().__init__()
        self.pki = pki
        self.credential = pki.server_for("guest", "IP:%s,IP:127.0.0.1,DNS:localhost" % HOST_ADDRESS)
        with self.starting():
            # As a real service's brokers: the servers on a port of their own, and on the devices' port an
            # access list that keeps each device to its own topics.
            self.bs_broker = self._broker("tls", work, service_listener=True, acl=True)
            self.ms_broker = self._broker("mtls", work, service_listener=True, acl=True)
            self.ms = self.track(ManagementServer(self.ms_broker))
            self.bs = self.track(BootstrapServer(self.bs_broker, pki, management=(HOST_ADDRESS, self.ms_broker.port)))
            self.content = ContentServer(self.credential.cert, self.credential.key).start()
            self.closers.append(self.content.stop)
            # Bound to the loopback here; the guest names it by the address it sees.
            self.content.host = HOST_ADDRESS

    def _broker(self, kind, work, **kw):
        return self.start_broker(Broker(kind, work, self.pki, server_credential=self.credential, **kw))

    def settings(self, **extra):
        """The agent's settings file: bootstrap against this service."""
        keys = agent_settings(HOST_ADDRESS, self.bs_broker.port, **{"SKIP_BOOTSTRAP": 0, **extra})
        return "".join(f"MOD_VELMO_CLIENT_{k}={v}\n" for k, v in keys.items())


def agent_package(out_dir, version, service, **settings_keys):
    """The router-app package of the stripped armhf agent (bytes), made by
    packaging/make-package with the test CA and the service's settings."""
    out_dir.mkdir(parents=True, exist_ok=True)
    settings = out_dir / "settings"
    settings.write_text(service.settings(**settings_keys))
    path = subprocess.run([str(REPO / "packaging" / "make-package"), str(ARMHF_BUILD), version, service.pki.ca.cert,
                           str(out_dir), str(settings)], check=True, capture_output=True, text=True).stdout.strip()
    return Path(path).read_bytes()


def install_agent(vm, service, work, version="1.0.0", timeout=240):
    """Installs the agent's package with the router's app installer and waits
    for its greeting."""
    data = agent_package(Path(work) / ("package-" + version), version, service)
    package = "/tmp/velmo_client_%s.tgz" % version
    vm.put(package, data)
    vm.check("app-install %s && rm %s" % (package, package))
    return service.ms.wait_for("greetings", timeout=timeout)
