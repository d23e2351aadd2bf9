"""What the agent keeps on disk when it is killed or its disks are full: SIGKILL
at random moments of a sync pass and of the exit (testbed/crash.py says what
each run checks), and a data directory and temporary directory on small
tmpfs mounts inside the router."""
import json
import os
from pathlib import Path

import pytest

from fixtures_service import DEVICE
from testbed.content_server import ContentServer
from testbed.crash import AGENT_ONLY, CrashRuns, account_faults
from testbed.packages import app_files, build_package

# Four seeds of 50 runs each; VELMO_CRASH_SEEDS / VELMO_CRASH_RUNS repeat others.
SEEDS = [int(s) for s in os.environ.get("VELMO_CRASH_SEEDS", "1201,1202,1203,1204").split(",")]
RUNS = int(os.environ.get("VELMO_CRASH_RUNS", "50"))


def crash_findings(service, router, seed, count, first=1):
    """The findings of count crash runs from run `first` of seed, on a fresh router."""
    service.prepare(router)
    runs = CrashRuns(service.ms, router, DEVICE, seed)
    print(f"crash runs with seed {seed} from run {first}")
    try:
        runs.setup()
        return runs.run(count, first=first)
    finally:
        runs.close()


@pytest.mark.parametrize("seed", SEEDS)
def test_sigkill_in_a_pass_or_the_exit_leaves_whole_files_and_the_next_pass_answers(service, router, seed):
    assert crash_findings(service, router, seed, RUNS) == []


# Runs that found faults, repeated: (seed, run).
FOUND = [
    (11, 1),   # a kill in the pass lost the request: it was stored only at exit
    (11, 14),  # a kill in a write of sync_request.json left its temporary file for good
]


@pytest.mark.parametrize("seed, run", FOUND)
def test_runs_that_found_faults(service, router, seed, run):
    assert crash_findings(service, router, seed, 1, first=run) == []


PASSWD = "root:x:0:0:root:/root:/bin/sh\nop:x:1000:1000::/home/op:/bin/sh\n"
SHADOW = "root:$1$r$root:19000:0:99999:7:::\nop:!:19000:0:99999:7:::\n"


@pytest.mark.parametrize("passwd, shadow, faults", [
    (PASSWD, SHADOW, []),
    (PASSWD, SHADOW.splitlines(True)[0], ["passwd name op has no shadow line"]),
    (PASSWD[:40], SHADOW, ["passwd ends without a line break", "passwd line 'op:x:1000:' is short"]),
    ("", SHADOW, ["passwd lost root"]),
])
def test_the_account_check_finds_what_a_torn_write_leaves(passwd, shadow, faults):
    assert account_faults(passwd, shadow, "root:x:0:\n") == faults


# Runs the agent inside the router's mount namespace with the data directory
# and the temporary directory on tmpfs mounts of the given sizes (KiB), the data
# directory's content copied in and then filled to the brim when asked. When
# the agent has ended, the data directory is copied to sim/after/ so that the
# test can read what stayed.
SMALL_DISKS = r"""
set -eu
data=$VELMO_ROOT/var/data/velmo_client tmp=$VELMO_ROOT/tmp side=$VELMO_SIM/before after=$VELMO_SIM/after
rm -rf "$side" "$after"; mkdir -p "$side" "$after"
cp -a "$data/." "$side/"
mount -t tmpfs -o size=${DATA_KIB}k velmo-data "$data"
cp -a "$side/." "$data/"
mount -t tmpfs -o size=${TMP_KIB}k velmo-tmp "$tmp"
[ "$FILL" = 1 ] && { dd if=/dev/zero of="$data/filler" bs=4k 2>/dev/null || true; }
AFTER_AGENT='rm -f "$data/filler"; cp -a "$data/." "$after/"'
""" + AGENT_ONLY


def start_on_small_disks(router, data_kib=1024, tmp_kib=1024, fill=False):
    env = {"DATA_KIB": str(data_kib), "TMP_KIB": str(tmp_kib), "FILL": "1" if fill else "0"}
    return router.start(["/bin/sh", "-c", SMALL_DISKS, "small-disks", *router.agent_argv()], env=env)


def agent_pid(proc):
    """Host PID of the agent below the wrapper shell."""
    pids = []
    proc.router.wait_until(lambda: pids.extend(proc.processes("velmo_client")) or pids, what="the agent started")
    return pids[0]


def online(service, router, proc, greetings):
    service.ms.wait_for("greetings", count=greetings, timeout=60)
    router.wait_for_log("State: 'HANDLE_MANAGEMENT_COMMANDS'", proc=proc, timeout=60)


def errors(router):
    return router.messages("velmo_client", severity="err")


def test_state_files_on_a_full_disk_keep_their_last_content_and_the_agent_goes_on(service, router):
    ms = service.ms
    service.prepare(router)
    proc = router.start(router.agent_argv())
    online(service, router, proc, 1)
    ms.apply_config(DEVICE, 1, {"settings": {"ETH_IP": {"v": "10.0.0.1"}}}, config_hash="first")
    assert ms.answer(1).json()["c"] == 0
    proc.terminate()
    assert proc.wait(30) == 0
    data = router.data("")
    before = {p.name: p.read_bytes() for p in data.iterdir() if p.is_file()}
    assert json.loads(before["sync_request.json"])["config_hash"] == "first"

    router.clear_logs()
    proc = start_on_small_disks(router, fill=True)
    online(service, router, proc, 2)
    ms.apply_config(DEVICE, 2, {"settings": {"ETH_IP": {"v": "10.0.0.2"}}}, config_hash="second")
    # A profile that cannot be stored is not applied, or a power loss would bring back the old one under the
    # new hash: it is answered as failed and the router stays as it was.
    full = "No space left on device"
    profile = str(data / "config_profile.conf")
    answer = ms.answer(2, timeout=60).json()
    assert (answer["c"], answer["err_msg"]) == (1, f"Failed to open file '{profile}': {full}")
    assert "ETH_IP=10.0.0.1\n" in router.read("etc/settings.eth")
    # A command after that is still handled.
    ms.send(DEVICE, 8, 3)
    assert ms.answer(3).json()["c"] == 0
    proc.terminate()
    assert proc.wait(30) == 0

    lines = errors(router)
    assert f"Handling message failed: 'Failed to open file '{profile}': {full}'" in lines
    # Every record is tried at exit and each failure is said; the offline message still goes out.
    for name in ("sync_request.json", "config_profile.conf"):
        assert f"state_exit: 'Failed to open file '{data / name}': {full}'" in lines, lines
    assert ms.messages("notify/online")[-1].json()["p"] == {"online": False}
    after = router.sim / "after"
    kept = {p.name: p.read_bytes() for p in after.iterdir() if p.is_file()}
    for name in ("sync_request.json", "config_profile.conf", "management-server.json"):
        assert kept[name] == before[name], name
    assert not [p for p in after.rglob("*") if ".velmo-tmp." in p.name]


@pytest.fixture
def content(service):
    server = ContentServer(service.pki.server.cert, service.pki.server.key).start()
    yield server
    server.stop()


@pytest.mark.parametrize("with_info", [True, False], ids=["size known", "size unknown"])
def test_a_package_larger_than_the_temporary_disk_is_not_enough_space_and_leaves_nothing(
        service, router, content, with_info):
    ms = service.ms
    service.prepare(router)
    # Random bytes do not compress: the package is about 400 KiB, the disk 256 KiB.
    package = content.add_file("gps_2.1.0.tgz", build_package(
        {"gps": app_files("gps", "2.1.0", extra={"lib/blob": (os.urandom(400 * 1024), 0o644)})}))
    url = package.url if with_info else package.plain_url
    proc = router.start(router.agent_argv())
    online(service, router, proc, 1)  # bootstrap on the real disk
    proc.terminate()
    assert proc.wait(30) == 0

    proc = start_on_small_disks(router, tmp_kib=256)
    online(service, router, proc, 2)
    tmp = Path(f"/proc/{agent_pid(proc)}/root") / str(router.path("tmp")).lstrip("/")
    ms.apply_config(DEVICE, 5, {"apps": {"gps": {"url": url, "version": "2.1.0"}}})
    answer = ms.answer(5, timeout=60).json()
    assert (answer["c"], answer["err_msg"]) == (1, "gps: NotEnoughSpace"), router.log_text()
    assert [p.name for p in tmp.iterdir() if p.name.endswith(".tgz")] == []
    assert not router.exists("opt/gps/etc/name")
    # With the disk free again the same package would fit: the agent is still at work.
    ms.send(DEVICE, 8, 6)
    assert ms.answer(6).json()["c"] == 0
    proc.terminate()
    assert proc.wait(30) == 0

