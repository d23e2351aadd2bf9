"""The real agent against a management broker that breaks the protocol (testbed.fake_broker): one that
answers a QoS 2 publication with a PUBACK, as a broker that downgrades QoS 2 does, and one that confirms no
publication at all. Whatever it does, the agent goes on receiving and answering commands, sends a message it
holds once per connection, and exits cleanly on SIGTERM."""
import json

import pytest

from fixtures_service import DEVICE
from testbed.brokers import Broker
from testbed.fake_broker import FakeBroker
from testbed.patience import wait_until
from testbed.service import BootstrapServer, ManagementServer, prepare_router


def serve(acks, tmp_path, pki, router):
    """A management broker of the given kind, with a real bootstrap service that sends the router to it."""
    broker = FakeBroker(pki, acks=acks).start()
    bs_broker = Broker("tls", tmp_path, pki).start()
    bs = BootstrapServer(bs_broker, pki, management=(broker.host, broker.port))
    prepare_router(router, pki, bs_broker, MONITORING_INTERVAL=60)
    # A profile that asks for one metric: the first report, at QoS 2, comes within 30 s of the start.
    router.data("config_profile.conf").write_text(json.dumps({"reporting": {"MoOperator": {"include": "Always"}}}))
    yield broker
    bs.close()
    bs_broker.stop()
    broker.stop()


@pytest.fixture(params=["puback", "none"])
def faulty(request, tmp_path, pki, router):
    yield from serve(request.param, tmp_path, pki, router)


@pytest.fixture
def sound(tmp_path, pki, router):
    yield from serve("normal", tmp_path, pki, router)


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
    # The held answers are on disk once (none where the broker confirmed them), not rewritten by every pass that
    # tries them again: the flash would wear out under a broker that stays like this.
    held = router.data("received_commands/answers")
    assert held.exists() == (faulty.acks == "none")
    if held.exists():
        # Both answers are held once the second is: the file is then as it stays.
        wait_until(lambda: len(json.loads(held.read_text())) == 2, 120, "both answers held")
        written = held.stat()
        resending = "Resending messages that previously failed to be published."
        passes = router.messages().count(resending)
        wait_until(lambda: router.messages().count(resending) >= passes + 3, 120, "three more passes")
        assert (held.stat().st_ino, held.stat().st_mtime_ns) == (written.st_ino, written.st_mtime_ns)

    router.data("reboot_request.json").unlink(missing_ok=True)
    proc.terminate()
    assert proc.wait(60) == 0
    router.wait_for_log("State: 'EXIT'")
    assert router.data("reboot_request.json").exists(), "the state is saved at the exit"


@pytest.mark.parametrize("link", ["reconnect", "exit", "silent-exit", "silent-power-cut"])
@pytest.mark.parametrize("command", ["reboot", "config", "snapshot"])
def test_an_answer_lost_with_the_link_goes_out_once(sound, router, command, link):
    """The link dies while an answer is on its way to the broker. The answer is sent again, once: after the
    reconnection, or after an exit while the broker could not be reached, and no later sync pass repeats it.
    Where the link only went silent, the answer waits unconfirmed on the open connection when the agent is
    stopped, or when the power goes: the next run sends it."""
    broker = sound
    cmd = f"sr/cmd/{DEVICE}"
    if command == "reboot":  # the router came back from the reboot that command 21 asked for
        router.data("reboot_request.json").write_text('{"request_id":21,"response_sent":false}')
    broker.lose_next(lambda p: p.topic == f"sr/{DEVICE}/cmd/{command}", refuse=link == "exit",
                     keep_connection=link.startswith("silent"))
    proc = router.start(router.agent_argv())
    if command != "reboot":
        broker.wait_until(lambda: broker.subscribed(f"{cmd}/{command}"), timeout=120, what="the subscriptions")
        broker.publish(f"{cmd}/{command}", json.dumps(
            {"id": 21, "p": ManagementServer.config_payload({"settings": {}}, "h21"), "t": 10}
            if command == "config" else {"id": 21, "t": 8}))
    broker.wait_until(lambda: broker.lost, timeout=120, what="the answer lost")
    if link == "exit":
        router.wait_for_log(lambda m: m["msg"].startswith("Next attempt in"), timeout=120, proc=proc)
    if link == "silent-power-cut":
        # The power goes once the agent holds its copy of the answer.
        wait_until(lambda: router.data("received_commands/answers").exists(), 120, "the answer held")
        proc.kill()
    elif link != "reconnect":
        proc.terminate()
        assert proc.wait(60) == 0
    if link != "reconnect":
        broker.refusing = False
        proc = router.start(router.agent_argv())

    def answered(request_id):
        broker.wait_until(lambda: broker.subscribed(f"{cmd}/x"), timeout=120, what="the subscriptions")
        broker.publish(f"{cmd}/x", json.dumps({"id": request_id, "t": 99}))
        broker.wait_until(lambda: answers(broker, request_id), timeout=120, what=f"the answer {request_id}")
        return [json.loads(p.payload) for p in answers(broker, 21)]

    # An answer owed is sent before the next command is taken, and no copy is left for a later run.
    assert [a["c"] for a in answered(22)] == [0]
    assert not router.data("received_commands/answers").exists()
    # A sync pass (here one that a client override starts) has no answer of its own to repeat.
    broker.publish(f"{cmd}/override", json.dumps({"p": {"update_version": "2.0.0"}, "t": 30}))
    assert [a["c"] for a in answered(23)] == [0]
    proc.terminate()
    assert proc.wait(60) == 0



KEPT_SNAPSHOT = '{"qos":1,"retained":false,"topic":"sr/cmd/%s/snapshot"}\n{"id":21,"t":8}' % DEVICE


@pytest.mark.parametrize("command, left, c", [
    ("reboot", {"reboot_request.json": '{"request_id":21,"response_sent":false}'}, 0),
    ("config", {"sync_request.json": '{"config_hash":"h21","request_id":21,"response_sent":false,"status":0}'}, 1),
    ("snapshot", {"received_commands/00000000000000000001.1": KEPT_SNAPSHOT}, 1),
])
def test_a_power_cut_between_holding_an_answer_and_storing_that_it_went_out_sends_it_once(sound, router, command,
                                                                                          left, c):
    """The power went after the session had put an unconfirmed answer on disk and before what owes it (the
    record of a Reboot or an ApplyConfig, the file of a command being handled) said it was answered: both are
    there, and the answer goes out once."""
    broker = sound
    router.data("received_commands").mkdir(mode=0o700, exist_ok=True)
    for name, content in left.items():
        router.data(name).write_text(content)
    held = {"c": c, "id": 21, "t": {"reboot": 7, "config": 11, "snapshot": 9}[command]}
    router.data("received_commands/answers").write_text(json.dumps(
        [{"payload": json.dumps(held), "qos": 1, "retained": False, "topic": f"sr/{DEVICE}/cmd/{command}"}]))
    proc = router.start(router.agent_argv())
    cmd = f"sr/cmd/{DEVICE}"
    broker.wait_until(lambda: broker.subscribed(f"{cmd}/x"), timeout=120, what="the subscriptions")
    broker.publish(f"{cmd}/x", json.dumps({"id": 22, "t": 99}))
    broker.wait_until(lambda: answers(broker, 22), timeout=120, what="the answer 22")
    assert len(answers(broker, 21)) == 1
    assert not router.data("received_commands/answers").exists()
    proc.terminate()
    assert proc.wait(60) == 0
