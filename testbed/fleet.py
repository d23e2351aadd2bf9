"""A fleet of simulated routers against one reference service: each router
has its own prefix, its own identity in its status files (LAN MAC address,
serial number, IMEI, ICCID) and its own PID namespace; all of them share one
bootstrap broker and server, one management broker and server and one
content server.

    fleet = Fleet(service, content, work, size=5)
    fleet.start()
    fleet.run(timeout=120)        # greeted devices get an ApplyConfig at once
    fleet.summary()               # per step: how many, and when the last one had
    fleet.resources()             # RSS and CPU of agents, brokers and service
    fleet.error_lines()
    fleet.close()

Each router's life is followed through four steps: bootstrapped (its agent
stored the certificate the bootstrap server signed), greeted (its greeting
arrived), answered (it answered its ApplyConfig with success) and reported
(its first metrics report arrived). The ApplyConfig is addressed to the one
device and carries a setting, an app from the content server and metrics
that are different for every router, so a message that reached the wrong
router shows in the results.
"""
import copy
import hashlib
import os
import time
from concurrent.futures import ThreadPoolExecutor

from testbed.packages import app_files, build_package
from testbed.patience import limit
from testbed.router import DEFAULT_STATUS, Router

STEPS = ("bootstrapped", "greeted", "answered", "reported")
ERROR_SEVERITIES = ("emerg", "alert", "crit", "err")
REQUEST_ID = 100
METRICS = ("DeviceUptime", "Iccid", "MoOperator", "MoSigStrength")
# The app every router installs. Not "gps": an installed gps app makes every
# metrics collection read its daemon's port from its settings.
APP = "modbus"


def identity(index):
    """Status files of the router with this index: its own MAC, serial, IMEI and ICCID."""
    status = copy.deepcopy(DEFAULT_STATUS)
    status["lan"]["MAC Address"] = "a4:07:1b:c1:%02x:%02x" % (index >> 8 & 0xFF, index & 0xFF)
    status["sys"]["Serial Number"] = "RV5200-%05d" % index
    status["module"]["IMEI"] = "35693803%07d" % index
    status["module"]["ICCID"] = "89351012345%08d" % index
    return status


def device_id(status):
    """The id the agent names itself by: its LAN MAC address in upper case."""
    return status["lan"]["MAC Address"].upper()


def eth_ip(index):
    return "10.%d.%d.1" % (index >> 8 & 0xFF, index & 0xFF)


class Member:
    def __init__(self, index, router, status):
        self.index = index
        self.router = router
        self.status = status
        self.device = device_id(status)
        self.proc = None
        self.at = {}  # step -> seconds from the fleet's start
        self.config_sent = None  # seconds from the fleet's start when its ApplyConfig went out
        self.answer = None  # the payload of its first answer on .../cmd/config

    def profile(self, package):
        reporting = {name: {"include": "Always"} for name in METRICS}
        return {"apps": {APP: {"url": package.url, "version": "2.1.0"}},
                "reporting": reporting,
                "settings": {"ETH_IP": {"v": eth_ip(self.index)}},
                "system": {"ub": {"apps": 0, "users": 0}}}

    def config_hash(self):
        return hashlib.sha1(self.device.encode()).hexdigest()[:12]


class Fleet:
    def __init__(self, service, content, work, size, level="info"):
        self.service = service
        self.ms = service.ms
        self.package = content.add_file(APP + "_2.1.0.tgz", build_package({APP: app_files(APP, "2.1.0")}))
        self.members = []
        self.started = None
        self.started_wall = None
        self._seen = 0  # management-server messages looked at so far
        for index in range(size):
            status = identity(index)
            router = Router(os.path.join(work, "r%04d" % index), status=status)
            service.prepare(router, level=level)
            router.write("etc/settings.eth", "ETH_IP=192.168.1.1\nETH_MASK=255.255.255.0\n")
            self.members.append(Member(index, router, status))
        self.by_device = {m.device: m for m in self.members}
        if len(self.by_device) != size:
            raise ValueError("two routers of the fleet share a device id")

    def start(self):
        """Starts every agent; its stdout and stderr go to agent.out in its router directory."""
        # The routers' log captures are their syslog daemons: all up, in parallel, before the clock starts.
        with ThreadPoolExecutor(max_workers=16) as pool:
            list(pool.map(lambda m: m.router.start_log_capture(), self.members))
        self.started = time.monotonic()
        self.started_wall = time.time()
        for m in self.members:
            with open(m.router.dir / "agent.out", "w") as out:
                m.proc = m.router.start(m.router.agent_argv(), stdout=out, stderr=out)

    def _mark(self, member, step, at):
        member.at.setdefault(step, at)

    def poll(self):
        """Takes in what happened since the last call; sends each freshly
        greeted device its ApplyConfig."""
        for m in self.members:
            if "bootstrapped" not in m.at:
                crt = m.router.data("client.crt")
                try:
                    self._mark(m, "bootstrapped", max(0.0, crt.stat().st_mtime - self.started_wall))
                except FileNotFoundError:
                    pass
        fresh = self.ms.received_since(self._seen)
        self._seen += len(fresh)
        for message in fresh:
            m = self.by_device.get(message.device)
            if m is None:
                continue
            at = message.at - self.started
            kind = message.topic.split("/", 2)[2]
            if kind == "greetings":
                self._mark(m, "greeted", at)
            elif kind == "notify/metrics":
                self._mark(m, "reported", at)
            elif kind == "cmd/config":
                if m.answer is None:
                    m.answer = message.payload
                if self._answer_ok(m, message):
                    self._mark(m, "answered", at)
        for m in self.members:
            if "greeted" in m.at and m.config_sent is None:
                m.config_sent = time.monotonic() - self.started
                self.ms.apply_config(m.device, REQUEST_ID, m.profile(self.package), config_hash=m.config_hash())

    @staticmethod
    def _answer_ok(member, message):
        try:
            body = message.json()
        except ValueError:
            return False
        return body == {"c": 0, "id": REQUEST_ID, "p": {"config_hash": member.config_hash()}, "t": 11}

    def done(self):
        return all(len(m.at) == len(STEPS) for m in self.members)

    def ended(self):
        """Members whose agent has exited."""
        return [m for m in self.members if m.proc is not None and m.proc.poll() is not None]

    def run(self, timeout):
        """Follows the fleet until every router has passed every step, an
        agent has ended, or the timeout; returns whether all got through."""
        deadline = time.monotonic() + limit(timeout)
        while True:
            self.poll()
            if self.done():
                return True
            if self.ended() or time.monotonic() > deadline:
                return False
            time.sleep(0.1)

    def summary(self):
        """Per step: (step, how many routers passed it, seconds until the last of them did)."""
        rows = []
        for step in STEPS:
            times = [m.at[step] for m in self.members if step in m.at]
            rows.append((step, len(times), max(times) if times else None))
        return rows

    def error_lines(self):
        """(device, line) of every error-or-worse line in the routers' captured logs."""
        return [(m.device, f"{e['severity']} {e['ident']}: {e['msg']}")
                for m in self.members for e in m.router.logs() if e["severity"] in ERROR_SEVERITIES]

    def agent_pids(self):
        return [m.proc.pid for m in self.members if m.proc is not None and m.proc.poll() is None]

    def close(self):
        for m in self.members:
            m.router.close()


def process_figures(pid):
    """Figures of a running process: "rss", "pss" and "private" memory (KiB), "cpu" (its own
    user+sys seconds) and "children_cpu" (those of the children it has reaped)."""
    ticks = os.sysconf("SC_CLK_TCK")
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    utime, stime, cutime, cstime = (int(v) for v in fields[11:15])
    memory = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            name, _, rest = line.partition(":")
            if name in ("Rss", "Pss", "Private_Clean", "Private_Dirty"):
                memory[name] = int(rest.split()[0])
    return {"rss": memory["Rss"], "pss": memory["Pss"],
            "private": memory["Private_Clean"] + memory["Private_Dirty"],
            "cpu": (utime + stime) / ticks, "children_cpu": (cutime + cstime) / ticks}
