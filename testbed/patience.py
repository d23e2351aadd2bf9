"""Time limits of the testbed and the tests.

Every wait is for a condition that the code under test brings about (a log
line, a file, a message, a port that completes a handshake). Its time limit is
a safeguard against a hang, never a pace: it lies far above the normal case, so
a machine busy with other work only makes a run slower, never red.

    from testbed.patience import limit, wait_until
    proc.wait(limit(30))
    wait_until(lambda: path.exists(), 30, what="the pid file")

A limit is never shorter than MIN_SECONDS: a step that takes a second on a
quiet machine can take many on a busy one. VELMO_TEST_PATIENCE (a number,
default 1) multiplies every limit at once, for a machine much slower than
usual (an emulator, say). The testbed's own wait helpers (Router.wait_for_log
and wait_until, ManagementServer.wait_for and answer, RouterProcess.wait,
Router.run, Peer, Probe, Broker.start) apply limit() to the limit they are
given; code that waits by other means passes its limit through limit().

How a test waits:
- for a log line: router.wait_for_log(text, proc=proc); for any other state of
  the router: router.wait_until(condition, proc=proc, what=...) (proc ends the
  wait at once when the agent has died); for a message: ms.wait_for, ms.answer,
  ms.metrics, bs.wait_for_requests; for anything else: wait_until() here.
- no time.sleep() to let something happen, and no short limit: leave the
  default or give the normal case's order of magnitude; limit() does the rest.
- no assertion on how long something took: a speed is a figure for bench/.
  A lower bound that is behaviour (a pause ran in full) is fine: load only
  makes it truer.
- router.logs() and messages() hold every line logged before the call: a line
  the agent logged before a message the test has received is there.
- "nothing else arrived": peer.received_so_far(topic) collects up to a marker
  of the test's own, not until a quiet spell.
- no assertion on a state that lasts a fixed time (a process during the five
  seconds before it is killed); assert on what stays (whose child it is).
- under faketime "+0 xN" every limit of the agent shrinks N times, its waits
  for the service's replies too (30 s become 0.6 s at x50): speed up only as
  far as the test needs.
"""
import os
import time

PATIENCE = float(os.environ.get("VELMO_TEST_PATIENCE") or 1)
MIN_SECONDS = 60
POLL_SECONDS = 0.02


def limit(seconds):
    """The time limit for a wait that normally ends well within `seconds` (None, no limit, stays None)."""
    return None if seconds is None else max(seconds, MIN_SECONDS) * PATIENCE


def wait_until(condition, timeout, what="condition", ended=None, detail=lambda: ""):
    """Polls condition() until it returns a true value, and returns that value. Raises AssertionError
    when limit(timeout) seconds have passed, or at once when ended() is true (the process that was
    to bring the condition about has gone); detail() is added to the message."""
    seconds = limit(timeout)
    deadline = time.monotonic() + seconds
    while True:
        value = condition()
        if value:
            return value
        gone = ended is not None and ended()
        if gone:
            # What the process did before it ended may have brought the condition about.
            value = condition()
            if value:
                return value
        if gone or time.monotonic() > deadline:
            raise AssertionError(f"{what} not met within {seconds:g}s ({'process ended' if gone else 'timeout'})"
                                 + detail())
        time.sleep(POLL_SECONDS)
