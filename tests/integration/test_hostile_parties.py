"""Hostile parties with their real privileges against the real agent: a client
without a certificate on the bootstrap broker, the holder of another device's
certificate on the management broker, a plain-HTTP server in the middle, and
a reader that goes away while a program writes to it."""
import hashlib
import json
import signal
import subprocess
from pathlib import Path

from fixtures_service import DEVICE, Service
from testbed.brokers import Peer
from testbed.packages import app_files, build_package
from testbed.router import program

OTHER_DEVICE = "A4:07:1B:C0:00:01"  # another device of the service, whose certificate the stranger holds
IGNORED = "Ignoring a retained message on topic '%s': it is neither a reply nor a command."


def warnings(router):
    return router.messages("velmo_client", "warning")


def received_topics(router):
    """Topics of the messages the agent took from its session."""
    prefix = "MQTT Received: "
    return [m.split(", topic ")[1] for m in router.messages("velmo_client") if m.startswith(prefix)]


# --- Retained messages and the brokers' access list --------------------------------------------------------

def stranger_publishes(broker, client_id, messages, credential=None):
    """A stranger on the devices' port publishes each (topic, payload, retain) at QoS 1 and waits for the
    broker's acknowledgement, which comes once the broker has handled the publication. Each on a connection
    of its own: this broker closes the connection after a publication the access list refuses."""
    for topic, payload, retain in messages:
        stranger = Peer(broker, client_id=client_id, credential=credential, port=broker.port)
        try:
            stranger.publish(topic, payload, qos=1, retain=retain)
        finally:
            stranger.close()


def stranger_redirect(service):
    """A bootstrap server of the stranger's own (its broker's certificate from another CA), and its redirect."""
    bs2 = service.other_bootstrap()
    redirect = {"c": 0, "p": {"ca": bs2.ca_pem, "srv_addr": "127.0.0.1", "srv_port": bs2.broker.port}, "t": 14}
    return bs2, json.dumps(redirect)


def assert_bootstrapped_with_the_real_server(service, router, bs2):
    assert router.data("ca.crt").read_text() == Path(service.pki.ca.cert).read_text()
    assert f"MOD_VELMO_CLIENT_BOOTSTRAPPORT={service.bs_broker.port}\n" in router.read("opt/velmo_client/etc/settings")
    assert bs2.requests == []
    assert len(service.bs.requests) == 1


def test_a_retained_redirect_left_by_a_stranger_is_no_bootstrap_reply(service, router):
    bs2, redirect = stranger_redirect(service)
    # The open broker lets a client without a certificate publish anywhere.
    stranger_publishes(service.bs_broker, "stranger", [("sr/bootstrap/" + DEVICE, redirect, True)])
    service.prepare(router)
    proc = router.start(router.agent_argv())
    service.ms.wait_for("greetings")
    proc.terminate()
    assert proc.wait(30) == 0
    assert_bootstrapped_with_the_real_server(service, router, bs2)
    assert IGNORED % ("sr/bootstrap/" + DEVICE) in warnings(router)


def test_a_retained_command_is_never_run(service, router, pki):
    # Whoever may publish on the device's command topic leaves a Reboot there; the broker hands it out
    # again at every subscription of the device.
    stranger_publishes(service.ms_broker, OTHER_DEVICE, [(f"sr/cmd/{DEVICE}/reboot", '{"id":9,"t":6}', True)],
                       pki.ca.issue(OTHER_DEVICE, "client"))
    service.prepare(router)
    proc = router.start(router.agent_argv())
    service.ms.wait_for("greetings")
    router.wait_for_log(IGNORED % f"sr/cmd/{DEVICE}/reboot", proc=proc)
    # A command sent now is answered: the agent is still at work, it did not reboot.
    service.ms.send(DEVICE, 99, 7)
    assert service.ms.answer(7).json() == {"c": 4, "id": 7, "t": 16}
    assert service.ms.answers(9) == []
    assert "State: 'EXIT'" not in router.messages("velmo_client")
    proc.terminate()
    assert proc.wait(30) == 0


def test_the_access_list_lets_the_device_work_and_keeps_strangers_off_its_topics(tmp_path, pki, router):
    service = Service(tmp_path, pki, acl=True)
    try:
        bs2, redirect = stranger_redirect(service)
        # Without a certificate, even under the device's own client id: no reply topic may be written.
        for client_id in ("stranger", DEVICE):
            stranger_publishes(service.bs_broker, client_id, [("sr/bootstrap/" + DEVICE, redirect, True)])
        service.prepare(router)
        proc = router.start(router.agent_argv())
        ms = service.ms
        ms.wait_for("greetings")
        assert_bootstrapped_with_the_real_server(service, router, bs2)
        assert warnings(router) == [], "the broker kept no retained message on the reply topic"

        # Another device's certificate: neither a command to this device nor an answer in its name gets through.
        forged = [(f"sr/cmd/{DEVICE}/reboot", '{"id":9,"t":6}', False),
                  (f"sr/{DEVICE}/cmd/config", '{"c":0,"id":5,"t":11}', False)]
        stranger_publishes(service.ms_broker, OTHER_DEVICE, forged, pki.ca.issue(OTHER_DEVICE, "client"))
        # The device itself receives its commands and sends its answers: had the stranger's command got
        # through, it would have arrived before this one.
        ms.send(DEVICE, 8, 6)
        assert ms.answer(6).json()["c"] == 0
        assert received_topics(router) == ["sr/bootstrap/" + DEVICE, f"sr/cmd/{DEVICE}/snapshot"]
        assert [m.topic for m in ms.messages() if "/cmd/" in m.topic] == [f"sr/{DEVICE}/cmd/snapshot"]
        proc.terminate()
        assert proc.wait(30) == 0
    finally:
        service.close()


# --- Downloads over plain HTTP -----------------------------------------------------------------------------

PLAIN_HTTP_ITEMS = [  # (item, version, package): everything the agent installs or runs
    ("firmware", "6.4.0", "firmware_6.4.0.bin"),
    ("gps", "2.1.0", "gps_2.1.0.tgz"),
    ("velmo_client", "1.1.0", "velmo_client_1.1.0.tgz"),
]


def plain_http_server(root, log):
    """python's http.server as a process of its own, serving root; its request lines go to log.
    Returns (process, base URL)."""
    with open(log, "w") as err:
        proc = subprocess.Popen(["/usr/bin/python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1"],
                                cwd=root, stdout=subprocess.PIPE, stderr=err, text=True)
    # "Serving HTTP on 127.0.0.1 port N (...) ...", printed once it listens.
    port = int(proc.stdout.readline().split(" port ")[1].split()[0])
    return proc, f"http://127.0.0.1:{port}"


def test_plain_http_packages_are_refused_and_nothing_is_fetched(service, router, tmp_path):
    # In the middle, a plain-HTTP server offers each package and the file information that vouches for it.
    root = tmp_path / "www"
    for item, version, package in PLAIN_HTTP_ITEMS:
        data = build_package({item: app_files(item, version)}) if package.endswith(".tgz") else b"image"
        (root / "file" / item).mkdir(parents=True)
        (root / "file" / item / package).write_bytes(data)
        (root / "fileinfo").mkdir(exist_ok=True)
        (root / "fileinfo" / item).write_text(json.dumps({"success": True, "data": {
            "size": len(data), "usize": len(data), "hash": hashlib.sha1(data).hexdigest()}}))
    log = tmp_path / "http.log"
    http, base = plain_http_server(root, log)
    try:
        urls = {item: f"{base}/file/{item}/{package}" for item, _, package in PLAIN_HTTP_ITEMS}
        entries = {item: {"version": version, "url": urls[item]} for item, version, _ in PLAIN_HTTP_ITEMS}
        service.prepare(router)
        proc = router.start(router.agent_argv())
        service.ms.wait_for("greetings")
        service.ms.apply_config(DEVICE, 5, {"system": {"firmware": entries.pop("firmware")}, "apps": entries})
        answer = service.ms.answer(5, timeout=60).json()
        proc.terminate()
        assert proc.wait(30) == 0
    finally:
        http.terminate()
        http.wait(10)
    assert answer["c"] == 1
    assert answer["err_msg"] == " | ".join(
        f"{item}: Refused to download over plain http, only https:// is used: '{urls[item]}'"
        for item, _, _ in PLAIN_HTTP_ITEMS)
    assert log.read_text() == "", "the server saw no request"
    assert not router.exists("opt/gps")
    assert router.read("opt/velmo_client/etc/version") == "1.0.0"
    assert [c for c in router.commands() if "fwupdate" in c] == []
    assert [p.name for p in router.path("tmp").glob("*_*.*")] == []


# --- SIGPIPE ------------------------------------------------------------------------------------------------

def sigpipe_ignored(pid):
    mask = next(line for line in Path(f"/proc/{pid}/status").read_text().splitlines() if line.startswith("SigIgn:"))
    return (int(mask.split()[1], 16) >> (signal.SIGPIPE - 1)) & 1 == 1


def test_both_programs_ignore_sigpipe(router):
    """A reader that goes away (a GPS daemon, a command's output closed early) must cost a write its
    EPIPE, never the program. Seen at work: the agent before its MQTT library exists (that library
    ignores the signal on its own), the watchdog after its first pass."""
    router.write("opt/velmo_client/etc/ca.crt.default", "")
    # Without a server address a SKIP_BOOTSTRAP agent waits before it ever connects.
    router.write_settings(ENABLED=1, SKIP_BOOTSTRAP=1, LOGLEVEL="info")
    agent = router.start(router.agent_argv())
    watchdog = router.start([program("velmo_watchdog")], faketime="+0 x120")
    try:
        router.wait_for_log("SKIP_BOOTSTRAP is enabled", ident="velmo_client", proc=agent)
        router.wait_for_log("Starting client...", ident="velmo_watchdog", proc=watchdog)
        assert (sigpipe_ignored(agent.pid), sigpipe_ignored(watchdog.pid)) == (True, True)
    finally:
        agent.kill()
        watchdog.kill()
