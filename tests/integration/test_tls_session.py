"""The management connection's TLS session kept across reconnects and restarts, read on the wire: a relay in
front of the mutual-TLS broker sees each ClientHello and whether the server answered with its certificate
(a full handshake) or without (a resumed session)."""
import json
import os

import pytest

from fixtures_parties import NOBODY
from fixtures_service import DEVICE
from testbed.brokers import Broker
from testbed.tls_watch import TlsWatch

FAST = "+0 x10"  # the retry pauses after a lost connection pass ten times faster
SESSION = "tls-session.json"
ONLINE = b'{"p":{"online":true},"t":1}'


@pytest.fixture
def watch(service):
    """The bootstrap server names the relay as the management server."""
    w = TlsWatch(service.ms_broker.port)
    service.bs.management = (w.host, w.port)
    yield w
    w.close()


def start(router):
    return router.start(router.agent_argv(), faketime=FAST)


def stop(proc):
    proc.terminate()
    assert proc.wait(30) == 0


def stopped_with_a_kept_session(service, router):
    """A router whose agent greeted, kept its TLS session and stopped: the session file."""
    service.prepare(router)
    proc = start(router)
    service.ms.wait_for("greetings")
    session = router.data(SESSION)
    router.wait_until(session.exists, proc=proc, what="the kept session")
    stop(proc)
    return session


def failed_attempts(router):
    return [m for m in router.messages("velmo_client") if m.startswith("Connection to ") and " failed: " in m]


def test_reconnects_resume_the_session_and_a_refused_one_costs_no_attempt(service, router, watch):
    service.prepare(router)
    proc = start(router)
    service.ms.wait_for("greetings")
    session = router.data(SESSION)
    router.wait_until(session.exists, proc=proc, what="the kept session")
    assert session.stat().st_mode & 0o777 == 0o600

    watch.drop()  # a lost link: the broker and its ticket key stay
    service.ms.wait_for("notify/online", count=2, where=lambda m: m.payload == ONLINE)
    stop(proc)
    proc = start(router)  # an agent restart
    service.ms.wait_for("greetings", count=2)
    stop(proc)
    first, after_drop, after_restart = watch.wait_handshakes(3)
    assert (first.offered, first.resumed) == (False, False)
    assert after_drop.offered and after_drop.resumed
    assert after_restart.offered and after_restart.resumed

    # A restarted broker has a new ticket key and refuses the session: a full handshake in the same attempt.
    service.ms_broker.kill()
    service.ms_broker.start()
    proc = start(router)
    service.ms.wait_for("greetings", count=3)
    stop(proc)
    refused = watch.wait_handshakes(4)[3]
    assert refused.offered and not refused.resumed
    assert failed_attempts(router) == []
    # The session of the full handshake replaced the refused one.
    proc = start(router)
    service.ms.wait_for("greetings", count=4)
    stop(proc)
    assert watch.wait_handshakes(5)[4].resumed


def test_session_goes_with_the_certificate_the_server_and_the_trust_store(service, router, watch):
    service.prepare(router)
    proc = start(router)
    service.ms.wait_for("greetings")
    router.wait_until(router.data(SESSION).exists, proc=proc, what="the kept session")

    # Rebootstrap: a new key and certificate; the old session is never offered with it.
    service.ms.send(DEVICE, 4, 30)
    service.ms.wait_for("greetings", count=2, timeout=120)
    router.wait_until(lambda: len(watch.handshakes) >= 2, proc=proc, what="the connection after the rebootstrap")
    stop(proc)
    assert not watch.wait_handshakes(2)[1].offered

    # Another trust store (a redirect appends a CA): the server is checked against it in a full handshake.
    with open(service.pki.other_ca.cert) as other_ca, open(router.data("ca.crt"), "a") as ca:
        ca.write(other_ca.read())
    proc = start(router)
    service.ms.wait_for("greetings", count=3)
    stop(proc)
    assert not watch.wait_handshakes(3)[2].offered

    # Another address of the management server (the same broker behind a second relay).
    other = TlsWatch(service.ms_broker.port)
    try:
        stored = router.data("management-server.json")
        stored.write_text(json.dumps({"addr": other.host, "port": other.port}, separators=(",", ":")))
        proc = start(router)
        service.ms.wait_for("greetings", count=4)
        stop(proc)
        assert not other.wait_handshakes(1)[0].offered
    finally:
        other.close()


def test_a_planted_or_damaged_session_is_never_offered(service, router, watch, tmp_path):
    """Whatever lies in the file's place is at most a full handshake, never a failed attempt; only a file of
    the agent's own that nobody else may read or write is offered."""
    session = stopped_with_a_kept_session(service, router)
    good = session.read_bytes()
    kept = json.loads(good)
    elsewhere = tmp_path / "elsewhere.json"
    elsewhere.write_bytes(good)
    elsewhere.chmod(0o600)

    def content(text, mode=0o600, owner=0):
        def plant():
            session.write_bytes(text)
            session.chmod(mode)
            os.chown(session, owner, owner)
        return plant

    def link():
        session.symlink_to(elsewhere)

    cases = [
        ("not JSON", content(b"\x00garbage")),
        ("damaged session", content(json.dumps(dict(kept, session=kept["session"][:40] + "AAAA")).encode())),
        ("not base64", content(json.dumps(dict(kept, session="%%%%")).encode())),
        ("readable by others", content(good, mode=0o644)),
        ("owned by nobody", content(good, owner=NOBODY)),
        ("a symbolic link", link),
    ]
    for number, (name, plant) in enumerate(cases, start=2):
        if session.exists() or session.is_symlink():
            session.unlink()
        plant()
        proc = start(router)
        service.ms.wait_for("greetings", count=number)
        router.wait_until(lambda: session.exists() and not session.is_symlink() and session.stat().st_uid == 0,
                          proc=proc, what="the new session")
        stop(proc)
        handshake = watch.wait_handshakes(number)[-1]
        assert not handshake.offered, name
        assert session.stat().st_mode & 0o777 == 0o600, name
    assert failed_attempts(router) == []
    assert elsewhere.read_bytes() == good  # the link's target was neither followed for writing nor removed



MEN_IN_THE_MIDDLE = {
    "another CA": lambda pki: pki.other_server,
    "the CA's certificate for another name": lambda pki: pki.server_for("far", "DNS:far.example"),
}


@pytest.mark.parametrize("credential", MEN_IN_THE_MIDDLE)
def test_a_man_in_the_middle_cannot_take_the_kept_session_past_the_server_check(service, router, watch, tmp_path,
                                                                               credential):
    """A broker of a man in the middle takes the management server's place at its address: the kept session
    is offered to it, but it does not know the session, so the handshake is a full one, where its
    certificate is refused. The agent never opens an MQTT session with it, and drops the session that failed."""
    session = stopped_with_a_kept_session(service, router)

    mitm = Broker("tls", tmp_path, service.pki, server_credential=MEN_IN_THE_MIDDLE[credential](service.pki))
    mitm.start()
    try:
        watch.target = (mitm.host, mitm.port)
        proc = start(router)
        router.wait_until(lambda: len(failed_attempts(router)) >= 2, timeout=120, proc=proc,
                          what="two failed attempts")
        stop(proc)
    finally:
        mitm.stop()
    # The relay reads each ClientHello and the server's answer before passing them on. After the offer come
    # the agent's look at the failure and its next attempt: without the session.
    watch.wait_handshakes(1)
    offered, *later = watch.handshakes[1:]
    assert offered.offered and not offered.resumed
    assert later and not any(h.offered for h in later)
    assert f" as {DEVICE} " not in mitm.log()
    assert "the broker's certificate was refused" in failed_attempts(router)[0]
    assert not session.exists()
    assert len(service.ms.messages("greetings")) == 1
