"""An emulated router: qemu-system-arm's virt machine with Debian's armhf
kernel, a BusyBox userland and a persistent flash image, in the network
namespace of the calling process.

    vm = EmulatedRouter(workdir)      # flash image and initramfs in workdir
    vm.boot()
    vm.wait_console("velmo-router: booted")
    vm.put("/tmp/app.tgz", data)      # through the control channel
    rc, out = vm.run("app-install /tmp/app.tgz")
    vm.power_cut()                    # SIGKILL of qemu; vm.boot() starts again

qemu's user-mode network gives the guest 10.0.2.15; the guest reaches this
namespace's loopback as 10.0.2.2. A control channel (a BusyBox nc service in
the guest, port 2323) is forwarded to a port of the loopback here.

With -no-reboot, a reboot(2) in the guest ends qemu with status 0, as a power
off does; the console line tells them apart. A reboot is followed by the next
boot at once (boots counts them), as the hardware would.
"""
import gzip
import os
import re
import signal
import socket
import subprocess
import threading
import time
from pathlib import Path

from testbed.emulated import cpio, prepare
from testbed.netns import free_port
from testbed.patience import limit

GUEST = Path(__file__).resolve().parent / "guest"
# The address under which the guest reaches the host side's loopback.
HOST_ADDRESS = "10.0.2.2"
FLASH_MIB = 64
REBOOT_LINE = "reboot: Restarting system"
CONTROL_END = re.compile(r"velmo-control: (\d+)\n\Z")


class EmulatedRouter:
    def __init__(self, workdir, mac="a4:07:1b:c0:00:ff", memory_mib=256):
        self.dir = Path(workdir)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.flash = self.dir / "flash.img"
        self.console_path = self.dir / "console.log"
        self.mac = mac
        self.memory_mib = memory_mib
        self.control_port = free_port()
        self.boots = 0
        self.proc = None
        self.boot_offset = 0  # where the console of the latest boot begins
        self._lock = threading.Condition()
        self._closing = False
        self._initrd = self._make_initrd()
        if not self.flash.exists():
            with open(self.flash, "wb") as f:
                f.truncate(FLASH_MIB << 20)
            subprocess.run(["mkfs.ext4", "-q", "-F", "-L", "flash", str(self.flash)], check=True)

    def _make_initrd(self):
        """The prepared base archive followed by the router's own files: the
        kernel unpacks both, the second over the first."""
        initrd = self.dir / "initrd.gz"
        base = (prepare.CACHE / "base.cpio.gz").read_bytes()
        initrd.write_bytes(base + gzip.compress(cpio.archive(GUEST), compresslevel=6))
        return initrd

    def argv(self):
        return ["qemu-system-arm", "-M", "virt", "-cpu", "cortex-a15", "-smp", "1", "-m", str(self.memory_mib),
                "-display", "none", "-monitor", "none", "-serial", "stdio", "-no-reboot",
                "-kernel", str(prepare.CACHE / "kernel" / "vmlinuz"), "-initrd", str(self._initrd),
                "-append", "console=ttyAMA0 quiet panic=-1",
                "-drive", "file=%s,format=raw,if=none,id=flash,cache=writeback" % self.flash,
                "-device", "virtio-blk-device,drive=flash",
                "-netdev", "user,id=net,hostfwd=tcp:127.0.0.1:%d-:2323" % self.control_port,
                "-device", "virtio-net-device,netdev=net,mac=" + self.mac,
                "-device", "virtio-rng-device"]

    # ----- power ---------------------------------------------------------------

    def boot(self):
        """Powers the router on (it must be off)."""
        with self._lock:
            if self.proc is not None and self.proc.poll() is None:
                raise RuntimeError("the emulated router is already on")
            self._start_locked()

    def _start_locked(self):
        with open(self.console_path, "ab") as console:
            self.boot_offset = console.tell()
            self.proc = subprocess.Popen(self.argv(), stdin=subprocess.DEVNULL, stdout=console,
                                         stderr=subprocess.STDOUT)
        self.boots += 1
        self._lock.notify_all()
        threading.Thread(target=self._watch, args=(self.proc,), daemon=True).start()

    def _watch(self, proc):
        """Boots again after a reboot of the guest; a power off stays off."""
        code = proc.wait()
        with self._lock:
            rebooted = code == 0 and REBOOT_LINE in self.console(self.boot_offset)
            if proc is self.proc and rebooted and not self._closing:
                self._start_locked()
            self._lock.notify_all()

    def power_cut(self):
        """SIGKILL of qemu: the guest loses what it had not written to the flash."""
        with self._lock:
            proc = self.proc
            self.proc = None
        if proc is not None and proc.poll() is None:
            proc.send_signal(signal.SIGKILL)
            proc.wait()

    def wait_for_boot(self, count, timeout=180):
        """Waits until the router has been started count times in all."""
        with self._lock:
            if not self._lock.wait_for(lambda: self.boots >= count, limit(timeout)):
                raise TimeoutError("the emulated router did not start again (%d boots)" % self.boots)

    def close(self):
        self._closing = True
        self.power_cut()

    # ----- console -------------------------------------------------------------

    def console(self, since=0):
        """The console text (kernel, init and the system log) from a byte offset."""
        try:
            with open(self.console_path, "rb") as f:
                f.seek(since)
                return f.read().decode(errors="replace")
        except FileNotFoundError:
            return ""

    def wait_console(self, pattern, since=None, timeout=240, count=1):
        """Waits until a console line (from the offset since, by default the
        latest boot's beginning) matches the regular expression count times;
        returns the matches."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + limit(timeout)
        while True:
            start = self.boot_offset if since is None else since
            found = [m.group(0) for m in regex.finditer(self.console(start))]
            if len(found) >= count:
                return found
            if time.monotonic() > deadline:
                raise TimeoutError("no console line %r (%d of %d) in %d s; console end:\n%s" % (
                    pattern, len(found), count, timeout, self.console(start)[-3000:]))
            time.sleep(0.2)

    # ----- control channel -----------------------------------------------------

    def _request(self, head, body, timeout):
        """Sends one request; retries while qemu accepts connections that the
        guest does not yet serve (they end without the closing line)."""
        deadline = time.monotonic() + limit(timeout)
        while True:
            try:
                with socket.create_connection(("127.0.0.1", self.control_port), timeout=30) as s:
                    s.settimeout(max(1.0, deadline - time.monotonic()))
                    s.sendall(head.encode() + b"\n" + body)
                    s.shutdown(socket.SHUT_WR)
                    chunks = []
                    while True:
                        chunk = s.recv(65536)
                        if not chunk:
                            break
                        chunks.append(chunk)
                text = b"".join(chunks).decode(errors="replace")
                m = CONTROL_END.search(text)
                if m:
                    return int(m.group(1)), text[:m.start()]
            except OSError:
                pass
            if time.monotonic() > deadline:
                raise TimeoutError("the control channel of the emulated router did not answer " + head)
            time.sleep(0.5)

    def run(self, script, timeout=120):
        """Runs a shell script as root in the guest: (exit status, output)."""
        return self._request("run", script.encode(), timeout)

    def check(self, script, timeout=120):
        """run(), raising when the script fails; returns the output."""
        code, out = self.run(script, timeout)
        if code != 0:
            raise RuntimeError("guest script failed (%d): %s\n%s" % (code, script, out))
        return out

    def put(self, path, data, timeout=120):
        code, out = self._request("put " + path, bytes(data), timeout)
        if code != 0:
            raise RuntimeError("could not write %s in the guest: %s" % (path, out))

    def read(self, path):
        return self.check("cat " + path)
