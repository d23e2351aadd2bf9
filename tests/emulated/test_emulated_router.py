"""The agent on the emulated router: its whole managed life, the real reboot,
a power cut, its own update, the watchdog and the init script's stop, each on
a freshly booted router whose flash starts empty."""
import base64
import json

from conftest import DEVICE, ME
from testbed.emulated.service import agent_package, install_agent
from testbed.packages import app_files, build_package
from testbed.patience import wait_until

# An app's scripts tell the system log (and so the console) what they were asked.
LOGGING_SCRIPT = "#!/bin/sh\nlogger -t \"app-$(basename \"$(dirname \"$(dirname \"$0\")\")\")\" \"$(basename \"$0\") $*\"\n"


def guest_app(name, version):
    scripts = {f"etc/{s}": (LOGGING_SCRIPT, 0o755) for s in ("init", "install", "uninstall")}
    return build_package({name: app_files(name, version, settings=f"MOD_{name.upper()}_ENABLED=1\n", extra=scripts)})


def settings_line(vm, key, path):
    return vm.check(f"grep '^{key}=' {path} || true").strip()


def test_whole_life_on_the_emulated_router(vm, service, tmp_path):
    ms = service.ms
    install_agent(vm, service, tmp_path)
    # Started by its init script, beside the watchdog.
    status = vm.check("/opt/velmo_client/etc/init status")
    assert "velmo_client: running" in status and "velmo_watchdog: running" in status

    package = service.content.add_file("gps_2.1.0.tgz", guest_app("gps", "2.1.0"))
    profile = {
        "apps": {"gps": {"url": package.url, "version": "2.1.0"}},
        "files": {"motd": {"data": base64.b64encode(b"managed by velmo\n").decode(), "path": "/etc/motd"}},
        "settings": {"ETH_IP": {"v": "10.0.0.1"}},
        "users": {"operator": {"password": "$1$o$operator", "role": 0}},
    }
    ms.apply_config(DEVICE, 10, profile, config_hash="cafe01")
    answer = ms.answer(10, timeout=240)
    assert (answer.topic, answer.payload) == (ME + "cmd/config", b'{"c":0,"id":10,"p":{"config_hash":"cafe01"},"t":11}')
    # The app came over HTTPS through the guest's curl, and its scripts ran.
    assert service.content.file_requests(package)
    assert vm.read("/opt/gps/etc/version").startswith("2.1.0")
    vm.wait_console(r"app-gps: init start")
    assert settings_line(vm, "ETH_IP", "/etc/settings.eth") == "ETH_IP=10.0.0.1"
    assert vm.read("/etc/motd") == "managed by velmo\n"
    # BusyBox's adduser made the account: a plain user's uid and gid are 1000 or more.
    name, _, uid, gid = vm.check("grep '^operator:' /etc/passwd").split(":")[:4]
    assert name == "operator" and int(uid) >= 1000 and int(gid) >= 1000
    assert vm.check("grep '^operator:' /etc/shadow").startswith("operator:$1$o$operator:")

    ms.send(DEVICE, 8, 11)
    current = json.loads(base64.b64decode(ms.answer(11, timeout=120).json()["p"]["snapshot"]))
    assert current["settings"]["ETH_IP"] == {"v": "10.0.0.1"}
    assert current["apps"]["gps"]["version"].startswith("2.1.0")
    assert current["users"]["operator"]["role"] == 0

    # A hand edit on the router is reported and repaired.
    vm.check("sed -i 's/^ETH_IP=.*/ETH_IP=6.6.6.6/' /etc/settings.eth")
    event = ms.sync_event(timeout=180)
    assert event.json()["p"]["changes"] == [{"from": "10.0.0.1", "name": "ETH_IP", "to": "6.6.6.6", "type": 0}]
    vm.wait_console(r"service: eth restart", count=2)
    assert settings_line(vm, "ETH_IP", "/etc/settings.eth") == "ETH_IP=10.0.0.1"
    assert len(ms.answers(10)) == 1


def test_reboot_is_real_and_answered_after_the_new_boot(vm, service, tmp_path):
    ms = service.ms
    install_agent(vm, service, tmp_path)
    ms.apply_config(DEVICE, 20, {"settings": {"ETH_IP": {"v": "10.0.0.2"}},
                                 "users": {"operator": {"password": "$1$o$operator", "role": 0}}},
                    config_hash="cafe02")
    assert ms.answer(20, timeout=240).json()["c"] == 0

    ms.send(DEVICE, 6, 21)
    vm.wait_for_boot(2)
    # The new boot takes seconds to answer anything: an answer here came from before the reboot.
    assert not ms.answers(21)
    assert vm.console().count("reboot: Restarting system") == 1
    # The agent of the new boot, started by its init script, answers once.
    ms.wait_for("greetings", count=2, timeout=240)
    assert ms.answer(21, timeout=120).payload == b'{"c":0,"id":21,"t":7}'
    # What the flash keeps: the credentials (no second bootstrap), the
    # settings and the account, the agent's records.
    assert len(service.bs.requests) == 1
    assert settings_line(vm, "ETH_IP", "/etc/settings.eth") == "ETH_IP=10.0.0.2"
    assert vm.check("grep -c '^operator:' /etc/passwd /etc/shadow").split() == ["/etc/passwd:1", "/etc/shadow:1"]
    wait_until(lambda: vm.read("/var/data/velmo_client/reboot_request.json") ==
               '{"request_id":21,"response_sent":true}', 60, "the reboot request stored as answered")
    assert len(ms.answers(20)) == 1 and len(ms.answers(21)) == 1


CALLER_LOGGING_INIT = """#!/bin/sh
p=$PPID
while [ "$(cat /proc/$p/comm)" = sh ]; do p=$(awk '$1 == "PPid:" { print $2 }' /proc/$p/status); done
logger -t velmo-init "$(cat /proc/$p/comm) $*"
exec /opt/velmo_client/etc/init.real "$@"
"""


def test_watchdog_brings_a_killed_agent_back_through_the_init_script(vm, service, tmp_path):
    ms = service.ms
    install_agent(vm, service, tmp_path)
    # The init script, wrapped so that the system log tells which program ran it (through any shell) with what.
    vm.check("mv /opt/velmo_client/etc/init /opt/velmo_client/etc/init.real")
    vm.put("/opt/velmo_client/etc/init", CALLER_LOGGING_INIT.encode())
    vm.check("chmod 755 /opt/velmo_client/etc/init")
    old = vm.check("cat /var/data/velmo_client/velmo_client.pid").strip()
    vm.check("kill -9 " + old)
    # The watchdog looks every 120 seconds.
    vm.wait_console(r"velmo_watchdog\[\d+\]: velmo_client not running", timeout=300)
    vm.wait_console(r"velmo-init: velmo_watchdog restart")
    ms.wait_for("greetings", count=2, timeout=240)
    new = vm.check("cat /var/data/velmo_client/velmo_client.pid").strip()
    assert new != old
    status = vm.check("/opt/velmo_client/etc/init status")
    assert f"velmo_client: running (pid {new})" in status and "velmo_watchdog: running" in status
    assert len(service.bs.requests) == 1


def test_init_stop_says_offline_and_ends_both_programs(vm, service, tmp_path):
    ms = service.ms
    install_agent(vm, service, tmp_path)
    vm.check("/opt/velmo_client/etc/init stop")
    offline = ms.wait_for("notify/online", count=2)
    assert (offline.topic, offline.payload) == (ME + "notify/online", b'{"p":{"online":false},"t":1}')
    # A clean end: the agent removed its pid file on its way out.
    assert vm.check("ls /var/data/velmo_client").split().count("velmo_client.pid") == 0
    code, out = vm.run("/opt/velmo_client/etc/init status")
    assert code == 3 and "velmo_client: not running" in out and "velmo_watchdog: not running" in out
    assert vm.check("pidof velmo_client velmo_watchdog || true").strip() == ""


def state_files_check(vm):
    """Every state file of the agent parses, none was set aside as damaged,
    no temporary file is left, and every account file line has its fields."""
    out = vm.check("""
        cd /var/data/velmo_client
        for f in *.json config_profile.conf; do [ -f "$f" ] && echo "$f $(cat "$f")"; done
        echo "leftovers: $(ls -a | grep -e '_err$' -e '\\.tmp' -e '\\.new$' | tr '\\n' ' ')"
        awk -F: 'NF != 7 { print "bad passwd line: " $0 }' /etc/passwd
        awk -F: 'NF != 9 { print "bad shadow line: " $0 }' /etc/shadow
        awk -F: 'NF != 4 { print "bad group line: " $0 }' /etc/group
    """)
    files = {}
    for line in out.splitlines():
        assert not line.startswith("bad "), line
        if line.startswith("leftovers:"):
            assert line.strip() == "leftovers:", line
        else:
            name, text = line.split(" ", 1)
            files[name] = json.loads(text)
    return files


def test_power_cut_in_the_middle_of_a_sync_pass(vm, service, tmp_path):
    ms = service.ms
    install_agent(vm, service, tmp_path)
    # The app's install script holds the pass until the power goes (only in
    # this boot: /tmp is lost with the power). Nothing here syncs the flash:
    # what the agent did not make durable itself is lost.
    hold = "#!/bin/sh\nlogger -t app-slow install\n[ -e /tmp/hold ] && sleep 600\n"
    files = app_files("slow", "1.0.0", extra={"etc/install": (hold, 0o755),
                                              "etc/init": (LOGGING_SCRIPT, 0o755)})
    package = service.content.add_file("slow_1.0.0.tgz", build_package({"slow": files}))
    profile = {
        "apps": {"slow": {"url": package.url, "version": "1.0.0"}},
        "files": {"motd": {"data": base64.b64encode(b"after the cut\n").decode(), "path": "/etc/motd"}},
        "settings": {"ETH_IP": {"v": "10.0.0.3"}},
        "users": {"operator": {"password": "$1$o$operator", "role": 0}},
    }
    vm.check("touch /tmp/hold")
    ms.apply_config(DEVICE, 30, profile, config_hash="cafe03")
    vm.wait_console(r"app-slow: install")
    vm.power_cut()
    assert not ms.answers(30)

    vm.boot()
    ms.wait_for("greetings", count=2, timeout=240)
    answer = ms.answer(30, timeout=240)
    assert answer.payload == b'{"c":0,"id":30,"p":{"config_hash":"cafe03"},"t":11}'
    vm.wait_console(r"Informing the server about reaching the desired state")
    assert settings_line(vm, "ETH_IP", "/etc/settings.eth") == "ETH_IP=10.0.0.3"
    assert vm.read("/etc/motd") == "after the cut\n"
    assert vm.check("grep '^operator:' /etc/shadow").startswith("operator:$1$o$operator:")
    assert vm.read("/opt/slow/etc/version").startswith("1.0.0")
    records = state_files_check(vm)
    assert records["sync_request.json"]["request_id"] == 30
    assert len(service.bs.requests) == 1 and len(ms.answers(30)) == 1


def test_the_agent_updates_itself_through_its_reinstall_script(vm, service, tmp_path):
    ms = service.ms
    install_agent(vm, service, tmp_path)
    # The new package's settings differ: the installed ones are kept.
    new = service.content.add_file("velmo_client_1.1.0.tgz",
                                   agent_package(tmp_path / "package-1.1.0", "1.1.0", service, LOGLEVEL="info"))
    ms.apply_config(DEVICE, 40, {"apps": {"velmo_client": {"url": new.url, "version": "1.1.0"}}},
                    config_hash="cafe04")
    answer = ms.answer(40, timeout=300)
    assert answer.payload == b'{"c":0,"id":40,"p":{"config_hash":"cafe04"},"t":11}'
    greetings = ms.wait_for("greetings", count=2, timeout=240)
    assert greetings.json()["p"]["version"] == "1.1.0"
    assert vm.read("/opt/velmo_client/etc/version") == "1.1.0"
    assert settings_line(vm, "MOD_VELMO_CLIENT_LOGLEVEL", "/opt/velmo_client/etc/settings") == \
        "MOD_VELMO_CLIENT_LOGLEVEL=debug"
    status = vm.check("/opt/velmo_client/etc/init status")
    assert "velmo_client: running" in status and "velmo_watchdog: running" in status
    # Both programs run from the new files: the processes of the old ones, whose files the update replaced,
    # have ended.
    programs = vm.check("for p in $(pidof velmo_client velmo_watchdog); do readlink /proc/$p/exe; done")
    assert sorted(set(programs.split("\n")) - {""}) == ["/opt/velmo_client/bin/velmo_client",
                                                      "/opt/velmo_client/bin/velmo_watchdog"], programs
    assert vm.check("ls /tmp/module 2>&1 || true").strip().endswith("No such file or directory")
    state_files_check(vm)
    assert len(service.bs.requests) == 1 and len(ms.answers(40)) == 1
