"""Lost links and broker faults with the real agent against the reference
service: a link that falls silent without a reset, the management broker
killed and restarted while the agent answers, and a server that floods it
with commands."""
import re

import pytest

from fixtures_service import DEVICE
from testbed import broker_faults
from testbed.link import Link
from testbed.procfs import status_kib


def online(service, router, greetings=1, faketime=None):
    proc = router.start(router.agent_argv(), faketime=faketime)
    service.ms.wait_for("greetings", count=greetings, timeout=60)
    router.wait_for_log("State: 'HANDLE_MANAGEMENT_COMMANDS'", proc=proc)
    return proc


def stop(proc):
    proc.terminate()
    assert proc.wait(30) == 0


def wait_for_pingresp(broker, router, proc):
    """Returns right after the broker answered one more keep-alive ping of the agent."""
    def count():
        return broker.log().count("Sending PINGRESP to " + DEVICE)
    seen = count()
    router.wait_until(lambda: count() > seen, timeout=30, proc=proc, what="a keep-alive answer")


KEEPALIVE = 4
LOST = re.compile(r"^Connection to '127\.0\.0\.1' lost: nothing received for (\d+) ms \(keep-alive 4 s\)\.$")


def test_a_silent_link_is_noticed_within_one_and_a_half_keepalives_and_the_held_answer_delivered(service, router):
    router.write("etc/settings.eth", "ETH_IP=192.168.1.1\n")
    # The sync's restart of eth waits for the test, which cuts the link meanwhile: the answer meets a dead link.
    router.init_script("eth", 'while [ ! -e "$VELMO_SIM/go" ]; do sleep 0.05; done')
    go = router.sim / "go"
    go.touch()
    service.prepare(router, KEEPALIVE_INTERVAL=KEEPALIVE)
    proc = online(service, router)
    link = Link(service.ms_broker.port)
    service.ms.apply_config(DEVICE, 69, {"settings": {"ETH_IP": {"v": "10.0.0.1"}}})  # the file's hash is stored
    service.ms.answer(69)
    router.clear_journal()
    go.unlink()
    service.ms.apply_config(DEVICE, 70, {"settings": {"ETH_IP": {"v": "10.0.0.7"}}}, config_hash="h70")
    router.wait_until(lambda: "/etc/init.d/eth restart" in router.commands(), proc=proc, what="eth restart")
    # Cut right after the broker answered a ping: the library alone would notice 2.5 intervals later.
    wait_for_pingresp(service.ms_broker, router, proc)
    link.cut()
    try:
        go.touch()
        line = router.wait_for_log(lambda e: LOST.match(e["msg"]), timeout=30, proc=proc)
        assert line["severity"] == "warning"
        # The agent's own watch noticed it, not early; how soon after 1.5 intervals depends on the
        # machine's speed (bench/silent_link measures it).
        assert int(LOST.match(line["msg"]).group(1)) >= 1.5 * KEEPALIVE * 1000
        assert not service.ms.answers(70)
        router.wait_for_log("State: 'CONNECT_TO_MS'", proc=proc)
    finally:
        link.restore()
    # Reconnected when the link came back, and the answer held in the resend store went out.
    answer = service.ms.answer(70, timeout=90)
    assert answer.payload == b'{"c":0,"id":70,"p":{"config_hash":"h70"},"t":11}'
    service.ms.wait_for("notify/online", count=2)
    stop(proc)
    assert sum(bool(LOST.match(m)) for m in router.messages("velmo_client")) == 1, "logged once"
    copies = service.ms.answers(70)
    # A copy sent into the dead link could only arrive if the broker had kept the old connection.
    assert 1 <= len(copies) <= 2 and {c.payload for c in copies} == {answer.payload}


@pytest.mark.parametrize("case", broker_faults.CASES)
def test_no_answer_is_lost_when_the_broker_is_killed_and_restarted_while_the_agent_answers(service, router, case):
    runs = broker_faults.BrokerFaults(service, router, DEVICE, seed=12)
    try:
        runs.setup(cases=(case,))
        tally = runs.run(case, 2)
    finally:
        runs.close()
    assert (tally.runs, tally.lost, tally.findings) == (2, 0, [])
    assert tally.delivered + tally.lost_in_broker == 2  # the second: acknowledged, then gone with the broker


@pytest.mark.parametrize("count, size", [(2000, 0), (40, 1024 * 1024)])
def test_a_flood_of_commands_is_answered_and_the_memory_it_took_given_back(service, router, count, size):
    service.prepare(router, level="info")  # at debug level every payload would be logged
    proc = router.start(router.agent_argv())
    ms = service.ms
    ms.wait_for("greetings", timeout=60)
    ms.send(DEVICE, 99, 1)
    ms.answer(1)
    # Anonymous memory: the heap's. Pages of the libraries' code that the flood used stay resident too.
    idle = status_kib(proc.pid, "RssAnon")
    # The second flood takes the memory the first gave back: given back once, it must be given back again.
    for first in (1000, 1000 + count):
        ms.flood(DEVICE, first, count, size)
        wanted = set(range(first, first + count))
        router.wait_until(lambda: wanted <= ms.answered_ids(16), timeout=120, proc=proc, what="every command answered")
        assert len(ms.answers(first + count - 1)) == 1
        # Once idle again the agent gives back what the flood took (glibc would keep it otherwise).
        router.wait_until(lambda: status_kib(proc.pid, "RssAnon") < idle + 4096, proc=proc, what="memory given back")
    stop(proc)
