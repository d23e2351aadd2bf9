"""A small fleet of routers, each with its own identity and PID namespace,
started at once against one reference service: every router bootstraps,
greets, applies the ApplyConfig addressed to it and answers, and reports its
own metrics, with no error line in any log. Everything a router received or
sent is checked against its own identity, so a reply delivered to the wrong
device fails the test."""
import subprocess

import pytest

from testbed.content_server import ContentServer
from testbed.fleet import APP, REQUEST_ID, STEPS, Fleet, eth_ip

SIZE = 5


@pytest.fixture
def fleet(service, tmp_path):
    content = ContentServer(service.pki.server.cert, service.pki.server.key).start()
    f = Fleet(service, content, tmp_path / "fleet", SIZE)
    yield f
    f.close()
    content.stop()


def certificate_subject(path):
    out = subprocess.run(["openssl", "x509", "-in", str(path), "-noout", "-subject", "-nameopt", "multiline"],
                         check=True, capture_output=True, text=True).stdout
    return dict((k.strip(), v.strip()) for k, v in (line.split("=", 1) for line in out.splitlines()[1:]))


def test_every_router_of_a_fleet_bootstraps_greets_applies_and_reports(fleet, service):
    fleet.start()
    complete = fleet.run(timeout=150)
    logs = "\n".join(f"--- {m.device} answer {m.answer!r}\n{m.router.log_text()}"
                     for m in fleet.members if len(m.at) < len(STEPS))
    assert complete, f"{fleet.summary()}\n{logs}"
    assert [(step, count) for step, count, _ in fleet.summary()] == [(step, SIZE) for step in STEPS]
    assert fleet.error_lines() == []
    assert fleet.ended() == []

    devices = sorted(m.device for m in fleet.members)
    assert sorted(topic.split("/")[1] for topic, _, _ in service.bs.requests) == devices
    for m in fleet.members:
        # Signed for its own request, with the settings addressed to it.
        assert certificate_subject(m.router.data("client.crt"))["commonName"] == m.device
        assert f"ETH_IP={eth_ip(m.index)}\n" in m.router.read("etc/settings.eth")
        assert m.router.read(f"opt/{APP}/etc/version").startswith("2.1.0")
        mine = [x for x in service.ms.messages() if x.device == m.device]
        answers = [x for x in mine if x.topic.endswith("/cmd/config")]
        assert [x.json() for x in answers] == [
            {"c": 0, "id": REQUEST_ID, "p": {"config_hash": m.config_hash()}, "t": 11}]
        report = next(x for x in mine if x.topic.endswith("/notify/metrics")).json()["p"]
        assert report["chv"]["Iccid"] == m.status["module"]["ICCID"]
        assert len([x for x in mine if x.topic.endswith("/greetings")]) == 1
