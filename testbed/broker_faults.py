"""The management broker killed (SIGKILL) and restarted while the real agent
answers a command or sends a metrics report, with every answer counted at the
management server. The integration test and bench/broker_faults share this.

    runs = BrokerFaults(service, router, device, seed=7)
    runs.setup()                          # bootstrap, then one calibrating run of each case
    tally = runs.run("snapshot", 100)     # runs, delivered, duplicates, lost, findings
    runs.close()

Cases, each run making one answer and killing the broker once:
    apply_config  a profile that changes a setting (the sync restarts eth), answered after the sync
    snapshot      the router's configuration as a profile
    reboot        the router restarts, and the restarted agent answers from reboot_request.json
    metrics       a metrics report, made due at once by a profile that asks for a new metric
The kill comes at a random moment (drawn from the seed and the run) after the agent took the command (for a
reboot: after it connected again; for a report: when it entered REPORT_METRICS), up to half as long again as
the answer took to arrive in the calibrating run, so it falls before, during and after the publication. The
broker comes back once the agent has failed a reconnection, so the management server has subscribed again
before the agent can publish (the broker keeps nothing across a restart). A run ends with a marker command
answered after the reconnection: by then the agent has resent everything it held. An answer that arrived is
delivered, every further copy of it a duplicate, one that never came lost. A lost answer that the killed broker
had acknowledged to the agent (PUBACK, or PUBCOMP for QoS 2) was the broker's to deliver: the agent's part
ended there, and the broker keeps nothing across a kill. It is counted apart, as lost in the broker.
"""
import random
import re
import signal
import time
from dataclasses import dataclass, field

CASES = ("apply_config", "snapshot", "reboot", "metrics")
FAKETIME = "+0 x10"  # the agent's 20-second pause before reconnecting takes 2 s
ANSWER_TYPES = {"apply_config": 11, "snapshot": 9, "reboot": 7}
ANSWER_TOPICS = {"apply_config": "cmd/config", "snapshot": "cmd/snapshot", "reboot": "cmd/reboot",
                 "metrics": "notify/metrics"}
METRIC_NAMES = ("MoOperator", "MoBand")


@dataclass
class Tally:
    runs: int = 0
    delivered: int = 0
    duplicates: int = 0
    lost: int = 0  # by the agent
    lost_in_broker: int = 0  # acknowledged by the broker, which was killed before it delivered them
    findings: list = field(default_factory=list)

    def add(self, other):
        self.runs += other.runs
        self.delivered += other.delivered
        self.duplicates += other.duplicates
        self.lost += other.lost
        self.lost_in_broker += other.lost_in_broker
        self.findings += other.findings


class BrokerFaults:
    def __init__(self, service, router, device, seed, log=print):
        self.service = service
        self.ms = service.ms
        self.broker = service.ms_broker
        self.router = router
        self.device = device
        self.seed = seed
        self.log = log
        self.proc = None
        self.next_id = 5000
        self.ip = 0
        self.reporting = None  # the metric the current profile asks for
        self.window = {case: 0.5 for case in CASES}

    # ----- the agent -----------------------------------------------------------

    def start(self):
        self.router.clear_logs()
        self.proc = self.router.start(self.router.agent_argv(), faketime=FAKETIME)

    def close(self):
        if self.proc is not None:
            self.proc.kill()

    def setup(self, cases=CASES):
        r = self.router
        r.write("etc/settings.eth", "ETH_IP=192.168.1.1\n")
        r.init_script("eth", "sleep 2")  # 0.2 s sped up: the answer of a sync comes a little later
        # Reports come only when a run makes one due (and once after each start).
        self.service.prepare(r, level="debug", MONITORING_INTERVAL=100000)
        self.start()
        self.ms.wait_for("greetings", timeout=60)
        self.wait_log("State: 'HANDLE_MANAGEMENT_COMMANDS'", 0)
        self.apply({"settings": {"ETH_IP": {"v": "10.0.0.1"}}})  # the file's hash is stored
        for case in cases:
            took = self.run_one(case, 0, kill=False)
            self.window[case] = max(0.05, 1.5 * took)

    # ----- one run -------------------------------------------------------------

    def new_id(self):
        self.next_id += 1
        return self.next_id

    def apply(self, profile):
        request_id = self.new_id()
        self.ms.apply_config(self.device, request_id, profile)
        self.ms.answer(request_id, type_code=11, timeout=60)

    def wait_log(self, text, start, timeout=60):
        """Waits for a line with `text` among the lines captured from the start-th on."""
        found = []

        def seen():
            found.extend(i for i, e in enumerate(self.router.logs()[start:], start) if text in e["msg"])
            return found
        self.router.wait_until(seen, timeout=timeout, proc=self.proc, what=repr(text))
        return found[0] + 1

    def send(self, case):
        """Sends what makes the case's answer; returns the answer's id and the log line to time the kill from."""
        request_id = self.new_id()
        received = "MQTT Received: QoS 2, retained 0, topic sr/cmd/%s/" % self.device
        if case == "apply_config":
            self.ip += 1
            self.ms.apply_config(self.device, request_id, {"settings": {"ETH_IP": {"v": f"10.1.{self.ip % 250}.1"}}})
            return request_id, received + "config"
        if case == "snapshot":
            self.ms.send(self.device, 8, request_id)
            return request_id, received + "snapshot"
        if case == "reboot":
            self.ms.send(self.device, 6, request_id)
            assert self.proc.wait(60) == -signal.SIGHUP, "the router's namespace was rebooted"
            self.start()
            return request_id, "Connection to '127.0.0.1' established."
        # A profile asking for a metric the last one did not: the report is due at once.
        self.reporting = METRIC_NAMES[1] if self.reporting == METRIC_NAMES[0] else METRIC_NAMES[0]
        self.ms.apply_config(self.device, request_id, {"reporting": {self.reporting: {"include": "Always"}}})
        return request_id, "State: 'REPORT_METRICS'"

    def run_one(self, case, run, kill=True):
        """One run; returns how long the answer took from the timing line (without a kill) or a Tally."""
        rng = random.Random(f"{self.seed}-{case}-{run}")
        start, log_start = len(self.ms.messages()), len(self.router.logs())
        broker_start = len(self.broker.log())
        reports = len(self.ms.messages("notify/metrics"))
        request_id, anchor = self.send(case)
        log_start = 0 if case == "reboot" else log_start  # a restarted router's capture starts afresh
        self.wait_log(anchor, log_start)
        anchored = time.monotonic()
        if not kill:
            if case == "metrics":
                return self.ms.metrics(count=reports + 1, timeout=60).at - anchored
            return self.ms.answer(request_id, type_code=ANSWER_TYPES[case], timeout=60).at - anchored
        delay = rng.uniform(0, self.window[case])
        time.sleep(delay)
        killed = len(self.router.logs())
        self.broker.kill()
        self.wait_log("Next attempt in", killed)
        acked = self.ms.subscriptions_acked
        onlines = len(self.online_messages())
        self.broker.start()
        self.ms.wait_subscribed(acked + len(self.ms.TOPICS))
        # The restarted broker's log: has the agent come before the server was subscribed again?
        early = (" as " + self.device) in self.broker.log().rsplit("--- start", 1)[-1]
        self.router.wait_until(lambda: len(self.online_messages()) > onlines, timeout=60, proc=self.proc,
                               what="online again")
        marker = self.new_id()
        self.ms.send(self.device, 99, marker, suffix="marker")
        self.ms.answer(marker, timeout=60)
        acknowledged = self.acknowledged(ANSWER_TOPICS[case], self.broker.log()[broker_start:])
        return self.count(case, run, request_id, start, log_start, delay, early, acknowledged)

    def online_messages(self):
        return [m for m in self.ms.messages("notify/online") if m.json()["p"]["online"]]

    def acknowledged(self, suffix, log):
        """Whether a broker acknowledged to the agent a publication on sr/<device>/<suffix>, in its log."""
        topic = f"sr/{self.device}/{suffix}"
        for life in log.split("--- start"):
            for mid in re.findall(r"Received PUBLISH from %s \(d\d, q\d, r\d, m(\d+), '%s'" % (
                    re.escape(self.device), re.escape(topic)), life):
                if re.search(r"Sending PUB(ACK|COMP) to %s \(m%s[,)]" % (re.escape(self.device), mid), life):
                    return True
        return False

    def count(self, case, run, request_id, start, log_start, delay, early, acknowledged):
        tally = Tally(runs=1)
        what = f"run {run} ({case}, kill {delay * 1000:.0f} ms after the command)"
        if early:
            tally.findings.append(f"{what}: the agent reconnected before the server had subscribed again")
        if case == "metrics":
            lines = [e["msg"] for e in self.router.logs()[log_start:]]
            made = sum(m == "State: 'REPORT_METRICS'" for m in lines) - sum(
                m.startswith(("Skipping metrics report", "Failure while preparing a report")) for m in lines)
            reports = [m.payload for m in self.ms.received_since(start) if m.topic.endswith("/notify/metrics")]
            copies = len(reports)
            distinct = len(set(reports))
            tally.delivered = distinct
            tally.lost = max(0, made - distinct)
            # The profile that made the report due is answered too, by the sync that follows (after the marker).
            try:
                self.ms.answer(request_id, type_code=11, timeout=30)
            except AssertionError:
                tally.findings.append(f"{what}: the ApplyConfig that asked for the report was not answered")
        else:
            copies = len(self.ms.answers(request_id, ANSWER_TYPES[case]))
            distinct = min(copies, 1)
            tally.delivered = distinct
            tally.lost = 1 - distinct
        tally.duplicates = copies - distinct
        if tally.lost and acknowledged:
            tally.lost_in_broker, tally.lost = tally.lost, 0
            self.log(f"{what}: the answer was acknowledged by the broker, which was killed before it delivered it")
        if tally.lost:
            tally.findings.append(f"{what}: {tally.lost} answer(s) lost")
        return tally

    def run(self, case, count, first=1):
        tally = Tally()
        for run in range(first, first + count):
            one = self.run_one(case, run)
            tally.add(one)
            for finding in one.findings:
                self.log(finding)
        return tally
