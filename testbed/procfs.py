"""Figures of a running process, read from /proc."""
from pathlib import Path


def status_kib(pid, field):
    """A 'kB' line of /proc/PID/status (VmRSS, VmHWM), in KiB."""
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise KeyError(field)
