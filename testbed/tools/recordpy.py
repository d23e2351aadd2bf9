"""The journal and exit-code conventions of record.sh, for the Python tools."""
import os


def record(argv):
    with open(os.environ["VELMO_SIM"] + "/journal", "a") as j:
        j.write("\t".join(argv) + "\n")


def rc(name):
    try:
        with open(os.environ["VELMO_SIM"] + "/rc/" + name) as f:
            return int(f.read().strip() or 0)
    except FileNotFoundError:
        return 0


def replace_file(path, text):
    """Rewrites a file as BusyBox's account tools do: the new content goes to
    a hidden file beside it (".NAME+") and is renamed over the file, which keeps
    its owner and mode; a crash leaves the old file or the new one, never a
    part of either."""
    head, name = os.path.split(path)
    temp = os.path.join(head, "." + name + "+")
    with open(temp, "w", errors="surrogateescape") as h:
        h.write(text)
        h.flush()
        os.fsync(h.fileno())
    try:
        st = os.stat(path)
        os.chown(temp, st.st_uid, st.st_gid)
        os.chmod(temp, st.st_mode & 0o7777)
    except FileNotFoundError:
        pass
    os.rename(temp, path)
