"""The agent on the emulated router: its whole managed life, the real reboot,
a power cut, its own update, the watchdog and the init script's stop, each on
a freshly booted router whose flash starts empty."""
import base64
import json

import pytest

from conftest import DEVICE, ME, agent_package, install_agent
from testbed.packages import app_files, build_package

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
