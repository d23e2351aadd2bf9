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
