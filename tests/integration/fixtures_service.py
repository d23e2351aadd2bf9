"""The reference service for the agent's server-facing states: a bootstrap
broker (TLS, server certificate only) with its bootstrap server, a management
broker (mutual TLS) with its management server, and a router prepared to
bootstrap against them."""
import types

import pytest

from testbed.brokers import Broker
from testbed.service import BootstrapServer, ManagementServer, ServiceParts, prepare_router

DEVICE = "A4:07:1B:C0:00:FF"  # the default LAN MAC address of a simulated router
# The keep-alive of an agent sped up many times by libfaketime: the default minute would take a second, and a
# broker slowed by a busy machine would answer a ping after the agent had called the link lost, reconnected and
# sent again what it was still waiting to see confirmed. The tests speed up pauses and periods, not the link.
SPED_UP_KEEPALIVE = 3600


class Service(ServiceParts):
    def __init__(self, tmp_path, pki, acl=False, implementation=None):
        """acl=True: both brokers apply the access list of testbed.brokers.DEVICE_ACL to the devices' port.
        implementation: the brokers' ("mosquitto", "aedes"); the testbed's default where None."""
        super().__init__()
        self.tmp_path = tmp_path
        self.pki = pki
        self.implementation = implementation
        with self.starting():
            self.bs_broker = self.broker("tls", service_listener=acl, acl=acl)
            # A link to cut beside the service's own.
            self.ms_broker = self.broker("mtls", service_listener=True, acl=acl)
            self.ms = self.track(ManagementServer(self.ms_broker))
            self.bs = self.track(BootstrapServer(self.bs_broker, pki,
                                                 management=(self.ms_broker.host, self.ms_broker.port)))

    def broker(self, kind, pki=None, **kw):
        return self.start_broker(Broker(kind, self.tmp_path, pki or self.pki, implementation=self.implementation,
                                        **kw))

    def other_bootstrap(self):
        """A second bootstrap server whose broker's certificate comes from another CA."""
        other = types.SimpleNamespace(ca=self.pki.other_ca, server=self.pki.other_server)
        broker = self.broker("tls", pki=other)
        server = self.track(BootstrapServer(broker, self.pki, management=(self.ms_broker.host, self.ms_broker.port),
                                            client_id="bs2"))
        server.broker = broker
        with open(self.pki.other_ca.cert) as f:
            server.ca_pem = f.read()
        return server

    def prepare(self, router, level="debug", **settings):
        """A fresh router whose agent bootstraps against this service."""
        return prepare_router(router, self.pki, self.bs_broker, level=level, **settings)


@pytest.fixture
def service(tmp_path, pki):
    s = Service(tmp_path, pki)
    yield s
    s.close()
