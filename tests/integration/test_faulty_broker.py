"""The real agent against a management broker that breaks the protocol (testbed.fake_broker): one that
answers a QoS 2 publication with a PUBACK, as a broker that downgrades QoS 2 does, and one that confirms no
publication at all. Whatever it does, the agent goes on receiving and answering commands, sends a message it
holds once per connection, and exits cleanly on SIGTERM."""
import json

import pytest

from fixtures_service import DEVICE
from testbed.brokers import Broker
from testbed.fake_broker import FakeBroker
from testbed.service import BootstrapServer, prepare_router


@pytest.fixture(params=["puback", "none"])
def faulty(request, tmp_path, pki, router):
    broker = FakeBroker(pki, acks=request.param).start()
    bs_broker = Broker("tls", tmp_path, pki).start()
    bs = BootstrapServer(bs_broker, pki, management=(broker.host, broker.port))
    prepare_router(router, pki, bs_broker, MONITORING_INTERVAL=60)
    # A profile that asks for one metric: the first report, at QoS 2, comes within 30 s of the start.
    router.data("config_profile.conf").write_text(json.dumps({"reporting": {"MoOperator": {"include": "Always"}}}))
    yield broker
    bs.close()
    bs_broker.stop()
    broker.stop()


def answers(broker, request_id):
    def match(p):
        try:
            return json.loads(p.payload).get("id") == request_id
        except ValueError:
            return False
    with broker.lock:
        return [p for p in broker.published if match(p)]


def test_a_broker_that_leaves_publications_unconfirmed_does_not_stop_the_agent(faulty, router):
    proc = router.start(router.agent_argv())
    faulty.wait_until(lambda: faulty.subscribed(f"sr/cmd/{DEVICE}/x"), timeout=120, what="the subscriptions")
    # The report's confirmation never comes: the agent waits for it once, holds it, and receives meanwhile.
    report = faulty.wait_for(lambda p: p.topic.endswith("/notify/metrics"), timeout=120)[0]
    for request_id in (7, 8):
        faulty.publish(f"sr/cmd/{DEVICE}/other{request_id}", json.dumps({"id": request_id, "t": 99}), qos=2)
        router.wait_for_log(f"An unsupported message arrived to topic 'sr/cmd/{DEVICE}/other{request_id}'",
                            timeout=120, proc=proc)
        if faulty.acks == "puback":  # QoS 1 still goes through: the answer is there
            faulty.wait_until(lambda: answers(faulty, request_id), timeout=60, what=f"the answer {request_id}")
            assert json.loads(answers(faulty, request_id)[0].payload)["c"] == 4
    assert faulty.connects == 1
    copies = [p for p in faulty.published if p.payload == report.payload]
    assert len(copies) == 1, "the held report is not sent again on the connection that left it unconfirmed"

    router.data("reboot_request.json").unlink(missing_ok=True)
    proc.terminate()
    assert proc.wait(60) == 0
    router.wait_for_log("State: 'EXIT'")
    assert router.data("reboot_request.json").exists(), "the state is saved at the exit"
