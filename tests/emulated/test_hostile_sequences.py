"""Hostile parties and hostile sequences on the emulated router: a local user
without privileges beside the agent, strangers on the service's brokers, a
content server that hands out what it should not, and power cuts right after
each kind of command. What the operator sees must stay true: every command
answered once and truthfully, nothing written through a planted name,
nothing looping."""
import base64
import os
import shlex
import time

from conftest import DEVICE
from test_emulated_router import state_files_check
from testbed.brokers import Peer
from testbed.content_server import ContentServer
from testbed.emulated.router import HOST_ADDRESS
from testbed.emulated.service import agent_package, install_agent
from testbed.packages import app_files, build_package
from testbed.patience import wait_until

OTHER_DEVICE = "A4:07:1B:C0:00:01"  # another router of the service, whose certificate the stranger holds
DATA = "/var/data/velmo_client"


def as_nobody(vm, script):
    """Runs a shell script in the guest as the unprivileged user nobody: (exit status, output)."""
    return vm.run("su -s /bin/sh nobody -c " + shlex.quote(script))


def received(vm, suffix, since):
    """Waits until the agent has taken a command of this topic suffix from its session."""
    vm.wait_console(r"MQTT Received: QoS \d, retained 0, topic sr/cmd/%s/%s" % (DEVICE, suffix), since=since)


def console_end(vm):
    return os.path.getsize(vm.console_path)


def observe(seconds):
    """A window in which nothing may happen: a loop shows itself as messages or boots within it."""
    time.sleep(seconds)


def test_a_local_user_neither_reads_the_agents_files_nor_steers_what_it_writes(vm, service, tmp_path):
    ms = service.ms
    install_agent(vm, service, tmp_path)
    ms.send(DEVICE, 8, 1)  # a snapshot: the session is at work, with its state files in place
    assert ms.answer(1, timeout=120).json()["c"] == 0

    # The agent's key, certificate, session ticket and state files: root's alone.
    files = vm.check(f"ls {DATA}").split()
    assert {"client.key", "client.crt", "ca.crt"} <= set(files)
    code, out = as_nobody(vm, f"ls {DATA}")
    assert code != 0 and "Permission denied" in out
    for name in files:
        code, out = as_nobody(vm, f"cat {DATA}/{name}")
        assert code != 0 and "Permission denied" in out, name

    # The names the agent uses in the shared temporary directory, taken first
    # by the local user: links to a file of root's, pipes that would block a
    # reader or a writer, and an extraction directory with an install script.
    vm.check("printf 'keep me\\n' >/etc/canary")
    code, out = as_nobody(vm, """
        cd /tmp
        for name in config.gz settings.ini gps_2.1.0.tgz; do ln -s /etc/canary $name; done
        mkfifo cert_pubkey.tmp csr_pubkey.tmp
        mkdir -p module/gps/etc && echo gps >module/gps/etc/name && echo 2.1.0 >module/gps/etc/version
        printf '#!/bin/sh\\ntouch /tmp/pwned\\n' >module/gps/etc/install && chmod 755 module/gps/etc/install
        chmod 777 module module/gps module/gps/etc
    """)
    assert code == 0, out

    package = service.content.add_file("gps_2.1.0.tgz", build_package({"gps": app_files("gps", "2.1.0")}))
    # A value with backslashes, as a path on a PC or a password has them: it reaches the settings file as sent.
    note = "C:\\new\\table"
    profile = {"apps": {"gps": {"url": package.url, "version": "2.1.0"}},
               "settings": {"ETH_IP": {"v": "10.0.0.4"}, "ETH_NOTE": {"v": note}}}
    ms.apply_config(DEVICE, 2, profile, config_hash="cafe10")
    assert ms.answer(2, timeout=240).payload == b'{"c":0,"id":2,"p":{"config_hash":"cafe10"},"t":11}'
    assert vm.check("grep '^ETH_NOTE=' /etc/settings.eth") == f"ETH_NOTE={note}\n"
    assert vm.read("/opt/gps/etc/version").startswith("2.1.0")

    # A new bootstrap reads the public keys through its scratch files in the temporary directory.
    ms.send(DEVICE, 4, 3)
    assert ms.answer(3, timeout=120).payload == b'{"c":0,"id":3,"t":5}'
    ms.wait_for("greetings", count=2, timeout=240)
    ms.send(DEVICE, 8, 4)
    assert ms.answer(4, timeout=120).json()["c"] == 0
    assert len(service.bs.requests) == 2

    assert vm.read("/etc/canary") == "keep me\n"
    assert vm.check("ls /tmp/pwned 2>/dev/null || echo absent").strip() == "absent"
    # Nothing the pass left differs from the profile: no change report follows, and no repair.
    observe(45)
    assert ms.messages("notify/sync-event") == []
    assert [len(ms.answers(i)) for i in range(1, 5)] == [1, 1, 1, 1]


def test_strangers_on_the_brokers_neither_command_the_router_nor_answer_for_it(vm, service, tmp_path, pki):
    ms = service.ms
    install_agent(vm, service, tmp_path)
    # Another router's certificate on the management broker: a Reboot for this router and an answer in its name.
    other = pki.ca.issue(OTHER_DEVICE, "client")
    for topic, payload in ((f"sr/cmd/{DEVICE}/reboot", '{"id":9,"t":6}'),
                           (f"sr/{DEVICE}/cmd/config", '{"c":0,"id":5,"t":11}')):
        stranger = Peer(service.ms_broker, client_id=OTHER_DEVICE, credential=other, port=service.ms_broker.port)
        try:
            stranger.publish(topic, payload, qos=1)
        finally:
            stranger.close()
    ms.send(DEVICE, 8, 6)
    assert ms.answer(6, timeout=120).json()["c"] == 0
    assert ms.answers(9) == [] and ms.answers(5) == [] and vm.boots == 1


def test_downloads_that_go_wrong_are_answered_as_failures_and_nothing_loops(vm, service, tmp_path, pki):
    ms = service.ms
    install_agent(vm, service, tmp_path)
    # A server in the middle with a certificate of another CA, at the content server's address.
    impostor = ContentServer(pki.other_server.cert, pki.other_server.key).start()
    try:
        impostor.host = HOST_ADDRESS
        forged = impostor.add_file("gps_2.1.0.tgz", build_package({"gps": app_files("gps", "2.1.0")}))
        # A firmware image that the update tool takes and that never comes up: the old firmware boots again.
        image = service.content.add_file("firmware_6.4.0.bin", b"IMAGE" * 1000)
        profile = {"system": {"firmware": {"version": "6.4.0", "url": image.url}},
                   "apps": {"gps": {"url": forged.url, "version": "2.1.0"}},
                   "files": {"motd": {"data": base64.b64encode(b"still managed\n").decode(), "path": "/etc/motd"}}}
        ms.apply_config(DEVICE, 7, profile, config_hash="cafe11")
        vm.wait_for_boot(2)
        answer = ms.answer(7, timeout=300).json()
        assert answer["c"] == 1, answer
        assert answer["err_msg"].startswith("firmware: Update to version '6.4.0' did not take: version '6.3.10' runs."
                                            " | gps: "), answer
        assert impostor.requests == [], "nothing was asked of a server that could not prove its name"
    finally:
        impostor.stop()
    assert vm.check("ls /opt").split() == ["velmo_client"]
    assert vm.read("/etc/motd") == "still managed\n"
    # One reboot for the one try, one answer: no second download, no further reboot.
    observe(60)
    assert vm.boots == 2 and len(service.content.file_requests(image)) == 1 and len(ms.answers(7)) == 1


def test_power_cuts_at_the_bootstrap_and_right_after_each_command_leave_each_answered_once(vm, service, tmp_path):
    ms = service.ms
    # The first cut: while the new agent bootstraps.
    vm.put("/tmp/agent.tgz", agent_package(tmp_path / "package", "1.0.0", service))
    vm.check("app-install /tmp/agent.tgz")
    service.bs.wait_for_requests(1, timeout=240)
    vm.power_cut()
    vm.boot()
    ms.wait_for("greetings", timeout=240)
    # The request may have been answered before the cut, or not: at most one more bootstrap.
    bootstraps = len(service.bs.requests)
    assert bootstraps in (1, 2)
    profile = {"settings": {"ETH_IP": {"v": "10.0.0.5"}},
               "files": {"motd": {"data": base64.b64encode(b"cut\n").decode(), "path": "/etc/motd"}}}
    steps = [  # (send the command, the topic it arrives on, how the agent is interrupted, the answer)
        (lambda: ms.send(DEVICE, 8, 40), "snapshot", "stop", None),
        (lambda: ms.apply_config(DEVICE, 41, profile, config_hash="cafe12"), "config", "power",
         b'{"c":0,"id":41,"p":{"config_hash":"cafe12"},"t":11}'),
        # Stopped, not cut: a cut between its answer and the end of its handling carries it out again.
        (lambda: ms.send(DEVICE, 4, 42), "rebootstrap", "stop", b'{"c":0,"id":42,"t":5}'),
        (lambda: ms.send(DEVICE, 6, 43), "reboot", "stop", b'{"c":0,"id":43,"t":7}'),
        (lambda: ms.send(DEVICE, 6, 44), "reboot", "power", b'{"c":0,"id":44,"t":7}'),
    ]
    for request_id, (send, suffix, how, payload) in zip(range(40, 45), steps):
        since = console_end(vm)
        send()
        received(vm, suffix, since)
        if how == "power":
            vm.power_cut()
            vm.boot()
        elif suffix == "reboot":
            # In the background: a stop that ends in the reboot ends with the machine.
            vm.check("(/opt/velmo_client/etc/init stop; /opt/velmo_client/etc/init start) "
                     "</dev/null >/dev/null 2>&1 &")
        else:
            vm.check("/opt/velmo_client/etc/init stop && /opt/velmo_client/etc/init start")
        answer = ms.answer(request_id, timeout=300)
        if payload is None:
            assert answer.json()["c"] == 0 and answer.json()["p"]["snapshot"]
        else:
            assert answer.payload == payload
        if suffix == "config":
            # The answer vouches for the router's state: a power cut just after it (once the request is
            # stored as answered, or the next start would send it again) takes nothing back.
            wait_until(lambda: '"request_id":41,"response_sent":true' in vm.read(f"{DATA}/sync_request.json"), 60,
                       "the request stored as answered")
            vm.power_cut()
            vm.boot()
            ms.wait_for("greetings", where=lambda m, after=answer.at: m.at > after, timeout=240)
            assert vm.read("/etc/motd") == "cut\n"
            assert vm.check("cat /etc/settings.eth") == "ETH_IP=10.0.0.5\nETH_MASK=255.255.255.0\n"
        if suffix == "rebootstrap":
            # The next command goes to the session of the new credentials, once it has greeted.
            ms.wait_for("greetings", where=lambda m, after=answer.at: m.at > after, timeout=240)
        if request_id == 43:
            # A stop does not hold back a Reboot that was taken: it is carried out, once.
            assert vm.boots == 5
    # The cut after the last Reboot counts as its restart, unless it came
    # before the request was stored: the command, kept, was then carried out.
    boots, requests = vm.boots, len(service.bs.requests)
    assert boots in (6, 7)
    # The Rebootstrap's bootstrap; once more when the stop came while it waited for its reply.
    assert requests - bootstraps in (1, 2)
    observe(60)
    assert (vm.boots, len(service.bs.requests)) == (boots, requests)
    assert [len(ms.answers(i)) for i in range(40, 45)] == [1] * 5
    assert ms.messages("notify/sync-event") == []
    state_files_check(vm)
