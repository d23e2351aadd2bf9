"""The command loop of the real agent against the reference management
server: commands and their answers, the pending reboot answer that survives a
reboot of the router, a new bootstrap on request, and the loop's resilience to
payloads it cannot use."""
import base64
import gzip
import json
import os
import signal

import pytest

from fixtures_mqtt import mosquitto_only
from fixtures_service import DEVICE, SPED_UP_KEEPALIVE
from router_accounts import GROUP, PASSWD, SHADOW
from testbed.procfs import status_kib
from testbed.router import TOOLS

ME = f"sr/{DEVICE}/"


def start(router, faketime=None):
    return router.start(router.agent_argv(), faketime=faketime)


def stop(proc):
    proc.terminate()
    assert proc.wait(30) == 0


def online(service, router, greetings=1, faketime=None):
    """A router whose agent has bootstrapped, greeted and entered the command loop."""
    proc = start(router, faketime)
    service.ms.wait_for("greetings", count=greetings)
    router.wait_for_log("State: 'HANDLE_MANAGEMENT_COMMANDS'", proc=proc)
    return proc


def errors(router):
    return router.messages("velmo_client", severity="err")


def test_unusable_messages_are_reported_and_the_loop_goes_on(service, router):
    service.prepare(router)
    proc = online(service, router)
    ms = service.ms
    cases = [  # (payload, error line or None for a warning only)
        (b"{not json", "Handling message failed: '[json.exception.parse_error.101]"),
        (b'{"id":8}', "Handling message failed: '[json.exception.out_of_range.403] key 't' not found'"),
        (b'[1,2]', "Handling message failed: '[json.exception.type_error.304]"),
        (b'{"id":8,"t":"99"}', "Handling message failed: '[json.exception.type_error.302]"),
        (b'{"id":8,"t":99.5}', "Handling message failed: '[json.exception.type_error.302]"),
        (b'{"id":8,"t":true}', "Handling message failed: '[json.exception.type_error.302]"),
        (b'{"id":8,"t":4294967302}', "Handling message failed: 'number out of the 32-bit range: 4294967302'"),
        (b'{"id":4294967303,"t":99}', "Handling message failed: 'number out of the 32-bit range: 4294967303'"),
        (b'{"t":99}', None),
    ]
    for payload, error in cases:
        router.clear_logs()
        ms.command(DEVICE, "x", payload)
        warning = f"Warning! An unsupported message arrived to topic 'sr/cmd/{DEVICE}/x'"
        line = router.wait_for_log(error or warning, proc=proc)
        assert line["severity"] == ("err" if error else "warning") and line["msg"].startswith(error or warning)
    # An unsupported type with an id is answered on the swapped topic; nothing before it was.
    ms.send(DEVICE, 99, 7, suffix="odd/topic")
    answer = ms.answer(7)
    assert (answer.topic, answer.payload, answer.qos, answer.retain) == (
        f"sr/{DEVICE}/cmd/odd/topic", b'{"c":4,"id":7,"t":16}', 1, False)
    assert [m.json().get("id") for m in ms.messages() if m.json().get("t") == 16] == [7]
    # A type the loop handles on the greeting-reply topic too: dispatch goes by "t" only.
    ms.peer.publish(f"sr/greetings/{DEVICE}", b'{"id":9,"t":42}', qos=2)
    assert ms.answer(9).topic == f"sr/{DEVICE}/greetings"
    stop(proc)


def test_apply_config_that_cannot_be_taken_is_answered_as_failed_and_changes_nothing(service, router):
    service.prepare(router)
    proc = online(service, router)
    ms = service.ms
    idle = status_kib(proc.pid, "VmRSS")
    payload = ms.config_payload
    # A profile that decompresses to 16 MiB from 16 KiB of gzip, and a command of 3 MiB.
    bomb = {"config": base64.b64encode(gzip.compress(b"[" + b"0," * (8 << 20) + b"0]")).decode(),
            "config_hash": "h", "config_size": 1}
    large = {**payload({}), "junk": "x" * (3 << 20)}
    large_size = len(json.dumps({"id": 8, "p": large, "t": 10}, separators=(",", ":")))
    cases = [  # (payload, error)
        ({"config": "***", "config_hash": "h", "config_size": 3}, "Decoding from base64 failed."),
        (payload('{"settings":', config_hash="h"), "[json.exception.parse_error.101] parse error at line 1, column 13"),
        (payload("[" * 100000 + "]" * 100000), "JSON nested deeper than 32 levels."),
        (payload({"reporting": {"MoOperator": {"include": "Always", "threshold": "5"}}}),
         "Report attribute invalid datatype. (threshold)"),
        (bomb, "Decompressed payload larger than 2097152 bytes refused."),
        (large, f"Command of {large_size} bytes refused: the limit is 2097152 bytes."),
    ]
    for request_id, (p, error) in enumerate(cases, start=3):
        router.clear_logs()
        ms.send(DEVICE, 10, request_id, p)
        answer = ms.answer(request_id, 11).json()
        assert answer["c"] == 1 and answer["err_msg"].startswith(error) and "p" not in answer, answer
        line = router.wait_for_log("Handling message failed:", proc=proc)
        assert line["msg"].startswith(f"Handling message failed: '{error}")
    # What the refused commands took is given back once the agent is idle again (the MQTT library keeps a
    # buffer the size of the largest message it read).
    router.wait_until(lambda: status_kib(proc.pid, "VmRSS") < idle + 8192, timeout=60, proc=proc,
                      what=f"memory back to {idle} KiB + 8 MiB from {status_kib(proc.pid, 'VmRSS')} KiB")
    stop(proc)
    # No request is left pending, so no sync answers the profile as reached.
    assert json.loads(router.data("sync_request.json").read_text()) == {
        "config_hash": "", "request_id": -1, "response_sent": False, "status": 0}
    assert router.data("config_profile.conf").read_text() == "null"
    assert [len(ms.answers(i)) for i in range(3, 3 + len(cases))] == [1] * len(cases)


def test_reboot_is_answered_after_the_restart(service, router):
    service.prepare(router)
    proc = online(service, router)
    service.ms.send(DEVICE, 6, 21)
    assert proc.wait(30) == -signal.SIGHUP, "the router's PID namespace was rebooted"
    msgs = router.messages("velmo_client")
    assert "Rebooting..." in msgs[msgs.index("State: 'EXIT'"):]
    assert router.data("reboot_request.json").read_text() == '{"request_id":21,"response_sent":false}'
    assert not service.ms.answers(21), "no answer before the reboot"
    assert service.ms.messages("notify/online")[-1].payload == b'{"p":{"online":false},"t":1}'

    proc = online(service, router, greetings=2)
    answer = service.ms.answer(21)
    assert (answer.topic, answer.payload, answer.qos) == (ME + "cmd/reboot", b'{"c":0,"id":21,"t":7}', 1)
    # Recorded as sent when it is sent: a crash before the next exit does not send it again.
    router.wait_until(lambda: router.data("reboot_request.json").read_text() == '{"request_id":21,"response_sent":true}',
                      proc=proc, what="the answer recorded")
    proc.kill()
    proc.wait(30)
    proc = online(service, router, greetings=3)
    service.ms.send(DEVICE, 99, 22)
    service.ms.answer(22)  # handled after any answer the start would send
    stop(proc)
    assert len(service.ms.answers(21)) == 1, "answered once"


def test_a_reboot_kept_past_the_reboot_is_not_carried_out_again(service, router):
    """A power cut can bring back the kept file of a Reboot released just before the reboot: the stored
    request decides, so the answer goes out once and the router is not rebooted a second time."""
    service.prepare(router)
    router.data("reboot_request.json").write_text('{"request_id":21,"response_sent":false}')
    kept = router.data("received_commands")
    kept.mkdir(mode=0o700)
    (kept / f"{1:020}").write_text(json.dumps({"qos": 2, "retained": False, "topic": f"sr/cmd/{DEVICE}/reboot"}) +
                                   '\n{"id":21,"t":6}')
    proc = online(service, router)
    service.ms.send(DEVICE, 99, 22)
    service.ms.answer(22)
    stop(proc)  # ends on SIGTERM: no reboot came between
    assert len(service.ms.answers(21)) == 1
    assert not list(kept.iterdir())


def test_rebootstrap_starts_over_with_new_credentials(service, router):
    service.prepare(router)
    proc = online(service, router)
    data = router.data
    old_key = data("client.key").read_text()
    ca = data("ca.crt").read_text()
    service.ms.apply_config(DEVICE, 1, {})  # a profile and a sync request that the new bootstrap forgets
    service.ms.send(DEVICE, 4, 30)
    service.ms.send(DEVICE, 8, 31)  # queued behind the Rebootstrap: no reply of the bootstrap server
    answer = service.ms.answer(30)
    assert (answer.topic, answer.payload, answer.qos) == (ME + "cmd/rebootstrap", b'{"c":0,"id":30,"t":5}', 1)
    offline = service.ms.wait_for("notify/online", count=2)
    assert offline.payload == b'{"p":{"online":false},"t":1}'
    service.bs.wait_for_requests(2)
    greeting = service.ms.wait_for("greetings", count=2)
    assert greeting.payload == b'{"p":{"config_hash":"","version":"1.0.0"},"t":15}'
    assert service.ms.wait_for("notify/online", count=3).payload == b'{"p":{"online":true},"t":1}'
    snapshot = service.ms.answer(31)
    assert snapshot.json()["c"] == 0 and snapshot.at > greeting.at, "answered by the new session"
    stop(proc)
    assert not [m for m in router.messages("velmo_client") if m.startswith("Next bootstrap attempt")]

    msgs = router.messages("velmo_client")
    states = [m for m in msgs if m.startswith("State: ")]
    i = states.index("State: 'HANDLE_MANAGEMENT_COMMANDS'")
    assert "State: 'INITIAL'" not in states[i:], "straight to BOOTSTRAP"
    assert "State: 'BOOTSTRAP'" in states[i:]
    assert data("client.key").read_text() != old_key, "a new key"
    assert data("ca.crt").read_text() == ca and data("last_bs_address").exists()
    (_, request, _) = service.bs.requests[1]
    assert request["p"]["csr"] == data("client.csr").read_text()
    assert data("config_profile.conf").read_text() == "null"
    assert json.loads(data("sync_request.json").read_text())["request_id"] == -1


FAST = "+0 x50"  # a minute takes 1.2 seconds


def count(router, prefix):
    return sum(m.startswith(prefix) for m in router.messages("velmo_client"))


def test_no_local_checks_while_the_profile_failed(service, router):
    router.write("etc/settings.eth", "ETH_IP=192.168.1.1\n")
    service.prepare(router, KEEPALIVE_INTERVAL=SPED_UP_KEEPALIVE)
    proc = online(service, router, faketime=FAST)
    ms = service.ms
    # A failed application: no local checks, so a hand edit goes unreported.
    ms.apply_config(DEVICE, 1, {"apps": {"gps": {"url": "https://127.0.0.1:9/file/x/gps_1.0.tgz", "version": "1.0"}},
                                "settings": {"ETH_IP": {"v": "10.0.0.1"}}})
    assert ms.answer(1, timeout=60).json()["c"] == 1
    router.write("etc/settings.eth", "ETH_IP=6.6.6.6\n")
    router.wait_for_log(lambda e: count(router, "State: 'REPORT_METRICS'") >= 3, proc=proc)  # 120 s and more
    assert not ms.messages("notify/sync-event")

    # The next profile is reached: checks run again and find the edit.
    ms.apply_config(DEVICE, 2, {"settings": {"ETH_IP": {"v": "10.0.0.1"}}})
    assert ms.answer(2, timeout=60).json()["c"] == 0
    router.write("etc/settings.eth", "ETH_IP=7.7.7.7\n")
    assert ms.sync_event(timeout=60).json()["p"]["changes"][0]["to"] == "7.7.7.7"
    router.wait_until(lambda: router.path("etc/settings.eth").read_bytes() == b"ETH_IP=10.0.0.1\n", proc=proc,
                      what="repair")

    stop(proc)


def test_texts_that_are_not_utf8_still_reach_the_server(service, router):
    """Bytes that JSON cannot carry, in a failure text or a hand edit, are sent
    as U+FFFD: the answer and the change report go out, and the repair runs."""
    for name, text in (("passwd", PASSWD), ("shadow", SHADOW), ("group", GROUP)):
        router.write("etc/" + name, text)
    router.write("etc/settings.eth", "ETH_IP=192.168.1.1\n")
    service.prepare(router, KEEPALIVE_INTERVAL=SPED_UP_KEEPALIVE)
    proc = online(service, router, faketime=FAST)
    ms = service.ms
    # An account name too long to create: its error text is cut at 299 bytes, inside an 'é'.
    name = "\u00e9" * 200
    ms.apply_config(DEVICE, 70, {"users": {name: {"password": "$6$x"}}})
    assert ms.answer(70, timeout=60).json() == {
        "c": 1, "err_msg": name + ": Username '" + "\u00e9" * 144 + "\ufffd", "id": 70, "t": 11}

    ms.apply_config(DEVICE, 71, {"settings": {"ETH_IP": {"v": "10.0.0.1"}}})
    assert ms.answer(71, timeout=60).json()["c"] == 0
    router.write("etc/settings.eth", b"ETH_IP=caf\xe9\n")  # Latin-1
    assert ms.sync_event(timeout=60).json()["p"]["changes"] == [
        {"from": "10.0.0.1", "name": "ETH_IP", "to": "caf\ufffd", "type": 0}]
    router.wait_until(lambda: router.path("etc/settings.eth").read_bytes() == b"ETH_IP=10.0.0.1\n", proc=proc,
                      what="repair")
    stop(proc)
    assert not [m for m in errors(router) if m.startswith(("Critical error", "handle_local_changes"))]


def test_an_answer_survives_a_broker_restart(service, router):
    router.write("etc/settings.eth", "ETH_IP=192.168.1.1\n")
    router.init_script("eth", "sleep 2")  # the sync is busy restarting eth when the broker goes
    service.prepare(router)
    proc = online(service, router, faketime="+0 x5")
    service.ms.apply_config(DEVICE, 39, {"settings": {"ETH_IP": {"v": "10.0.0.1"}}})  # the file's hash is stored
    service.ms.answer(39, timeout=60)
    router.clear_journal()
    service.ms.apply_config(DEVICE, 40, {"settings": {"ETH_IP": {"v": "10.0.0.2"}}}, config_hash="h40")
    router.wait_until(lambda: "/etc/init.d/eth restart" in router.commands(), proc=proc, what="eth restart")
    service.ms_broker.kill()
    router.wait_for_log("State: 'CONNECT_TO_MS'", proc=proc)
    service.ms_broker.start()
    answer = service.ms.answer(40, timeout=60)
    assert answer.payload == b'{"c":0,"id":40,"p":{"config_hash":"h40"},"t":11}'
    service.ms.wait_for("notify/online", count=2)  # online again after the reconnection
    stop(proc)
    # The sync produced one answer; the resend store may deliver it a second time when the
    # broker took it but its acknowledgement was lost, so the server sees one or two copies.
    copies = service.ms.answers(40)
    assert 1 <= len(copies) <= 2 and {c.payload for c in copies} == {answer.payload}


def states_after(router, line):
    msgs = router.messages("velmo_client")
    return [m for m in msgs[msgs.index(line):] if m.startswith("State: ")]


def test_a_new_metric_is_reported_before_the_sync_and_an_override_syncs(service, router):
    service.prepare(router)
    proc = online(service, router)
    ms = service.ms
    router.clear_logs()
    ms.apply_config(DEVICE, 50, {"reporting": {"MoOperator": {"include": "Always"}}})
    ms.answer(50)
    ms.metrics()
    order = [m.topic for m in ms.messages() if m.topic.endswith(("notify/metrics", "cmd/config"))]
    assert order[:2] == [ME + "notify/metrics", ME + "cmd/config"], "the report comes first"
    assert states_after(router, "MQTT Received: QoS 2, retained 0, topic sr/cmd/" + DEVICE + "/config")[:3] == [
        "State: 'REPORT_METRICS'", "State: 'HANDLE_MANAGEMENT_COMMANDS'", "State: 'SYNC_CONFIG_PROFILE'"]

    router.clear_logs()
    # No new name that a report carries: a metric marked Never brings no early report.
    ms.apply_config(DEVICE, 51, {"reporting": {"MoBand": {"include": "Never"}, "MoOperator": {"include": "OnChange"}}})
    ms.answer(51)
    assert states_after(router, "MQTT Received: QoS 2, retained 0, topic sr/cmd/" + DEVICE + "/config")[0] == \
        "State: 'SYNC_CONFIG_PROFILE'"

    router.clear_logs()
    ms.send(DEVICE, 30, payload={"update_version": "2.0.0"})
    line = "Ignoring a client override request: Invalid URL or Version (url='', version='2.0.0')."
    router.wait_for_log(line, proc=proc)
    router.wait_for_log("State: 'HANDLE_MANAGEMENT_COMMANDS'", proc=proc)
    assert states_after(router, line)[0] == "State: 'SYNC_CONFIG_PROFILE'"
    stop(proc)


def hold_settings_tool(router):
    """The settings-restore tool, once started, waits while the simulation folder holds the file "hold": a sync
    pass stands still in its settings step while commands queue up behind it."""
    router._upper("usr", "lib/velmo-testbed/restore.real", (TOOLS / "restore").read_text())
    router._upper("usr", "sbin/restore", '#!/bin/sh\n: > "$VELMO_SIM/restore-started"\n'
                  'while [ -e "$VELMO_SIM/hold" ]; do sleep 0.1; done\n'
                  'exec /usr/lib/velmo-testbed/restore.real "$@"\n')
    (router.sim / "hold").write_text("")


@mosquitto_only("Aedes 0.51 mixes up the packet ids of two QoS 2 messages in flight to one session: one that the "
                "agent completed with PUBCOMP comes again after the reconnection, a second copy of a command")
@pytest.mark.parametrize("end", ["terminate", "kill"])
def test_commands_received_before_the_agent_ends_are_handled_after_it(service, router, end):
    """The library acknowledges a command when it arrives. Commands waiting behind a sync pass when the agent
    exits, or when the router loses power, are handled by the next run after that pass, in the order they came,
    each answered once."""
    router.write("etc/settings.eth", "ETH_IP=192.168.1.1\n")
    hold_settings_tool(router)
    service.prepare(router)
    proc = online(service, router)
    ms = service.ms
    ms.apply_config(DEVICE, 1, {"settings": {"ETH_IP": {"v": "10.0.0.1"}}})
    router.wait_until(lambda: (router.sim / "restore-started").exists(), proc=proc, what="the settings step")
    ms.send(DEVICE, 8, 2)
    ms.apply_config(DEVICE, 3, {"settings": {"ETH_IP": {"v": "10.0.0.3"}}})
    kept = router.data("received_commands")
    router.wait_until(lambda: kept.is_dir() and len(list(kept.iterdir())) == 2, proc=proc, what="both received")
    if end == "kill":
        proc.kill()
    else:
        proc.terminate()
    (router.sim / "hold").unlink()
    proc.wait(60)

    proc = online(service, router, greetings=2)
    third = ms.answer(3, 11, timeout=60)
    first, snapshot = ms.answer(1, 11), ms.answer(2, 9)
    assert first.json()["c"] == 0 and snapshot.json()["c"] == 0 and third.json()["c"] == 0
    assert first.at < snapshot.at < third.at, "in the order they came"
    taken = json.loads(base64.b64decode(snapshot.json()["p"]["snapshot"]))
    assert taken["settings"]["ETH_IP"] == {"v": "10.0.0.1"}, "taken after the profile before it was applied"
    stop(proc)
    assert [len(ms.answers(i)) for i in (1, 2, 3)] == [1, 1, 1]
    assert router.path("etc/settings.eth").read_text() == "ETH_IP=10.0.0.3\n"
    assert not list(kept.iterdir())


@pytest.mark.parametrize("kills, answer", [(1, (9, 0)), (2, (9, 1))])
def test_a_command_killed_in_its_handling_is_handled_by_the_next_run_once(service, router, kills, answer):
    """SIGKILL after a Snapshot was taken and before it was answered (the status tool hangs on the firmware
    version, whose value no earlier call could leave cached): the next run answers it, and the run that answered
    it does not keep it. Taken by two runs that both ended in its handling, it is refused (a snapshot that could
    not be built), so that one command cannot stop management for good."""
    sys_status = router.sim / "status" / "sys"
    firmware = sys_status.read_bytes()
    sys_status.unlink()
    os.mkfifo(sys_status)  # the tool's cat waits for a writer that never comes
    service.prepare(router)
    for run in range(1, kills + 1):
        router.clear_logs()
        proc = online(service, router, greetings=run)
        if run == 1:
            service.ms.send(DEVICE, 8, 2)
        router.wait_for_log("Received a request to create a configuration profile.", proc=proc)
        proc.kill()
        proc.wait(30)
    assert not service.ms.answers(2)
    sys_status.unlink()
    sys_status.write_bytes(firmware)

    proc = online(service, router, greetings=kills + 1)
    given = service.ms.answer(2, timeout=60).json()
    assert (given["t"], given["c"]) == answer
    kept = router.data("received_commands")
    router.wait_until(lambda: not list(kept.iterdir()), proc=proc, what="the command released")
    proc.kill()  # after the command was released: it is not handled again
    proc.wait(30)
    proc = online(service, router, greetings=kills + 2)
    service.ms.send(DEVICE, 99, 3)
    service.ms.answer(3)
    stop(proc)
    assert len(service.ms.answers(2)) == 1


def test_back_to_back_apply_configs_are_each_answered_in_order(service, router):
    service.prepare(router)
    proc = online(service, router)
    ms = service.ms
    # The first adds a metric, so a report runs before its sync; the second arrives meanwhile.
    ms.apply_config(DEVICE, 1, {"reporting": {"MoOperator": {"include": "Always"}}}, config_hash="h1")
    ms.apply_config(DEVICE, 2, {"settings": {}}, config_hash="h2")
    second = ms.answer(2, 11, timeout=60)
    first = ms.answer(1, 11)
    assert first.payload == b'{"c":0,"id":1,"p":{"config_hash":"h1"},"t":11}' and first.at < second.at
    stop(proc)


def test_no_answer_for_a_request_that_never_came(service, router):
    """A new router has taken no ApplyConfig: the sync pass a ClientOverride starts answers nothing."""
    service.prepare(router)
    proc = online(service, router)
    ms = service.ms
    ms.send(DEVICE, 30, payload={"update_version": "2.0.0"})
    router.wait_for_log("Ignoring a client override request: Invalid URL or Version (url='', version='2.0.0').",
                        proc=proc)
    ms.send(DEVICE, 99, 5)
    ms.answer(5)  # handled after the sync pass
    stop(proc)
    assert not ms.messages("cmd/config")
