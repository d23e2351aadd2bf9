"""Hostile parties with their real privileges against the agent, its watchdog
and its package scripts: a client without a certificate on the bootstrap broker,
the holder of another device's certificate on the management broker, a
plain-HTTP server in the middle, a reader that goes away while a program writes
to it, and a local unprivileged user on the router. What an operator sees must
stay true whatever they do."""
import contextlib
import hashlib
import json
import os
import shutil
import signal
import socket
import ssl
import stat
import subprocess
from pathlib import Path

import pytest

from fixtures_content import DeployRouter
from fixtures_parties import AS_NOBODY, NOBODY, shared_tmp
from fixtures_service import DEVICE, Service
from router_accounts import GROUP, PASSWD, SHADOW
from testbed.brokers import CONNECT, IMPLEMENTATIONS, Peer
from testbed.content_server import ContentServer
from testbed.packages import app_files, build_package
from testbed.patience import limit
from testbed.router import REPO, program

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


def refused_without_a_certificate(broker):
    """Whether the broker ends a TLS session that offers no client certificate, in the handshake or at once
    after it (TLS 1.3 sends the verdict with the first data), before any MQTT answer."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.load_verify_locations(broker.pki.ca.cert)
    context.check_hostname = False
    try:
        with socket.create_connection((broker.host, broker.port), timeout=limit(30)) as raw, \
                context.wrap_socket(raw) as conn:
            conn.sendall(CONNECT)
            return conn.recv(4) == b""
    except (ssl.SSLError, ConnectionResetError):
        return True


@pytest.mark.parametrize("implementation", IMPLEMENTATIONS)
def test_the_access_list_lets_the_device_work_and_keeps_strangers_off_its_topics(tmp_path, pki, router,
                                                                                 implementation):
    service = Service(tmp_path, pki, acl=True, implementation=implementation)
    try:
        assert refused_without_a_certificate(service.ms_broker)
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
        other_credential = pki.ca.issue(OTHER_DEVICE, "client")
        stranger_publishes(service.ms_broker, OTHER_DEVICE, forged, other_credential)
        # Nor does that certificate read this device's commands, whatever filter it subscribes with; its own
        # commands reach it.
        spy = Peer(service.ms_broker, client_id=OTHER_DEVICE, credential=other_credential,
                   port=service.ms_broker.port)
        try:
            for topic in (f"sr/cmd/{DEVICE}/#", "sr/cmd/+/snapshot", "#", f"sr/cmd/{OTHER_DEVICE}/#"):
                spy.subscribe(topic)
            # The device itself receives its commands and sends its answers: had the stranger's command got
            # through, it would have arrived before this one.
            ms.send(DEVICE, 8, 6)
            assert ms.answer(6).json()["c"] == 0
            ms.command(OTHER_DEVICE, "marker", "for the spy")
            spied = spy.next_message(60)
            assert (spied.topic, spied.payload) == (f"sr/cmd/{OTHER_DEVICE}/marker", b"for the spy")
        finally:
            spy.close()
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


# ----- a local user and the packages that root installs ------------------------

# Run as nobody between the unpacking of a package and its installation:
# replaces the install script that root runs next with one of its own.
REWRITE_INSTALL = """printf '#!/bin/sh\\ntouch "$VELMO_SIM/pwned"\\n' > "$VELMO_ROOT/tmp/module/gps/etc/install"\n"""


@pytest.mark.parametrize("tools", ["gnu", "busybox"])
def test_a_local_user_cannot_change_what_a_package_runs_as_root(open_dir, content_pki, tools):
    deploy = DeployRouter(open_dir / "router", content_pki["ca"])
    r = shared_tmp(deploy.router)
    try:
        party = open_dir / "party"
        party.write_text(REWRITE_INSTALL)
        party.chmod(0o755)
        # The router's tools (GNU's or BusyBox's). The party acts right after
        # the unpacking (before the modes are fixed) and right before the copy into /opt.
        for tool in ("tar", "chmod", "cp", "mkdir"):
            real = f"busybox {tool}" if tools == "busybox" else shutil.which(tool)
            hook = (f'case "$1" in -R | -rdf) {" ".join(AS_NOBODY)} /bin/sh {party} 2>/dev/null; '
                    f'echo $? >> "$VELMO_SIM/party" ;; esac\n') if tool in ("chmod", "cp") else ""
            (deploy.wrap / tool).write_text(r.recorder_script(hook + f'exec {real} "$@"'))
        # Every member is nobody's; a helper is set-uid and set-gid, the install
        # script and the settings are writable by all.
        files = app_files("gps", "2.0", extra={"bin/helper": ("#!/bin/sh\n", 0o6755), "etc/settings": ("", 0o666),
                                               "etc/install": (r.recorder_script(), 0o777)})
        r.write("tmp/gps_2.0.tgz", build_package({"gps": files}, owner=NOBODY))

        assert deploy.run("install_downloaded_app", "gps", "https://127.0.0.1/file/ab12/gps_2.0.tgz") == "ok"
        assert not (r.sim / "pwned").exists()
        attempts = (r.sim / "party").read_text().split()
        assert attempts and "0" not in attempts, "every rewrite was refused"
        assert "ROOT/opt/gps/etc/install" in deploy.commands(), "the package's own install script ran"
        installed = [r.path("opt/gps")] + list(r.path("opt/gps").rglob("*"))
        assert len(installed) > 8
        for path in installed:
            st = os.lstat(path)
            assert (st.st_uid, st.st_gid) == (0, 0), path
            if not stat.S_ISLNK(st.st_mode):
                assert st.st_mode & (stat.S_ISUID | stat.S_ISGID | stat.S_IWGRP | stat.S_IWOTH) == 0, path
    finally:
        r.close()


# ----- a local process named like the agent ------------------------------------

WATCHDOG_FAST = "+0 x120"  # the 120-second period takes a second
INSTALLED = "opt/velmo_client/bin/velmo_client"
PID_FILE = "/var/data/velmo_client/velmo_client.pid"


def of_user(proc, name, uid):
    """Host PIDs of the router's processes of this name that run as uid (one that ends meanwhile is left out)."""
    found = []
    for pid in proc.processes(name):
        try:
            if os.stat(f"/proc/{pid}").st_uid == uid:
                found.append(pid)
        except FileNotFoundError:
            pass
    return found


def parent_pid(pid):
    try:
        status = Path(f"/proc/{pid}/status").read_text()
    except OSError:  # gone meanwhile
        return None
    return int(next(line for line in status.splitlines() if line.startswith("PPid:")).split()[1])


def copy_of_sleep(path):
    path.parent.mkdir(parents=True, exist_ok=True)
    shutil.copy("/bin/sleep", path)
    path.chmod(0o755)
    return path


@pytest.mark.parametrize("impostor, pid_file", [
    ("copy", False),       # another program of the agent's name
    ("installed", True),   # the agent's own program run by nobody, named by a pid file that a crash left
], ids=["named-copy", "installed-program-in-stale-pid-file"])
def test_a_process_named_like_the_agent_does_not_keep_the_watchdog_from_starting_it(open_router, impostor,
                                                                                     pid_file):
    r = open_router
    r.write_settings(ENABLED=1)
    r.write("var/data/velmo_client/heartbeat", "")
    installed = copy_of_sleep(r.path(INSTALLED))
    program_file = installed if impostor == "installed" else copy_of_sleep(r.dir / "party" / "velmo_client")
    script = (f'{" ".join(AS_NOBODY)} {program_file} 100000 </dev/null >/dev/null 2>&1 &\n'
              + (f"echo $! > {PID_FILE}\n" if pid_file else "") + 'exec "$0"')
    proc = r.start(["/bin/sh", "-c", script, program("velmo_watchdog")], faketime=WATCHDOG_FAST)
    try:
        r.wait_for_log("Starting client...", ident="velmo_watchdog", proc=proc, timeout=60)
        assert r.messages("velmo_watchdog")[:2] == ["velmo_client not running.", "Starting client..."]
        r.wait_until(lambda: "/etc/init.d/velmo_client restart" in r.commands(), proc=proc, what="the start")
        assert len(of_user(proc, "velmo_client", NOBODY)) == 1, "the impostor lives on"
    finally:
        proc.kill()


def test_the_init_script_starts_and_stops_the_agent_whatever_runs_under_its_name(open_router):
    """The package's init script in BusyBox's shell, with the real agent and
    watchdog, beside processes of nobody named like them."""
    r = open_router
    r.use_busybox()
    app = r.path("opt/velmo_client")
    shutil.copytree(REPO / "packaging" / "etc", app / "etc", dirs_exist_ok=True)
    for name in ("velmo_client", "velmo_watchdog"):
        (app / "bin").mkdir(exist_ok=True)
        shutil.copy(program(name), app / "bin" / name)
    # The agent tries to bootstrap against a port where no one listens, and keeps trying.
    r.write_settings(ENABLED=1, BOOTSTRAPSERVER="127.0.0.1", BOOTSTRAPPORT=1, LOGLEVEL="debug")
    party = [copy_of_sleep(r.dir / "party" / name) for name in ("velmo_client", "velmo_watchdog")]
    script = "".join(f'{" ".join(AS_NOBODY)} {p} 100000 </dev/null >/dev/null 2>&1 &\n' for p in party)
    proc = r.start(["/bin/sh", "-c", script + "exec sleep 100000"])
    init = str(app / "etc" / "init")

    def ours(name):
        # A child that the agent has forked bears its name until it runs its command.
        found = of_user(proc, name, 0)
        return [pid for pid in found if parent_pid(pid) not in found]

    def theirs():
        return sorted(pid for name in ("velmo_client", "velmo_watchdog") for pid in of_user(proc, name, NOBODY))

    def run(action):
        status, _, err = proc.run_inside([init, action])
        assert status == 0, err

    try:
        r.wait_until(lambda: len(theirs()) == 2, proc=proc, what="the party's processes")
        party_pids = theirs()
        run("start")
        assert len(ours("velmo_client")) == 1 and len(ours("velmo_watchdog")) == 1
        first = ours("velmo_client")
        r.wait_for_log("Starting velmo_client", proc=proc)

        run("restart")  # in the background: wait for the new agent
        r.wait_until(lambda: ours("velmo_client") not in ([], first), proc=proc, what="a new agent", timeout=60)
        r.wait_until(lambda: len(ours("velmo_watchdog")) == 1, proc=proc, what="the watchdog again")
        assert theirs() == party_pids

        run("stop")
        r.wait_until(lambda: ours("velmo_client") + ours("velmo_watchdog") == [], proc=proc, what="both ended")
        assert theirs() == party_pids
        assert not r.exists(PID_FILE), "removed by the agent at its exit"

        # A pid file that a crash left names a process id that nobody's program has now.
        inside = [line.split()[-1] for line in Path(f"/proc/{party_pids[0]}/status").read_text().splitlines()
                  if line.startswith("NSpid:")][0]
        r.write(PID_FILE, inside + "\n")
        run("stop")
        run("start")
        assert len(ours("velmo_client")) == 1
        assert theirs() == party_pids
    finally:
        proc.kill()


# ----- entries planted at the agent's scratch paths ----------------------------

SCRATCH_PATHS = ("tmp/config.gz", "tmp/cert_pubkey.tmp", "tmp/csr_pubkey.tmp", "tmp/settings.ini",
                 "tmp/gps_2.0.tgz", "tmp/module")
PLANT = {
    "directory": 'mkdir "$1" && mkdir "$1/inner"',
    "fifo": 'mkfifo "$1"',
    "link": 'ln -s "$0/victim" "$1"',
}


@contextlib.contextmanager
def agent_offering_gps(service, r):
    """The agent taking commands, and a content server that offers the gps app 2.0: (agent process, file)."""
    content = ContentServer(service.pki.server.cert, service.pki.server.key).start()
    proc = r.start(r.agent_argv())
    try:
        gps = content.add_file("gps_2.0.tgz", build_package({"gps": app_files("gps", "2.0")}))
        service.ms.wait_for("greetings", timeout=60)
        r.wait_for_log("State: 'HANDLE_MANAGEMENT_COMMANDS'", proc=proc)
        yield proc, gps
    finally:
        proc.kill()
        content.stop()


@pytest.mark.parametrize("kind", list(PLANT))
def test_entries_planted_at_the_scratch_paths_stop_no_command(service, open_router, kind):
    """Bootstrap, ApplyConfig with a download, an app and a setting, and a
    Snapshot all succeed with something of nobody's at every scratch path."""
    r = open_router
    service.prepare(r)
    r.write("etc/settings.eth", "ETH_IP=192.168.1.1\n")
    for name, text in (("passwd", PASSWD), ("shadow", SHADOW), ("group", GROUP)):
        r.write("etc/" + name, text, 0o644)
    victim = r.write("victim", "precious\n", 0o644)
    for path in SCRATCH_PATHS:
        status, _, err = r.run(AS_NOBODY + ["/bin/sh", "-c", PLANT[kind], r.root, r.path(path)])
        assert status == 0, err
        assert os.lstat(r.path(path)).st_uid == NOBODY

    with agent_offering_gps(service, r) as (_, gps):
        profile = {"apps": {"gps": {"url": gps.url, "version": "2.0"}}, "settings": {"ETH_IP": {"v": "10.0.0.1"}},
                   "system": {"ub": {"apps": 0, "users": 0}}}
        service.ms.apply_config(DEVICE, 40, profile, config_hash="h40")
        answer = service.ms.answer(40, timeout=120).json()
        # The agent's log goes with the open directory at the end: a failure shows it.
        assert (answer["c"], answer.get("err_msg")) == (0, None), f"{answer}; log:\n{r.log_text()}"
        service.ms.send(DEVICE, 8, 41)
        assert service.ms.answer(41, timeout=60).json()["c"] == 0
    assert r.read("opt/gps/etc/version").startswith("2.0")
    assert r.read("etc/settings.eth") == "ETH_IP=10.0.0.1\n"
    assert victim.read_text() == "precious\n"


# ----- a party at the scratch paths while the agent runs -------------------------

# Parties of nobody inside the router, started once the agent runs, given the
# scratch paths. Taking names: a directory at each path, and every name under
# which the agent's process would move it aside taken by a file beforehand.
# Replanting: a directory made at each path again the instant it is moved
# away or removed, for as long as the router runs.
SCRATCH_PARTIES = {
    "taking-names": """pid=$(pidof velmo_client) || exit 1
for path; do
    mkdir "$path" || exit 1
    i=0
    while [ $i -lt 100 ]; do : >"$path.stale.$pid.$i" || exit 1; i=$((i + 1)); done
done""",
    "replanting": """python3 -c '
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
events = libc.inotify_init()
libc.inotify_add_watch(events, os.path.dirname(sys.argv[1]).encode(), 0x40 | 0x200)  # moved away, removed
while True:
    for path in sys.argv[1:]:
        try:
            os.mkdir(path)
        except OSError:
            pass
    os.read(events, 4096)
' "$@" </dev/null >/dev/null 2>&1 &""",
}


@pytest.mark.parametrize("party", list(SCRATCH_PARTIES))
def test_a_party_at_the_scratch_paths_while_the_agent_runs_stops_no_command(service, open_router, party):
    r = open_router
    service.prepare(r)
    with agent_offering_gps(service, r) as (proc, gps):
        paths = [r.path(p) for p in ("tmp/config.gz", "tmp/gps_2.0.tgz", "tmp/module")]
        status, _, err = proc.run_inside(AS_NOBODY + ["/bin/sh", "-c", SCRATCH_PARTIES[party], "party", *paths])
        assert status == 0, err
        r.wait_until(lambda: all(os.path.lexists(p) and os.lstat(p).st_uid == NOBODY for p in paths), proc=proc,
                     what="the party's directories")
        profile = {"apps": {"gps": {"url": gps.url, "version": "2.0"}}, "system": {"ub": {"apps": 0, "users": 0}}}
        service.ms.apply_config(DEVICE, 40, profile, config_hash="h40")
        answer = service.ms.answer(40, timeout=120).json()
        assert (answer["c"], answer.get("err_msg")) == (0, None), f"{answer}; log:\n{r.log_text()}"
    assert r.read("opt/gps/etc/version").startswith("2.0")


def test_the_config_check_of_a_tree_a_user_owns_neither_hangs_nor_prints_control_bytes(open_router, pki):
    """Root checks a router tree that the user nobody owns, where nobody has planted FIFOs as the CA file and
    the client key, then as the settings file, and put a terminal escape sequence in a setting: the check ends,
    says what is wrong, and no control byte reaches root's terminal."""
    r = open_router
    settings = r.path("opt/velmo_client/etc/settings")
    check = [program("velmo_client"), "-d", str(r.root), "--check"]
    r.write_settings(ENABLED=1, BOOTSTRAPSERVER="bs.example.net", BOOTSTRAPPORT=8883, LOGLEVEL="info",
                     KEEPALIVE_INTERVAL=60, MONITORING_ENABLED=1, MONITORING_INTERVAL=5)
    r.data("client.crt").write_text(open(pki.client("dev-1").cert).read())
    subprocess.run(["chown", "-R", f"{NOBODY}:{NOBODY}", str(r.root)], check=True)
    plant = r'''mkfifo "$1" "$2" && sed -i 's/=bs.example.net$/=bs\x1b]2;owned\x07\x1b[2J/' "$3"'''
    subprocess.run(AS_NOBODY + ["sh", "-c", plant, "sh", str(r.data("ca.crt")), str(r.data("client.key")),
                                str(settings)], check=True)
    done = subprocess.run(check, capture_output=True, timeout=limit(60))
    assert done.returncode == 1
    assert not [b for b in done.stdout if (b < 0x20 and b != 0x0a) or b == 0x7f], done.stdout
    assert done.stdout.decode().splitlines()[:-1] == [
        "MOD_VELMO_CLIENT_BOOTSTRAPSERVER='bs ]2;owned  [2J' is not a host name or address; "
        "the agent cannot bootstrap",
        f"CA file '{r.data('ca.crt')}' cannot be read (not a regular file)",
        f"Client certificate '{r.data('client.crt')}' does not belong to the key '{r.data('client.key')}' "
        "(missing or another key)",
    ]
    subprocess.run(AS_NOBODY + ["sh", "-c", 'rm "$1" && mkfifo "$1"', "sh", str(settings)], check=True)
    done = subprocess.run(check, capture_output=True, text=True, timeout=limit(60))
    assert done.stdout.startswith(f"Settings file '{settings}' cannot be read (not a regular file): ")


def printable(stdout):
    """What a terminal shows as text only: well-formed UTF-8 without C0, DEL or C1 controls."""
    text = stdout.decode("utf-8")  # raises on a byte that is no character
    return not [c for c in text if (ord(c) < 0x20 and c != "\n") or 0x7f <= ord(c) <= 0x9f]


def test_the_config_check_reads_no_huge_file_and_prints_no_c1_control(open_router, pki):
    """In a tree that the user nobody owns, nobody puts the eight-bit escape CSI in a setting (as a UTF-8
    character and as a raw byte), makes the CA file and then the settings file sparse files far larger than
    any such file, and links the client certificate to /dev/zero: the check reads none of them, says why,
    and prints no control character."""
    r = open_router
    settings = r.path("opt/velmo_client/etc/settings")
    check = [program("velmo_client"), "-d", str(r.root), "--check"]
    r.write_settings(ENABLED=1, BOOTSTRAPSERVER="bs.example.net", BOOTSTRAPPORT=8883, LOGLEVEL="info",
                     KEEPALIVE_INTERVAL=60, MONITORING_ENABLED=1, MONITORING_INTERVAL=5)
    subprocess.run(["chown", "-R", f"{NOBODY}:{NOBODY}", str(r.root)], check=True)
    plant = (r'''truncate -s 256M "$1" && ln -s /dev/zero "$2" && '''
             r'''sed -i 's/=bs.example.net$/=bs\xc2\x9b31m\x9b2J/' "$3"''')
    subprocess.run(AS_NOBODY + ["sh", "-c", plant, "sh", str(r.data("ca.crt")), str(r.data("client.crt")),
                                str(settings)], check=True)
    done = subprocess.run(check, capture_output=True, timeout=limit(60))
    assert done.returncode == 1
    assert printable(done.stdout), done.stdout
    assert done.stdout.decode().splitlines()[:-1] == [
        "MOD_VELMO_CLIENT_BOOTSTRAPSERVER='bs 31m\ufffd2J' is not a host name or address; "
        "the agent cannot bootstrap",
        f"CA file '{r.data('ca.crt')}' cannot be read (File too large)",
        f"Client certificate '{r.data('client.crt')}' cannot be read (not a regular file); "
        "the agent bootstraps a new one",
    ]
    subprocess.run(AS_NOBODY + ["truncate", "-s", "256M", str(settings)], check=True)
    done = subprocess.run(check, capture_output=True, text=True, timeout=limit(60))
    assert done.stdout.startswith(f"Settings file '{settings}' cannot be read (File too large): ")
