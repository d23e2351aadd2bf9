"""The agent's own router-app package, the way a router uses it: the router's
shell and tools are BusyBox's, the package goes in through the agent's
router-app installer, its init script starts and stops agent and watchdog,
and the agent updates itself through the package's reinstall script."""
import os
import shutil
import stat
import struct
import subprocess
import tarfile
from pathlib import Path

import pytest

from fixtures_service import DEVICE
from testbed.content_server import ContentServer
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


def make_package(directory, version, service):
    """velmo_client_<version>.tgz of the built programs, with settings that
    point the agent at the test service's bootstrap server."""
    directory.mkdir(parents=True, exist_ok=True)
    broker = service.bs_broker
    settings = directory / "settings"
    settings.write_text(
        "MOD_VELMO_CLIENT_ENABLED=1\nMOD_VELMO_CLIENT_SKIP_BOOTSTRAP=0\n"
        f"MOD_VELMO_CLIENT_BOOTSTRAPSERVER={broker.host}\nMOD_VELMO_CLIENT_BOOTSTRAPPORT={broker.port}\n"
        "MOD_VELMO_CLIENT_LOGLEVEL=debug\nMOD_VELMO_CLIENT_KEEPALIVE_INTERVAL=60\n"
        "MOD_VELMO_CLIENT_MONITORING_ENABLED=1\nMOD_VELMO_CLIENT_MONITORING_INTERVAL=5\n")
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


def install(router, package):
    """Leaves the package where a download puts it and installs it with the
    agent's router-app installer, in a router whose namespace then stays up."""
    router.use_busybox()
    shutil.copy(package, router.path("tmp/" + package.name))
    script = '"$0" -d "$1" install_downloaded_app velmo_client "https://127.0.0.1:1/file/1/$2" && exec sleep 3600'
    return router.start(["/bin/sh", "-c", script, program("deploy_probe"), router.root, package.name])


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
