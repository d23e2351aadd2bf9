"""The agent's own router-app package, the way a router uses it: the router's
shell and tools are BusyBox's, the package goes in through the agent's
router-app installer, its init script starts and stops agent and watchdog,
and the agent updates itself through the package's reinstall script."""
import json
import os
import signal
import shutil
import stat
import struct
import subprocess
import tarfile
from pathlib import Path

import pytest

from fixtures_parties import AS_NOBODY
from fixtures_service import DEVICE
from testbed.content_server import ContentServer
from testbed.packages import build_package
from testbed.router import REPO, build_dir, program

PACKAGING = REPO / "packaging"
SCRIPTS = [PACKAGING / "make-package"] + [PACKAGING / "etc" / n for n in ("init", "install", "reinstall", "uninstall")]
APP = "opt/velmo_client/"


@pytest.mark.parametrize("check", [["sh", "-n"], ["busybox", "sh", "-n"], ["shellcheck", "-s", "sh"]],
                         ids=["sh", "busybox", "shellcheck"])
def test_the_package_scripts_are_plain_posix_sh(check):
    for script in SCRIPTS:
        done = subprocess.run(check + [str(script)], capture_output=True, text=True)
        assert done.returncode == 0, f"{script.name}:\n{done.stdout}{done.stderr}"


def make_package(directory, version, service, interval=5):
    """velmo_client_<version>.tgz of the built programs, with settings that
    point the agent at the test service's bootstrap server and report every
    `interval` minutes."""
    directory.mkdir(parents=True, exist_ok=True)
    broker = service.bs_broker
    settings = directory / "settings"
    settings.write_text(
        "MOD_VELMO_CLIENT_ENABLED=1\nMOD_VELMO_CLIENT_SKIP_BOOTSTRAP=0\n"
        f"MOD_VELMO_CLIENT_BOOTSTRAPSERVER={broker.host}\nMOD_VELMO_CLIENT_BOOTSTRAPPORT={broker.port}\n"
        "MOD_VELMO_CLIENT_LOGLEVEL=debug\nMOD_VELMO_CLIENT_KEEPALIVE_INTERVAL=60\n"
        f"MOD_VELMO_CLIENT_MONITORING_ENABLED=1\nMOD_VELMO_CLIENT_MONITORING_INTERVAL={interval}\n")
    done = subprocess.run([str(PACKAGING / "make-package"), "--host-build", str(build_dir()), version,
                           str(service.pki.ca.cert), str(directory), str(settings)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    package = Path(done.stdout.strip())
    assert package == directory / f"velmo_client_{version}.tgz"
    return package


def elf32_arm(path, symbols):
    """A 32-bit ARM ELF file with a section table: with a symbol table unless stripped."""
    names = b"\0.shstrtab\0.symtab\0"
    sections = [(0, 0, 0, 0, 0, 0), (1, 3, 52, len(names), 0, 0)]  # name, type, offset, size, link, entsize
    if symbols:
        sections.append((11, 2, 52 + len(names), 16, 1, 16))
    body = names + (b"\0" * 16 if symbols else b"")
    shoff = 52 + len(body)
    header = b"\x7fELF\x01\x01\x01" + b"\0" * 9 + struct.pack(
        "<HHIIIIIHHHHHH", 2, 40, 1, 0, 0, shoff, 0x05000400, 52, 32, 0, 40, len(sections), 1)
    table = b"".join(struct.pack("<10I", n, t, 0, 0, o, z, link, 0, 1, e) for n, t, o, z, link, e in sections)
    path.write_bytes(header + body + table)
    path.chmod(0o755)


def test_make_package_refuses_what_does_not_belong_on_a_router(pki, tmp_path):
    """A key or a server certificate as the CA file, a host or unstripped build: refused with a reason."""
    builds = {}
    for name, make in {"host": lambda p: shutil.copy(program(p.name), p),
                       "unstripped": lambda p: elf32_arm(p, True), "arm": lambda p: elf32_arm(p, False)}.items():
        (tmp_path / name / "bin").mkdir(parents=True)
        for prog in ("velmo_client", "velmo_watchdog"):
            make(tmp_path / name / "bin" / prog)
        builds[name] = tmp_path / name
    cases = [
        ("arm", pki.server.key, "holds a private key: give the CA's certificate, never a key"),
        ("arm", pki.server.cert, "is not a CA certificate (subject=O = Velmo Test, CN = server)"),
        ("arm", tmp_path / "missing.crt", f"CA file '{tmp_path}/missing.crt' not found"),
        ("host", pki.ca.cert, f"'{builds['host']}/bin/velmo_client' is not a 32-bit ARM program "
                              "(Advanced Micro Devices X86-64): use scripts/cross-build, or --host-build"),
        ("unstripped", pki.ca.cert, f"'{builds['unstripped']}/bin/velmo_client' is not stripped"),
    ]
    for build, ca, said in cases:
        done = subprocess.run([str(PACKAGING / "make-package"), str(builds[build]), "1.0.0", str(ca), str(tmp_path)],
                              capture_output=True, text=True)
        assert done.returncode == 1 and said in done.stderr, (build, ca, done.stderr)
        assert not (tmp_path / "velmo_client_1.0.0.tgz").exists()
    # A stripped ARM build with the CA's certificate is packaged.
    done = subprocess.run([str(PACKAGING / "make-package"), str(builds["arm"]), "1.0.0", str(pki.ca.cert),
                           str(tmp_path)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout == f"{tmp_path}/velmo_client_1.0.0.tgz\n"


def install(router, package, faketime=None):
    """Leaves the package where a download puts it and installs it with the
    agent's router-app installer, in a router whose namespace then stays up
    (sped up by libfaketime when given, with every program started in it)."""
    router.use_busybox()
    shutil.copy(package, router.path("tmp/" + package.name))
    script = '"$0" -d "$1" install_downloaded_app velmo_client "https://127.0.0.1:1/file/1/$2" && exec sleep 3600'
    return router.start(["/bin/sh", "-c", script, program("deploy_probe"), router.root, package.name],
                        faketime=faketime)


def programs(proc, name):
    """What each running process of this name executes (' (deleted)' when
    its file has been replaced since it started)."""
    return [os.readlink(f"/proc/{pid}/exe") for pid in proc.processes(name)]


def pid_inside(pid):
    """The PID that a host process has in the router's namespace (its log lines carry it)."""
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("NSpid:"):
            return int(line.split()[-1])
    raise AssertionError(f"no NSpid for {pid}")


def online(service, proc, router, count=1):
    """Waits for the count-th greeting and for that agent's command loop."""
    greeting = service.ms.wait_for("greetings", count=count, timeout=60)
    agent = pid_inside(proc.processes("velmo_client")[0])
    router.wait_for_log(lambda e: e["msg"] == "State: 'HANDLE_MANAGEMENT_COMMANDS'" and e["pid"] == agent, proc=proc)
    return greeting.json()["p"]


def offline_messages(service):
    return [m for m in service.ms.messages("notify/online") if m.json()["p"] == {"online": False}]


def test_the_package_installs_starts_and_stops_like_a_router_app(service, router, tmp_path):
    package = make_package(tmp_path, "1.0.0", service)
    with tarfile.open(package) as tar:
        members = {m.name: m for m in tar.getmembers()}
        version = tar.extractfile("velmo_client/etc/version").read()
    assert {name.split("/")[0] for name in members} == {"velmo_client"}
    for name in ("bin/velmo_client", "bin/velmo_watchdog", "etc/init", "etc/install", "etc/uninstall",
                 "etc/reinstall"):
        member = members["velmo_client/" + name]
        assert (member.uid, member.gid, member.mode & 0o755) == (0, 0, 0o755), name
    assert version == b"1.0.0"

    proc = install(router, package)
    assert online(service, proc, router) == {"config_hash": "", "version": "1.0.0"}
    # The scripts ran in BusyBox's shell.
    assert proc.run_inside(["/bin/sh", "-c", "readlink /proc/$$/exe; true"])[1].strip() == shutil.which("busybox")
    # Agent and watchdog run from the installed files; the data directory that
    # holds the private key is the owner's only.
    assert programs(proc, "velmo_client") == [str(router.path(APP + "bin/velmo_client"))]
    assert programs(proc, "velmo_watchdog") == [str(router.path(APP + "bin/velmo_watchdog"))]
    assert stat.S_IMODE(router.data("").stat().st_mode) == 0o700
    assert router.path("var/www/velmo_client").resolve() == router.path(APP + "www")
    assert not router.data("sync_request.json").exists()

    status, _, err = proc.run_inside([router.path(APP + "etc/init"), "stop"])
    assert status == 0, err
    assert (proc.processes("velmo_client"), proc.processes("velmo_watchdog")) == ([], [])
    # The agent ended through its exit: state saved, offline announced.
    assert len(offline_messages(service)) == 1
    assert router.data("sync_request.json").exists()
    assert not router.messages("velmo_client", severity="err")

    # Two starts at once run one agent and one watchdog again, and restart
    # replaces them.
    status, _, err = proc.run_inside(["/bin/sh", "-c", '"$0" start & "$0" start & wait',
                                      router.path(APP + "etc/init")])
    assert status == 0, err
    online(service, proc, router, count=2)
    assert (len(proc.processes("velmo_client")), len(proc.processes("velmo_watchdog"))) == (1, 1)
    assert not router.exists(APP + ".start.lock")
    first = proc.processes("velmo_client") + proc.processes("velmo_watchdog")
    status, _, err = proc.run_inside([router.path(APP + "etc/init"), "restart"])
    assert status == 0, err
    online(service, proc, router, count=3)
    router.wait_until(lambda: len(proc.processes("velmo_watchdog")) == 1, proc=proc, what="the watchdog restarted")
    again = proc.processes("velmo_client") + proc.processes("velmo_watchdog")
    assert len(again) == 2 and not set(first) & set(again)
    assert len(offline_messages(service)) == 2


def lock_owner(lock):
    """The process id that names the owner of the start lock (None while there is none)."""
    named = [f for f in lock.glob("*") if not f.name.endswith(".new")] if lock.is_dir() else []
    text = named[0].read_text() if named else ""
    return int(text.split()[0]) if text.strip() else None


def enable(router, on):
    settings = router.path(APP + "etc/settings")
    settings.write_text(settings.read_text().replace(f"ENABLED={int(not on)}\n", f"ENABLED={int(on)}\n"))


def start_holding_the_lock(proc, router, init, lock):
    """A start that holds the lock for minutes: slowed down a hundred times, and waiting for a watchdog that
    ends at once (the agent disabled). Its process id inside the router once it has named itself in the lock."""
    enable(router, False)
    status, _, err = proc.run_inside(["/bin/sh", "-c", 'faketime -f "+0 x0.01" "$0" start </dev/null >/dev/null 2>&1 &',
                                      init])
    assert status == 0, err
    router.wait_until(lambda: lock_owner(lock) is not None, proc=proc, what="the start's lock")
    return lock_owner(lock)


def cut_power(proc, router, pid):
    """What a power cut leaves of a start: its lock. The start and the agent it launched end at once."""
    status, _, err = proc.run_inside(["/bin/sh", "-c", 'kill -KILL "$0" $(pidof velmo_client)', pid])
    assert status == 0, err
    router.wait_until(lambda: proc.run_inside(["test", "-e", f"/proc/{pid}"])[0] != 0 and
                      not proc.processes("velmo_client"), proc=proc, what="the start ended")
    enable(router, True)


def run_as_pid(proc, pid, argv):
    """Runs argv in the background inside the router as process `pid`: the id that the kernel hands out next."""
    status, out, err = proc.run_inside(["/bin/sh", "-c", 'echo $(($0 - 1)) >/proc/sys/kernel/ns_last_pid && '
                                        '{ "$@" </dev/null >/dev/null 2>&1 & echo $!; }', pid, *argv])
    assert (status, out.strip()) == (0, str(pid)), err


def test_a_start_waits_for_the_start_that_holds_the_lock_and_for_no_other_process(service, router, tmp_path):
    """Starts take turns through a lock that names its owner. A start waits as long as the owner runs, however
    long (a start on a busy router waits out the agent's and the watchdog's appearance). A power cut in a start
    leaves its lock on the flash, and after the reboot the owner's process id may be another process's: one of
    nobody that runs on, or the next start's own (a boot starts the same programs in the same order). Neither
    keeps the agent from starting."""
    proc = install(router, make_package(tmp_path, "1.0.0", service))
    online(service, proc, router)
    init, lock = router.path(APP + "etc/init"), router.path(APP + ".start.lock")

    def agent_started():
        greetings = len(service.ms.messages("greetings"))
        return lambda: len(service.ms.messages("greetings")) > greetings and len(proc.processes("velmo_client")) == 1

    status, _, err = proc.run_inside([init, "stop"])
    assert status == 0, err
    owner = start_holding_the_lock(proc, router, init, lock)
    # Sped up a hundred times, the start's waits that are not for the owner have long passed when it is ended.
    status, _, err = proc.run_inside(["timeout", "10", "faketime", "-f", "+0 x100", init, "start"], timeout=120)
    assert (status, lock_owner(lock)) == (124, owner), err

    cut_power(proc, router, owner)
    run_as_pid(proc, owner, AS_NOBODY + ["sleep", "100000"])
    started = agent_started()
    status, _, err = proc.run_inside(["timeout", "60", init, "start"], timeout=120)
    assert status == 0, err
    router.wait_until(started, proc=proc, what="the agent", timeout=60)
    assert not lock.exists()

    status, _, err = proc.run_inside([init, "stop"])
    assert status == 0, err
    owner = start_holding_the_lock(proc, router, init, lock)
    cut_power(proc, router, owner)
    started = agent_started()
    run_as_pid(proc, owner, [init, "start"])
    router.wait_until(started, proc=proc, what="the agent", timeout=60)
    router.wait_until(lambda: not lock.exists(), proc=proc, what="the start's end")
    assert (len(proc.processes("velmo_client")), len(proc.processes("velmo_watchdog"))) == (1, 1)


def test_the_agent_updates_itself_through_its_package_and_refuses_a_downgrade(service, router, tmp_path):
    ms = service.ms
    content = ContentServer(service.pki.server.cert, service.pki.server.key).start()
    try:
        # The new version: the same programs, another version in the package.
        new = make_package(tmp_path / "new", "1.1.0", service)
        served = content.add_file(new.name, new.read_bytes())
        proc = install(router, make_package(tmp_path / "old", "1.0.0", service))
        online(service, proc, router)
        # A local setting that the update must keep.
        settings = router.read(APP + "etc/settings") + "MOD_VELMO_CLIENT_SSL_DISABLED=0\n"
        router.write(APP + "etc/settings", settings)

        def profile(version, url):
            return {"apps": {"velmo_client": {"url": url, "version": version}},
                    "system": {"ub": {"apps": 0, "users": 0}}}

        ms.apply_config(DEVICE, 30, profile("3.0.4", served.url.replace("1.1.0", "3.0.4")), config_hash="down")
        refused = ms.answer(30, timeout=60).json()
        assert (refused["c"], refused["err_msg"]) == (1, "velmo_client: Skipping application downgrade (forbidden).")
        assert router.messages("velmo_client", severity="warning")[-1] == (
            "Failure when syncing app 'velmo_client': Version '3.0.4' is deprecated. "
            "Continuing with current version '1.0.0'.")
        assert content.file_requests(served) == []
        old_agent = proc.processes("velmo_client")

        ms.apply_config(DEVICE, 31, profile("1.1.0", served.url), config_hash="up")
        # The new version greets and answers the request that caused the update, once.
        assert online(service, proc, router, count=2) == {"config_hash": "up", "version": "1.1.0"}
        assert ms.answer(31, timeout=60).payload == b'{"c":0,"id":31,"p":{"config_hash":"up"},"t":11}'
        assert proc.processes("velmo_client") != old_agent
        assert len(ms.answers(31)) == 1 and len(offline_messages(service)) == 1
        messages = router.messages("velmo_client")
        for line in ("Updating client...", "Updating 'velmo_client' version '1.1.0'.",
                     "Starting velmo_client version '1.1.0'."):
            assert line in messages
        assert not router.messages("velmo_client", severity="err")

        # Both programs run from the new files; the settings are the router's own.
        router.wait_until(lambda: programs(proc, "velmo_watchdog") == [str(router.path(APP + "bin/velmo_watchdog"))],
                          proc=proc, what="the watchdog restarted from the new files")
        assert programs(proc, "velmo_client") == [str(router.path(APP + "bin/velmo_client"))]
        # Nothing of the old agent lives on in them: the watchdog holds only
        # its standard streams and its log socket.
        watchdog = proc.processes("velmo_watchdog")[0]
        assert sorted(map(int, os.listdir(f"/proc/{watchdog}/fd"))) == [0, 1, 2, 3]
        assert router.read(APP + "etc/version") == "1.1.0"
        assert router.read(APP + "etc/settings") == settings
        assert not [p.name for p in router.path(APP).rglob("*.new")]
        assert not router.exists("tmp/module") and not router.exists("tmp/" + new.name)

        # A setting of the agent's own service: the agent restarts itself
        # through the package's init script and answers after the restart.
        ms.apply_config(DEVICE, 32, {"settings": {"MOD_VELMO_CLIENT_MONITORING_INTERVAL": {"v": "6"}},
                                     "system": {"ub": {"apps": 0, "users": 0}}}, config_hash="own")
        assert online(service, proc, router, count=3) == {"config_hash": "own", "version": "1.1.0"}
        assert ms.answer(32, timeout=60).payload == b'{"c":0,"id":32,"p":{"config_hash":"own"},"t":11}'
        assert "Restarting client..." in router.messages("velmo_client")
        assert "MOD_VELMO_CLIENT_MONITORING_INTERVAL=6\n" in router.read(APP + "etc/settings")
        assert len(offline_messages(service)) == 2 and len(proc.processes("velmo_client")) == 1
    finally:
        content.stop()


# libfaketime: the one-minute report period passes in six seconds, the
# watchdog's two-minute pass in twelve.
FAST = "+0 x10"


def own_update(version, url, settings=None):
    profile = {"apps": {"velmo_client": {"url": url, "version": version}}, "system": {"ub": {"apps": 0, "users": 0}}}
    if settings:
        profile["settings"] = {key: {"v": value} for key, value in settings.items()}
    return profile


def window(proc, router):
    """Waits for three report times more (the profile asks for no metrics):
    two report periods of the agent that runs now, longer than a pass of the
    watchdog."""
    line = "Skipping metrics report. There are no metrics requested."
    seen = router.messages("velmo_client").count(line)
    router.wait_until(lambda: router.messages("velmo_client").count(line) >= seen + 3, timeout=120, proc=proc,
                      what="three report times")
    assert proc.processes("velmo_client"), "the agent runs"


def not_an_update(tmp_path, service):
    """The package of a version whose version file names another one."""
    return "velmo_client_1.1.0.tgz", make_package(tmp_path / "other", "1.0.9", service).read_bytes()


def the_installed_version(tmp_path, service):
    return "velmo_client_1.0.0.tgz", make_package(tmp_path / "same", "1.0.0", service).read_bytes()


def not_an_archive(tmp_path, service):
    return "velmo_client_1.1.0.tgz", b"\x1f\x8b\x08\x00 the first bytes of gzip, and no more"


def without_the_program(tmp_path, service):
    """An app directory without bin/velmo_client: the reinstall script refuses it."""
    files = {"etc/name": ("velmo_client\n", 0o644), "etc/version": ("1.1.0", 0o644)}
    return "velmo_client_1.1.0.tgz", build_package({"velmo_client": files})


@pytest.mark.parametrize("package, runs", [
    (not_an_update, "1.0.9"),
    (the_installed_version, "1.0.0"),
    (not_an_archive, "1.0.0"),
    (without_the_program, "1.0.0"),
], ids=["version-file-of-another-version", "url-of-the-installed-version", "not-an-archive", "reinstall-fails"])
def test_an_own_update_that_does_not_take_is_tried_once_and_answered(service, router, tmp_path, package, runs):
    ms = service.ms
    content = ContentServer(service.pki.server.cert, service.pki.server.key).start()
    try:
        served = content.add_file(*package(tmp_path, service))
        proc = install(router, make_package(tmp_path / "old", "1.0.0", service, interval=1), faketime=FAST)
        online(service, proc, router)
        profile = own_update("1.1.0", served.url)

        ms.apply_config(DEVICE, 40, profile, config_hash="up")
        # The agent tried the update once, started again at once (not by the
        # watchdog's next pass) and answers the request as failed.
        online(service, proc, router, count=2)
        answer = ms.answer(40, timeout=60).json()
        assert (answer["c"], answer["err_msg"]) == (
            1, f"velmo_client: Update to version '1.1.0' did not take: version '{runs}' runs.")
        agent = proc.processes("velmo_client")
        window(proc, router)
        assert len(content.file_requests(served)) == 1, "the package is fetched once"
        assert len(ms.answers(40)) == 1 and len(ms.messages("greetings")) == 2
        assert proc.processes("velmo_client") == agent
        assert "velmo_client not running." not in router.messages("velmo_watchdog")
        assert router.read(APP + "etc/version") == runs

        # A new request tries the update once more.
        ms.apply_config(DEVICE, 41, profile, config_hash="again")
        assert ms.answer(41, timeout=60).json()["c"] == 1
        assert len(content.file_requests(served)) == 2
        assert len(ms.answers(40)) == 1 and len(ms.answers(41)) == 1
    finally:
        content.stop()


def test_an_update_with_a_restart_of_its_own_restarts_the_agent_once(service, router, tmp_path):
    ms = service.ms
    content = ContentServer(service.pki.server.cert, service.pki.server.key).start()
    try:
        new = make_package(tmp_path / "new", "1.1.0", service)
        served = content.add_file(new.name, new.read_bytes())
        proc = install(router, make_package(tmp_path / "old", "1.0.0", service, interval=1), faketime=FAST)
        online(service, proc, router)

        # The update and a setting of the agent's own service, in one request.
        ms.apply_config(DEVICE, 50, own_update("1.1.0", served.url, {"MOD_VELMO_CLIENT_KEEPALIVE_INTERVAL": "50"}),
                        config_hash="both")
        assert online(service, proc, router, count=2) == {"config_hash": "both", "version": "1.1.0"}
        assert ms.answer(50, timeout=60).json()["c"] == 0
        agent = proc.processes("velmo_client")
        window(proc, router)
        # One restart: the old agent ended once and the new one goes on.
        assert proc.processes("velmo_client") == agent
        assert len(ms.messages("greetings")) == 2 and len(offline_messages(service)) == 1
        starts = [m for m in router.messages("velmo_client") if m.startswith("Starting velmo_client version")]
        assert starts == ["Starting velmo_client version '1.0.0'.", "Starting velmo_client version '1.1.0'."]
        assert len(content.file_requests(served)) == 1
    finally:
        content.stop()


def test_a_stop_never_starts_an_own_update_and_the_next_start_does(service, router, tmp_path):
    ms = service.ms
    content = ContentServer(service.pki.server.cert, service.pki.server.key).start()
    try:
        new = make_package(tmp_path / "new", "1.1.0", service)
        served = content.add_file(new.name, new.read_bytes())
        # The pass restarts eth after it fetched the package; that restart
        # waits for sim/go, and the router shuts down meanwhile. A first
        # request stores the digest of eth's settings, so the second one
        # finds them changed.
        go = router.sim / "go"
        go.touch()
        router.write("etc/settings.eth", "ETH_IP=192.168.1.1\n")
        router.init_script("eth", 'while [ ! -e "$VELMO_SIM/go" ]; do sleep 0.05; done')
        proc = install(router, make_package(tmp_path / "old", "1.0.0", service))
        online(service, proc, router)
        ms.apply_config(DEVICE, 59, {"settings": {"ETH_IP": {"v": "10.0.0.1"}}})
        assert ms.answer(59, timeout=60).json()["c"] == 0
        go.unlink()
        router.clear_journal()
        ms.apply_config(DEVICE, 60, own_update("1.1.0", served.url, {"ETH_IP": "10.0.0.2"}), config_hash="stop")
        router.wait_until(lambda: "/etc/init.d/eth restart" in router.commands(), proc=proc, what="the eth restart")
        os.kill(proc.processes("velmo_client")[0], signal.SIGTERM)
        go.touch()
        router.wait_until(lambda: not proc.processes("velmo_client"), proc=proc, what="the agent's end")

        messages = router.messages("velmo_client")
        assert "Updating client..." not in messages and router.read(APP + "etc/version") == "1.0.0"
        assert "Stopping: the update or restart of the client is left for the next start." in messages
        # The request stays pending, unanswered, and the update untried.
        assert json.loads(router.data("sync_request.json").read_text()) == {
            "config_hash": "stop", "request_id": 60, "response_sent": False, "status": 1}
        assert ms.answers(60) == [] and not router.data("own_update.json").exists()

        # The next start fetches the package again, updates and answers.
        status, _, err = proc.run_inside([router.path(APP + "etc/init"), "start"])
        assert status == 0, err
        assert online(service, proc, router, count=3) == {"config_hash": "stop", "version": "1.1.0"}
        assert ms.answer(60, timeout=60).json()["c"] == 0
        assert len(content.file_requests(served)) == 2 and len(ms.answers(60)) == 1
    finally:
        content.stop()
