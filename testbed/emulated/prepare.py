"""Prepares the parts of the emulated router from Debian packages, once, into a
cache directory (VELMO_EMULATED_CACHE, by default /var/cache/velmo-emulated):

    debs/                 the armhf packages these come from
    kernel/vmlinuz        Debian 12's armhf multiplatform kernel
    base.cpio.gz          the initramfs without the router's own files: a static
                          BusyBox built from Debian's source package with the
                          account applets, the kernel modules for -M virt with
                          their load order, and the armhf libraries, curl and
                          openssl from Debian's armhf packages
    ready                 written last: its presence means everything is there

Every step leaves a file behind and is skipped when that file exists, so a
second run only checks. The router's own files (init, the firmware's tools)
come from testbed/emulated/guest at every boot (see testbed.emulated.router).

Usage: python3 -m testbed.emulated.prepare [--check]
"""
import gzip
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from testbed.emulated import cpio

CACHE = Path(os.environ.get("VELMO_EMULATED_CACHE", "/var/cache/velmo-emulated"))
KERNEL_META = "linux-image-armmp:armhf"
# What the agent, the watchdog and the tools they run need on the router.
GUEST_PACKAGES = ("curl:armhf", "openssl:armhf", "libpaho-mqtt1.3:armhf", "libgps28:armhf", "libstdc++6:armhf")
# Alternatives of a dependency that the chosen one makes unnecessary.
NOT_NEEDED = {"libelogind0:armhf"}
# Modules for qemu's virt machine: block and network devices, the ext4 flash, the
# overlay of /etc and the entropy source. Their dependencies are added.
MODULES = ("virtio_mmio", "virtio_blk", "virtio_net", "virtio-rng", "ext4", "crc32c_generic", "overlay")
BUSYBOX_ON = ("ADDUSER", "DELUSER", "ADDGROUP", "DELGROUP", "FEATURE_ADDUSER_TO_GROUP", "FLOCK")
# Plain users get ids from 1000 on, as on the routers; the agent reads a
# smaller group id as an administrator's.
BUSYBOX_VALUES = {"FIRST_SYSTEM_ID": "100", "LAST_SYSTEM_ID": "999", "LAST_ID": "60000",
                  "CROSS_COMPILER_PREFIX": '"arm-linux-gnueabihf-"'}


def log(text):
    print("emulated-router: " + text, flush=True)


def run(argv, **kw):
    subprocess.run(argv, check=True, **kw)


def output(argv):
    return subprocess.run(argv, check=True, capture_output=True, text=True).stdout


def ready():
    return (CACHE / "ready").exists()


def _apt_private():
    """apt options for a private list of Debian's source packages (the machine's
    own sources list stays as it is)."""
    apt = CACHE / "apt"
    (apt / "lists" / "partial").mkdir(parents=True, exist_ok=True)
    (apt / "sources").mkdir(parents=True, exist_ok=True)
    suite = output(["sh", "-c", ". /etc/os-release && echo $VERSION_CODENAME"]).strip() or "bookworm"
    (apt / "sources" / "src.sources").write_text(
        "Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: %s\nComponents: main\n"
        "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg\n" % suite)
    return ["-o", "Dir::Etc::SourceList=/dev/null", "-o", "Dir::Etc::SourceParts=%s" % (apt / "sources"),
            "-o", "Dir::State::Lists=%s" % (apt / "lists")]


def guest_package_names():
    """The armhf packages of the kernel and the guest's programs with their dependencies."""
    kernel = [line.split(":", 1)[1].strip() for line in output(["apt-cache", "depends", KERNEL_META]).splitlines()
              if line.strip().startswith("Depends:")][0]
    text = output(["apt-cache", "depends", "--recurse", "--no-recommends", "--no-suggests", "--no-conflicts",
                   "--no-breaks", "--no-replaces", "--no-enhances", "--no-pre-depends", *GUEST_PACKAGES])
    names = sorted({line for line in text.splitlines() if line and not line.startswith(" ")
                    and not line.startswith("<")} - NOT_NEEDED)
    return [kernel if kernel.endswith(":armhf") else kernel + ":armhf"] + names


def download_debs():
    debs = CACHE / "debs"
    if (debs / "done").exists():
        return debs
    debs.mkdir(parents=True, exist_ok=True)
    names = guest_package_names()
    log("downloading %d armhf packages" % len(names))
    run(["apt-get", "-qq", "-o", "APT::Sandbox::User=root", "download", *names], cwd=debs)
    (debs / "done").write_text("\n".join(names) + "\n")
    return debs


def unpack_debs(debs):
    root = CACHE / "debroot"
    if (root / ".done").exists():
        return root
    shutil.rmtree(root, ignore_errors=True)
    root.mkdir(parents=True)
    for deb in sorted(debs.glob("*.deb")):
        run(["dpkg-deb", "-x", str(deb), str(root)])
    (root / ".done").touch()
    return root


def build_busybox():
    out = CACHE / "busybox"
    if out.exists():
        return out
    src = CACHE / "src"
    shutil.rmtree(src, ignore_errors=True)
    src.mkdir(parents=True)
    apt = _apt_private()
    log("fetching BusyBox's Debian source package")
    run(["apt-get", *apt, "-qq", "update"])
    # apt checks the files against the signed index of the source packages.
    run(["apt-get", *apt, "-qq", "-o", "APT::Sandbox::User=root", "source", "--download-only", "busybox"], cwd=src)
    dsc = next(src.glob("busybox_*.dsc"))
    run(["dpkg-source", "-q", "-x", dsc.name, "bb"], cwd=src, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    bb = src / "bb"
    config = (bb / "debian" / "config" / "pkg" / "static").read_text()
    for name in BUSYBOX_ON:
        config = config.replace("# CONFIG_%s is not set" % name, "CONFIG_%s=y" % name)
    for name, value in BUSYBOX_VALUES.items():
        config = re.sub(r"(?m)^CONFIG_%s=.*$" % name, "CONFIG_%s=%s" % (name, value), config)
    (bb / ".config").write_text(config)
    log("building BusyBox for armhf")
    run(["nice", "make", "-s", "-j%d" % (os.cpu_count() or 1)], cwd=bb, stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL)
    for name, value in list(BUSYBOX_VALUES.items()) + [(n, "y") for n in BUSYBOX_ON]:
        if "CONFIG_%s=%s" % (name, value) not in (bb / ".config").read_text():
            raise RuntimeError("BusyBox configuration lost CONFIG_%s=%s" % (name, value))
    shutil.copy(bb / "busybox", str(out) + ".tmp")
    os.replace(str(out) + ".tmp", out)
    shutil.rmtree(src)
    return out


def module_depends(path):
    """The dependencies a module names in its .modinfo section."""
    m = re.search(rb"(?:^|\0)depends=([^\0]*)\0", path.read_bytes())
    return [d for d in m.group(1).decode().split(",") if d] if m else []


def module_order(kernel_dir):
    """The modules with their dependencies, each after what it depends on."""
    files = {}
    for f in (kernel_dir / "kernel").rglob("*.ko"):
        files[f.stem] = f
        files.setdefault(f.stem.replace("-", "_"), f)
    order = []

    def add(name):
        f = files.get(name) or files.get(name.replace("-", "_"))
        if f is None:
            raise RuntimeError("kernel module %s not found" % name)
        if f in order:
            return
        for dep in module_depends(f):
            add(dep)
        order.append(f)
    for name in MODULES:
        add(name)
    return order


def make_base(debroot, busybox):
    base = CACHE / "base.cpio.gz"
    if base.exists():
        return base
    stage = CACHE / "stage"
    shutil.rmtree(stage, ignore_errors=True)
    for d in ("bin", "sbin", "usr/bin", "usr/sbin", "lib/modules", "etc/ssl", "usr/lib/ssl"):
        (stage / d).mkdir(parents=True, exist_ok=True)
    shutil.copy(busybox, stage / "bin" / "busybox")
    (stage / "bin" / "sh").symlink_to("busybox")
    # The shared libraries, curl and openssl as the packages lay them out.
    for rel in ("lib", "usr/lib/arm-linux-gnueabihf"):
        shutil.copytree(debroot / rel, stage / rel, symlinks=True, dirs_exist_ok=True,
                        ignore=shutil.ignore_patterns("modules", "firmware", "*.a"))
    for prog in ("usr/bin/curl", "usr/bin/openssl"):
        shutil.copy(debroot / prog, stage / prog)
    shutil.copy(debroot / "etc/ssl/openssl.cnf", stage / "etc/ssl/openssl.cnf")
    (stage / "usr/lib/ssl/openssl.cnf").symlink_to("/etc/ssl/openssl.cnf")
    kdir = next((debroot / "lib" / "modules").iterdir())
    order = module_order(kdir)
    for f in order:
        shutil.copy(f, stage / "lib" / "modules" / f.name)
    (stage / "lib" / "modules" / "order").write_text("".join(f.name + "\n" for f in order))
    data = cpio.archive(stage)
    with gzip.open(str(base) + ".tmp", "wb", compresslevel=6) as g:
        g.write(data)
    os.replace(str(base) + ".tmp", base)
    shutil.rmtree(stage)
    return base


def copy_kernel(debroot):
    kernel = CACHE / "kernel" / "vmlinuz"
    if not kernel.exists():
        kernel.parent.mkdir(parents=True, exist_ok=True)
        # Whole or not at all: a copy cut short would pass for the kernel at the next run.
        shutil.copy(next((debroot / "boot").glob("vmlinuz-*")), str(kernel) + ".tmp")
        os.replace(str(kernel) + ".tmp", kernel)
    return kernel


def prepare():
    if ready():
        return
    if shutil.which("qemu-system-arm") is None or shutil.which("arm-linux-gnueabihf-gcc") is None:
        raise SystemExit("emulated-router: qemu-system-arm and the armhf toolchain are missing: "
                         "run scripts/install-deps emulated")
    CACHE.mkdir(parents=True, exist_ok=True)
    debroot = unpack_debs(download_debs())
    busybox = build_busybox()
    copy_kernel(debroot)
    make_base(debroot, busybox)
    (CACHE / "ready").write_text("ready\n")
    # The packages stay (a later run checks against them); what was unpacked from them goes.
    shutil.rmtree(debroot)
    log("prepared in " + str(CACHE))


def main(argv):
    if argv[1:] == ["--check"]:
        sys.exit(0 if ready() else 1)
    if argv[1:]:
        sys.exit(__doc__.split("Usage: ")[1].strip())
    prepare()


if __name__ == "__main__":
    main(sys.argv)
