"""One router's managed life, as it happens: the agent on a fresh simulated
router bootstraps against the local reference service, greets the management
server, applies a profile (a setting, a user, a file and an app from the
content server), answers, repairs a hand edit, sends a snapshot, answers a
reboot after the restart and stops cleanly. Each step of the timeline names
the message or file that proved it; the demo exits non-zero when a step did
not happen.

Beneath each step stand the agent's own log lines of that step (info and
above, a few). The watchdog is not run. Run through scripts/demo (it builds
the agent first); --keep keeps the router's folder (its files, journal and
log) for a look afterwards. Everything happens in a private network namespace
and in the router's own namespaces.
"""
import argparse
import base64
import json
import shutil
import signal
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from testbed import netns  # noqa: E402

START = time.monotonic()


def say(text):
    print(f"[{time.monotonic() - START:6.1f}s] {text}", flush=True)


# The message types by name, as the agent's messages carry them in "t".
TYPES = {1: "Online", 2: "Metrics", 3: "SyncEvent", 4: "Rebootstrap", 5: "RebootstrapResponse", 6: "Reboot",
         7: "RebootResponse", 8: "Snapshot", 9: "SnapshotResponse", 10: "ApplyConfig", 11: "ApplyConfigResponse",
         12: "BootstrapRequest", 13: "BootstrapResponse", 14: "BootstrapRedirect", 15: "Greetings",
         16: "UnsupportedMessageResponse", 30: "ClientOverride"}


def named(message):
    """The message's type in words, and for an answer what it says."""
    body = message.json()
    text = TYPES.get(body.get("t"), f"type {body.get('t')}")
    if "c" in body:
        if body["c"] == 0:
            text += ", answer: " + ("reached" if body.get("t") == 11 else "done")
        else:
            text += f", answer: failed (code {body['c']}{': ' + body['err_msg'] if 'err_msg' in body else ''})"
    return text


class AgentLog:
    """The agent's log lines not shown yet: a few of each step, info and above."""
    SHOWN = {"info", "notice", "warning", "err", "crit", "alert", "emerg"}

    def __init__(self, router, limit=6):
        self.router, self.limit, self.seen = router, limit, 0

    def show(self):
        entries = self.router.logs("velmo_client")
        new, self.seen = entries[self.seen:], len(entries)
        lines, said = [], set()
        for e in new:  # each line once per step
            if e["severity"] in self.SHOWN and e["msg"] not in said:
                said.add(e["msg"])
                lines.append(e)
        for e in lines[:self.limit]:
            level = "" if e["severity"] == "info" else e["severity"] + ": "
            print(f"           | {level}{e['msg'][:160]}", flush=True)
        if len(lines) > self.limit:
            print(f"           | ... {len(lines) - self.limit} more", flush=True)


def short(payload, limit=150):
    text = payload.decode(errors="replace") if isinstance(payload, bytes) else str(payload)
    return text if len(text) <= limit else text[:limit] + "..."


def online(service, router, greetings):
    proc = router.start(router.agent_argv())
    service.ms.wait_for("greetings", count=greetings, timeout=60)
    router.wait_for_log("State: 'HANDLE_MANAGEMENT_COMMANDS'", proc=proc)
    return proc


def main():
    parser = argparse.ArgumentParser(description="One router's managed life against the local reference service.")
    parser.add_argument("--keep", action="store_true", help="keep the router's folder (made anew in /tmp) afterwards")
    args = parser.parse_args()
    netns.enter_private_network()
    from testbed.content_server import ContentServer
    from testbed.packages import app_files, build_package
    from testbed.pki import Pki
    from testbed.router import Router
    from testbed.service import ReferenceService

    work = Path(tempfile.mkdtemp(prefix="velmo-demo-"))
    pki = Pki(work / "pki")
    service = ReferenceService(work, pki)
    content = ContentServer(pki.server.cert, pki.server.key).start()
    router = Router(work / "router")
    service.prepare(router, level="debug")
    router.write("etc/settings.eth", "ETH_IP=192.168.1.1\nETH_MASK=255.255.255.0\n")
    for name, text in (("passwd", "root:x:0:0:root:/root:/bin/sh\n"), ("shadow", "root:*:19000:0:99999:7:::\n"),
                       ("group", "root:x:0:\n")):
        router.write("etc/" + name, text)
    package = content.add_file("gps_2.1.0.tgz", build_package({"gps": app_files("gps", "2.1.0")}))
    ms, data = service.ms, router.data
    say(f"fresh router at {router.dir}: ETH_IP=192.168.1.1, no key, no certificate, no gps app")
    log = AgentLog(router)

    proc = None
    step = "start"
    try:
        step = "bootstrap and greeting"
        proc = online(service, router, 1)
        _, request, _ = service.bs.requests[0]
        device = ms.wait_for("greetings").device
        say(f"bootstrapped: CSR sent ({len(request['p']['csr'])} bytes), client.crt and management-server.json "
            f"written: {data('management-server.json').read_text()}")
        greeting = ms.wait_for("greetings")
        say(f"{named(greeting)} on {greeting.topic}: {short(greeting.payload)}")
        log.show()

        step = "profile applied"
        profile = {
            "apps": {"gps": {"url": package.url, "version": "2.1.0"}},
            "files": {"motd": {"data": base64.b64encode(b"managed by velmo\n").decode(), "path": "/etc/motd"}},
            "settings": {"ETH_IP": {"v": "10.0.0.1"}},
            "users": {"operator": {"password": "$1$o$operator", "role": 0}},
        }
        say("ApplyConfig id 10: " + json.dumps(profile)[:150] + "...")
        ms.apply_config(device, 10, profile, config_hash="demo-1")
        answer = ms.answer(10, timeout=60)
        say(f"{named(answer)} on {answer.topic}: {short(answer.payload)}")
        if answer.json().get("c") != 0:
            raise AssertionError("the profile was not applied")
        say("router now: " + ", ".join([
            [line for line in router.read("etc/settings.eth").splitlines() if line.startswith("ETH_IP")][0],
            "gps " + router.read("opt/gps/etc/version").split()[0],
            "user " + router.read("etc/passwd").splitlines()[-1].split(":")[0],
            "/etc/motd: " + (router.ovl / "etc/upper/motd").read_text().strip()]))
        log.show()

        step = "hand edit detected and repaired"
        router.write("etc/settings.eth", router.read("etc/settings.eth").replace("ETH_IP=10.0.0.1", "ETH_IP=6.6.6.6"))
        say("hand edit on the router: ETH_IP=6.6.6.6")
        event = ms.sync_event(timeout=60)
        say(f"{named(event)} on {event.topic}: {short(event.payload)}")
        router.wait_until(lambda: "ETH_IP=10.0.0.1\n" in router.read("etc/settings.eth"), timeout=30, proc=proc,
                          what="the repair")
        # The services of the repaired file restart after the restore tool has run.
        router.wait_until(lambda: "/etc/init.d/eth restart" in router.commands(), timeout=30, proc=proc,
                          what="the restart of eth")
        restarts = [c for c in router.commands() if c.startswith("/etc/init.d/")]
        say("repaired: ETH_IP=10.0.0.1 again; services restarted: " + ", ".join(restarts[-2:]))
        if len(ms.answers(10)) != 1:
            raise AssertionError("the repair answered the ApplyConfig again")
        log.show()

        step = "snapshot"
        ms.send(device, 8, 11)
        snap = ms.answer(11)
        current = json.loads(base64.b64decode(snap.json()["p"]["snapshot"]))
        say(f"Snapshot id 11, {named(snap)} on {snap.topic} ({len(snap.payload)} bytes): settings "
            f"ETH_IP={current['settings']['ETH_IP']['v']}, apps {sorted(current.get('apps', {}))}, "
            f"users {sorted(current.get('users', {}))}")
        log.show()

        step = "reboot answered after the restart"
        ms.send(device, 6, 12)
        if proc.wait(30) != -signal.SIGHUP:
            raise AssertionError("the router did not reboot")
        say("Reboot id 12: the agent saved its state and rebooted the router; reboot_request.json: "
            + data("reboot_request.json").read_text())
        log.show()
        proc = online(service, router, 2)
        reboot = ms.answer(12)
        say(f"restarted agent sent {named(reboot)} on {reboot.topic}: {short(reboot.payload)}")
        log.show()

        step = "clean stop"
        proc.terminate()
        if proc.wait(30) != 0:
            raise AssertionError("the agent did not exit with status 0")
        offline = ms.messages("notify/online")[-1]
        say(f"SIGTERM: exit status 0, last message {named(offline)} {short(offline.payload)}; "
            f"sync_request.json: {data('sync_request.json').read_text()}")
        log.show()
        status = 0
    except Exception as e:  # noqa: BLE001 - the demo reports which step failed
        say(f"FAILED at step '{step}': {e}")
        status = 1
    finally:
        if proc is not None:
            proc.kill()
        router.close()
        content.stop()
        service.close()
    print()
    say("done: bootstrap, greeting, profile, answer, repair, snapshot, reboot answer, clean stop"
        if status == 0 else "the demo failed")
    # The folder is the demo's own (made by mkdtemp above); a failed run keeps it to look into.
    if args.keep or status != 0:
        say(f"kept {work} (router: {router.dir}, its log: {router.sim / 'syslog.jsonl'})")
    else:
        shutil.rmtree(work, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
