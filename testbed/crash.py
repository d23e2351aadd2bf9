"""SIGKILL of the real agent at random moments of a sync pass and of its exit,
then a restart, with what it must have kept checked after every run. The
integration test and bench/crash_safety share this.

    runs = CrashRuns(ms, router, device, seed=7)
    runs.setup()                      # bootstrap once, one calibrating pass
    findings = runs.run(n)            # [] when nothing was broken
    runs.close()

Every run draws from an RNG seeded with the seed and its number, so a run found
faulty is repeated alone with run(1, first=N): its kind says when the kill comes.
    pass       a random delay into the sync pass of a new profile
    settings   right after the settings-restore tool was started, plus a little
    accounts   right after an account tool was started, plus a little
    exit       a random delay after SIGTERM, inside the exit's saving of state
After the restart the agent must answer the profile with success (once more
when the kill came before its answer), the router must match the profile, and
the files must be whole: every state file parses and none was quarantined as
"_err", the account files are consistent, and no temporary file of a write is
left anywhere under the router.
"""
import base64
import json
import os
import random
import signal
import time
from pathlib import Path

from testbed.patience import limit

PASSWD = "root:x:0:0:root:/root:/bin/sh\ndaemon:x:1:1:daemon:/usr/sbin:/bin/false\n"
SHADOW = "root:$1$r$root:19000:0:99999:7:::\ndaemon:*:19000:0:99999:7:::\n"
GROUP = "root:x:0:\nusers:x:1000:\n"
NOTE = "/etc/velmo-crash/note"
KINDS = ("pass", "pass", "settings", "accounts", "exit")
STATE_FILES = ("reboot_request.json", "sync_request.json", "management-server.json", "last_metrics.json",
               "config_profile.conf")
TEMP_INFIX = ".velmo-tmp."
FAKETIME = "+0 x10"
# Runs the agent in the router and passes SIGTERM on. When the agent has
# ended, the router stays until its other processes (an account tool the
# agent started, say) have finished too: a kill of the agent does not take
# them along, unlike a power loss. Then it runs $AFTER_AGENT, when set.
AGENT_ONLY = r"""
"$@" &
pid=$!
trap 'kill -TERM $pid' TERM
status=
while [ -z "$status" ]; do
    if wait $pid; then status=0; else status=$?; kill -0 $pid 2>/dev/null && status=; fi
done
# Orphans are children of the router's first process, beside this shell.
while read -r children < /proc/1/task/1/children; [ "$children" != "$$" ]; do sleep 0.01; done
eval "${AFTER_AGENT:-}"
exit $status
"""


def profile_for(run):
    """Each run's profile differs from the last in a setting, every account and a file."""
    users = {f"op{(run + k) % 5}": {"password": f"$1$c{run}${k}", "role": (run + k) % 2} for k in range(2)}
    return {
        "files": {"note": {"data": base64.b64encode(f"run {run}\n".encode()).decode(), "path": NOTE}},
        "settings": {"ETH_IP": {"v": f"10.0.{run % 250}.1"}},
        "system": {"ub": {"users": 2}},
        "users": users,
    }


class CrashRuns:
    def __init__(self, ms, router, device, seed, log=print):
        self.ms = ms
        self.router = router
        self.device = device
        self.seed = seed
        self.log = log
        self.proc = None
        self.greetings = 0
        self.next_id = 1000
        self.pass_seconds = 1.0
        self.exit_seconds = 0.1
        self.done = 0  # runs of the last run()

    # ----- the agent -----------------------------------------------------------

    def start(self):
        """Starts the agent and waits until it has greeted and entered the command loop."""
        self.router.clear_logs()
        # Sped up: a restarted agent starts its pending pass when a 3-second
        # wait for commands has passed.
        self.proc = self.router.start(["/bin/sh", "-c", AGENT_ONLY, "agent-only", *self.router.agent_argv()],
                                      faketime=FAKETIME)
        self.agent = None
        self.greetings += 1
        self.ms.wait_for("greetings", count=self.greetings, timeout=60)
        self.router.wait_for_log("State: 'HANDLE_MANAGEMENT_COMMANDS'", proc=self.proc, timeout=60)

    def kill(self):
        """SIGKILL to the agent alone; the router's other processes finish."""
        if self.proc.poll() is None:
            try:
                os.kill(self.agent_pid(), signal.SIGKILL)
            except (ProcessLookupError, AssertionError):
                pass  # it had just ended by itself
        self.proc.wait(30)

    def agent_pid(self):
        if self.agent is None:
            found = []
            self.router.wait_until(lambda: found.extend(self.proc.processes("velmo_client")) or found,
                                   proc=self.proc, what="the agent's process")
            self.agent = found[0]
        return self.agent

    def close(self):
        if self.proc is not None:
            self.proc.kill()

    def setup(self):
        r = self.router
        r.write("etc/settings.eth", "ETH_IP=192.168.1.1\nETH_MASK=255.255.255.0\n")
        r.write("etc/passwd", PASSWD, 0o644)
        r.write("etc/shadow", SHADOW, 0o640)
        r.write("etc/group", GROUP, 0o644)
        self.start()
        # One pass without a kill sets the window the kills are drawn from.
        request_id = self.new_id()
        self.ms.apply_config(self.device, request_id, profile_for(0), config_hash="crash0")
        self.router.wait_for_log("Applying desired state.", proc=self.proc, timeout=30)
        started = time.monotonic()
        assert self.ms.answer(request_id, timeout=60).json()["c"] == 0
        self.pass_seconds = time.monotonic() - started
        started = time.monotonic()
        self.proc.terminate()
        assert self.proc.wait(30) == 0
        self.exit_seconds = time.monotonic() - started
        self.start()

    def new_id(self):
        self.next_id += 1
        return self.next_id

    # ----- one run -------------------------------------------------------------

    def wait_for_tool(self, prefixes, timeout):
        """Polls the journal until a command starting with one of prefixes appears."""
        deadline = time.monotonic() + limit(timeout)
        journal = self.router.sim / "journal"
        while time.monotonic() < deadline:
            if any(line.startswith(prefixes) for line in journal.read_text().splitlines()):
                return True
            time.sleep(0.001)
        return False

    def run_one(self, run):
        """Kills the agent once as the run's kind says; returns its findings."""
        rng = random.Random(f"{self.seed}:{run}")
        kind = rng.choice(KINDS)
        delay = rng.random()
        request_id = self.new_id()
        self.router.clear_journal()
        self.router.clear_logs()
        if kind == "exit":
            self.proc.terminate()
            time.sleep(delay * self.exit_seconds)
        else:
            self.ms.apply_config(self.device, request_id, profile_for(run), config_hash=f"crash{run}")
            if kind == "pass":
                # From the start of the pass: the command is stored by then.
                self.router.wait_for_log("Applying desired state.", proc=self.proc, timeout=30)
                time.sleep(delay * self.pass_seconds)
            else:
                tools = ("/usr/sbin/restore",) if kind == "settings" else ("/usr/sbin/adduser", "/usr/sbin/deluser")
                self.wait_for_tool(tools, 30)
                time.sleep(delay * 0.05)
        self.kill()
        # Temporary files may stay until the next start; everything else must be whole now.
        findings = [f"run {run} ({kind}, delay {delay:.3f}): {f}" for f in self.check_files(temporary=False)]
        self.start()
        if kind == "exit":
            # The next run's profile proves the restarted agent; here the files must be whole.
            return findings
        try:
            answer = self.ms.answer(request_id, timeout=60)
            if answer.json()["c"] != 0:
                findings.append(f"run {run} ({kind}): answered {answer.payload!r}")
            self.router.wait_until(lambda: not self.differences(run), timeout=30, proc=self.proc,
                                   what="the router at the profile")
        except AssertionError as e:
            findings.append(f"run {run} ({kind}, delay {delay:.3f}): {str(e).splitlines()[0][:120]}; "
                            f"{'; '.join(self.differences(run))}")
        findings += [f"run {run} ({kind}) after the pass: {f}" for f in self.check_files()]
        return findings

    def run(self, count, first=1, keep_going=False):
        """Findings of up to count runs; the first faulty run ends them unless keep_going."""
        findings = []
        for run in range(first, first + count):
            found = self.run_one(run)
            self.done = run - first + 1
            for f in found:
                self.log(f"seed {self.seed}: {f}")
            findings += found
            if found and not keep_going:
                break
        return findings

    # ----- checks --------------------------------------------------------------

    def differences(self, run):
        """What of the run's profile the router does not hold."""
        r, out = self.router, []
        want = profile_for(run)
        ip = want["settings"]["ETH_IP"]["v"]
        if f"ETH_IP={ip}\n" not in r.read("etc/settings.eth"):
            out.append("settings.eth lacks ETH_IP=" + ip)
        note = r.ovl / "etc/upper" / NOTE[len("/etc/"):]
        if not note.exists() or note.read_text() != f"run {run}\n":
            out.append(NOTE + " is not the profile's")
        shadow = {line.split(":")[0]: line.split(":")[1] for line in r.read("etc/shadow").splitlines() if ":" in line}
        for name, user in want["users"].items():
            if shadow.get(name) != user["password"]:
                out.append(f"user {name} lacks its password")
        extra = set(shadow) - set(want["users"]) - {"root", "daemon"}
        if extra:
            out.append("users not purged: " + ",".join(sorted(extra)))
        return out

    def check_files(self, temporary=True):
        """Whole files: state files parse, nothing quarantined, account files consistent, no temporary files."""
        r, out = self.router, []
        data = r.data("")
        for name in STATE_FILES:
            p = data / name
            if p.exists():
                try:
                    json.loads(p.read_bytes())
                except ValueError as e:
                    out.append(f"{name} does not parse ({e})")
        out += [f"quarantined {p.name}" for p in data.glob("*_err")]
        if temporary:
            # A write in progress has one until its data is synced, which a busy
            # disk may take a while to do; a leftover stays.
            found = [p for base in (r.root, r.ovl / "etc/upper") for p in base.rglob("*" + TEMP_INFIX + "*")]
            deadline = time.monotonic() + limit(60)
            while any(p.exists() for p in found) and time.monotonic() < deadline:
                time.sleep(0.05)
            out += [f"temporary file {p}" for p in found if p.exists()]
        out += account_faults(r.read("etc/passwd"), r.read("etc/shadow"), r.read("etc/group"))
        return out


def account_faults(passwd, shadow, group):
    """Short lines, passwd names without a shadow line, groups that do not parse."""
    out = []
    for name, text, fields in (("passwd", passwd, 7), ("shadow", shadow, 8), ("group", group, 3)):
        if text and not text.endswith("\n"):
            out.append(f"{name} ends without a line break")
        for line in text.splitlines():
            if len(line.split(":")) < fields:
                out.append(f"{name} line {line!r} is short")
    shadow_names = {line.split(":")[0] for line in shadow.splitlines()}
    for line in passwd.splitlines():
        if line.split(":")[0] not in shadow_names:
            out.append(f"passwd name {line.split(':')[0]} has no shadow line")
    if not passwd.startswith("root:"):
        out.append("passwd lost root")
    return out
