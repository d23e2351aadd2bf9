"""The "newc" cpio format that the kernel unpacks as an initramfs, written
without the cpio program: files, directories and symbolic links of a tree,
all owned by root."""
import os
import stat
from pathlib import Path


def _entry(name, mode, data, ino, nlink=1):
    name_b = name.encode() + b"\0"
    header = b"070701" + b"".join(b"%08X" % v for v in (
        ino, mode, 0, 0, nlink, 0, len(data), 0, 0, 0, 0, len(name_b), 0))
    pad = b"\0" * ((4 - (len(header) + len(name_b)) % 4) % 4)
    return header + name_b + pad + data + b"\0" * ((4 - len(data) % 4) % 4)


def archive(top, prefix=""):
    """The cpio archive (bytes) of the tree at top; names are relative to it."""
    top = Path(top)
    parts = []
    ino = 1
    for dirpath, dirnames, filenames in os.walk(top):
        dirnames.sort()
        rel_dir = os.path.relpath(dirpath, top)
        for name in [None] + sorted(filenames) + [d for d in dirnames if os.path.islink(os.path.join(dirpath, d))]:
            path = dirpath if name is None else os.path.join(dirpath, name)
            rel = rel_dir if name is None else os.path.normpath(os.path.join(rel_dir, name))
            if rel == ".":
                continue
            st = os.lstat(path)
            if stat.S_ISLNK(st.st_mode):
                data = os.readlink(path).encode()
            elif stat.S_ISREG(st.st_mode):
                data = Path(path).read_bytes()
            else:
                data = b""
            parts.append(_entry(prefix + rel, st.st_mode, data, ino, 2 if stat.S_ISDIR(st.st_mode) else 1))
            ino += 1
    parts.append(_entry("TRAILER!!!", 0, b"", 0))
    return b"".join(parts)
