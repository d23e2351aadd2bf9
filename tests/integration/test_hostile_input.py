"""Hostile values on every road from the outside to a command line or a file
path: names, URLs, hosts, settings, files and package members from the
management server, and the identity the router's status tool reports. Every
value carries commands that leave a canary file in the simulation folder if a
shell ever runs them; the journal shows the exact argv of every router tool
that did run, and the agent must answer the next command afterwards."""
import base64
import io
import subprocess
import tarfile

from fixtures_measure import measure
from fixtures_service import DEVICE
from test_router_life import GROUP, PASSWD, SHADOW, content  # noqa: F401 - the content server fixture
from testbed.packages import app_files, build_package


# Leaves sim/canary-<label> behind when a shell runs it. It needs no '/' or
# blank, so it fits app names, URLs and file names too.
def _touch(label):
    return "cd${IFS}$VELMO_SIM;touch${IFS}canary-" + label


HOSTILE = [  # (label, value)
    ("quote", "it's"),
    ("quote_break", "x';" + _touch("quote_break") + ";'"),
    ("dquote_break", 'x";' + _touch("dquote_break") + ';"'),
    ("subst", "$(" + _touch("subst") + ")"),
    ("backtick", "`" + _touch("backtick") + "`"),
    ("semicolon", "x;" + _touch("semicolon")),
    ("pipe", "x|" + _touch("pipe")),
    ("amp", "x&" + _touch("amp") + "&"),
    ("backslash", "x\\';" + _touch("backslash") + ";'\\"),
    ("glob", "*?[a-z]{a,b}~"),
    ("option", "-rf"),
    ("dotdot", "../../../x"),
    ("long", "L" * 5000),
    ("newline", "x\n" + _touch("newline")),
    ("control", "x\r\t\x1b;" + _touch("control")),
    ("nul", "x\x00;" + _touch("nul")),
]
BREAKS = ("newline", "control", "nul")  # values that hold a line break, a control character or a NUL byte
VALUES = dict(HOSTILE)
# A loopback address that is exactly as long as the ping command line allows,
# so that cutting the line would drop the echo count and ping would never end.
LONG_LOOPBACK = "0x" + "0" * 102 + "7f.0.0.1"
ME = f"sr/{DEVICE}/"


def canaries(router):
    return sorted(p.name for p in router.sim.iterdir() if p.name.startswith("canary-"))


def b64(data):
    return base64.b64encode(data if isinstance(data, bytes) else data.encode()).decode()


def hostile_package(outside):
    """A package whose members try to land outside the extraction directory:
    '..' names, an absolute name, and files written through symbolic links."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz", format=tarfile.GNU_FORMAT) as tar:
        def add(name, data=b"escaped\n", kind=tarfile.REGTYPE, link=""):
            info = tarfile.TarInfo(name)
            info.type, info.linkname, info.mode = kind, link, 0o755
            if kind == tarfile.REGTYPE:
                info.size = len(data)
            tar.addfile(info, io.BytesIO(data) if kind == tarfile.REGTYPE else None)
        for rel, (text, mode) in app_files("trav", "1.0").items():
            add("trav/" + rel, text.encode() if isinstance(text, str) else text)
        add("../escape-dotdot")
        add("trav/../../escape-inner")
        add(str(outside / "escape-absolute"))
        add("trav/out", kind=tarfile.SYMTYPE, link=str(outside))
        add("trav/out/escape-through-link")
        add("trav/up", kind=tarfile.SYMTYPE, link="../../../../../../../..")
        add("trav/up" + str(outside) + "/escape-up")
    return buf.getvalue()


def settings_profile(values):
    """Each value under a key of its own and as part of a key."""
    settings = {f"HOSTILE_{label.upper()}": {"v": value} for label, value in values}
    settings.update({"HOSTILE_K" + value: {"v": label} for label, value in values})
    return settings


def test_hostile_profile_runs_only_the_intended_commands(service, router, content):  # noqa: F811
    ms = service.ms
    service.prepare(router)
    router.write("etc/passwd", PASSWD + f"p{VALUES['subst']}:x:1001:1001::/home/p:/bin/sh\n"
                 "-f:x:1002:1002::/home/f:/bin/sh\n", 0o644)
    router.write("etc/shadow", SHADOW + f"p{VALUES['subst']}:!:19000:0:99999:7:::\n-f:!:19000:0:99999:7:::\n", 0o640)
    router.write("etc/group", GROUP, 0o644)
    router.write("etc/settings.hostile", "HOSTILE_KEEP=1\n")
    router.install_app("u" + VALUES["subst"], "1.0")  # not in the profile: purged
    # Status values: the serial goes into the certificate request, the MAC names the device.
    # (The reader keeps the first 31 characters of a serial number.)
    serial = "RV'\"`id`$(id);|&\\#${IFS}*"
    router.set_status("sys", {"Product Name": "RV-5200", "Firmware Version": "6.3.10", "Serial Number": serial})
    router.set_status("lan", {"MAC Address": "a4:07:1b:c0:00:ff;" + _touch("mac")})
    outside = router.dir / "outside"
    outside.mkdir()
    (router.ovl / "etc/upper/velmo-hostile").mkdir(parents=True)
    planted = router.ovl / "etc/upper/velmo-hostile/planted"
    planted.symlink_to(outside / "victim")
    # Links planted in the shared temporary directory where the agent makes its scratch files.
    (outside / "module-dir").mkdir()
    router.path("tmp/module").symlink_to(outside / "module-dir")
    router.path("tmp/settings.ini").symlink_to(outside / "victim-settings")
    router.path("tmp/trav_1.0.tgz").symlink_to(outside / "victim-download")

    hostile_app = "hx" + "".join(VALUES[k] for k in ("subst", "backtick", "semicolon", "pipe", "amp", "quote"))
    tops = [hostile_app, "-rf", "g*?[a]"]
    package = content.add_file(hostile_app + "_1.0.tgz",
                               build_package({top: app_files(top, "1.0") for top in tops}))
    trav = content.add_file("trav_1.0.tgz", hostile_package(outside))
    # (Paths of 200 bytes and more are refused: the name stays short.)
    firmware = content.add_file("fw" + VALUES["subst"] + "';|&_6.4.bin", b"image")
    router.set_rc("fwupdate", 1)  # a failed update: no reboot in the middle of the pass
    plain = [(label, value) for label, value in HOSTILE if label not in BREAKS]
    files = {f"f{i:02}": {"path": "/etc/velmo-hostile/" + value, "data": b64(value)}
             for i, (label, value) in enumerate(HOSTILE) if label not in ("dotdot", "long", "nul")}
    files["planted"] = {"path": "/etc/velmo-hostile/planted", "data": b64("planted\n")}
    pings = {f"PingLat{i}": {"include": "Always", "args": value} for i, (_, value) in enumerate(HOSTILE)}
    pings["PingLat99"] = {"include": "Always", "args": LONG_LOOPBACK}
    pings["PingStat"] = {"include": "Always", "args": "'"}
    refused_by_length = {VALUES["long"]}
    profile = {
        "system": {"firmware": {"url": firmware.url, "version": "6.4"}, "ub": {"apps": 2, "users": 2}},
        "apps": {hostile_app: {"url": package.url, "version": "1.0"},
                 "trav": {"url": trav.url, "version": "1.0"},
                 "opt": {"url": "-o" + str(outside / "curl-output"), "version": "1.0"},
                 "glob": {"url": content.base_url + "/file/x/glob_{1,2}[0-9].tgz", "version": "1.0"},
                 "nul": {"url": f"{content.base_url}/file/x/nul_1.0.tgz\x00';{_touch('url_nul')};'", "version": "1.0"},
                 # Removals of names that are no app directory: nothing is removed.
                 "..": {"version": "deleted"}, "x/../../velmo_client": {"version": "deleted"}},
        "files": files,
        "settings": settings_profile(plain),
        "users": {**{value: {"password": "$1$s$x", "role": 0} for _, value in HOSTILE},
                  "hostilepw": {"password": "$1$s$" + VALUES["subst"] + VALUES["backtick"] + VALUES["quote"],
                                "role": 1}},
        "reporting": pings,
    }
    proc = router.start(router.agent_argv())
    ms.wait_for("greetings")
    router.wait_for_log("State: 'HANDLE_MANAGEMENT_COMMANDS'", proc=proc)
    ms.apply_config(DEVICE, 10, profile, config_hash="h10")

    # The pings first, since the profile names new metrics. Each host is one
    # argument of ping between single quotes; a host with a quote, a control
    # character or a leading '-' is not pinged, nor one too long for the line.
    pinged = [v for _, v in HOSTILE if "'" not in v and not v.startswith("-") and v not in refused_by_length
              and v.isprintable()]
    report = ms.wait_for("notify/metrics", timeout=60,
                         where=lambda m: "PingStat" in m.json()["p"].get("chv", {})).json()["p"]["chv"]
    assert {k: v for k, v in report.items() if k.startswith("Ping")} == {
        **{name: -1 for name in pings if name.startswith("PingLat")}, "PingStat": False}
    answer = ms.answer(10, timeout=120).json()
    assert answer["c"] == 1, answer

    journal = router.journal()
    root = str(router.root)
    tools = {"/usr/bin/status", "/usr/sbin/ifconfig", "/usr/bin/ping", "/usr/sbin/fwupdate", "/usr/sbin/restore",
             "/usr/sbin/adduser", "/usr/sbin/deluser"}
    assert [a for a in journal if a[0] not in tools and not a[0].startswith(root + "/opt/")] == []
    assert sorted(a[1:] for a in journal if a[0].endswith("/ping")) == sorted(
        [v, "-c", "2", "-W", "8"] for v in pinged)
    assert [a[1:] for a in journal if a[0].endswith("/fwupdate")] == [
        ["-i", root + "/tmp/module/" + firmware.name, "-n"]]
    # Every name adduser was given is one argument, exactly as the profile
    # holds it; names with control characters or a leading '-' never reached it.
    refused = {VALUES[k] for k in ("option", "long", "glob") + BREAKS}
    assert sorted(a[1:] for a in journal if a[0] == "/usr/sbin/adduser") == sorted(
        [["-D", v] for _, v in HOSTILE if v not in refused] + [["-D", "-G", "root", "hostilepw"]])
    assert "hostilepw:$1$s$" + VALUES["subst"] + VALUES["backtick"] + "it's:" in router.read("etc/shadow")
    assert [a[1:] for a in journal if a[0] == "/usr/sbin/deluser"] == [["p" + VALUES["subst"]]]
    assert "-f:x:1002" in router.read("etc/passwd"), "a name with a leading '-' is never given to deluser"
    # The restore tool got the scratch file; the settings landed as written.
    assert [a for a in journal if a[0] == "/usr/sbin/restore"] == [["/usr/sbin/restore", root + "/tmp/settings.ini"]]
    lines = router.read("etc/settings.hostile").splitlines()
    assert lines[0] == "HOSTILE_KEEP=1"
    assert sorted(lines[1:]) == sorted([f"HOSTILE_{label.upper()}={value}" for label, value in plain] +
                                       [f"HOSTILE_K{value}={label}" for label, value in plain])
    # Each app directory of the package is installed under its own name and
    # its scripts run as themselves; those the profile does not name are purged.
    for top in tops:
        app = f"{root}/opt/{top}/etc/"
        purged = [[app + "init", "stop"], [app + "uninstall"]] if top != hostile_app else []
        assert [a for a in journal if a[0].startswith(app)] == [
            [app + "install"], [app + "init", "defaults"], [app + "init", "start"]] + purged, top
        assert router.exists("opt/" + top) == (top == hostile_app)
    assert (router.root / "var/www" / hostile_app).resolve() == router.root / "opt" / hostile_app / "www"
    gone = f"{root}/opt/u{VALUES['subst']}/etc/"
    assert [a for a in journal if a[0].startswith(gone)] == [[gone + "init", "stop"], [gone + "uninstall"]]
    assert not router.exists("opt/u" + VALUES["subst"])
    assert router.exists("opt/velmo_client/etc/settings") and router.exists("var/data/velmo_client/client.key")
    # No package member left the extraction directory, no scratch file followed a
    # planted link, and no download wrote where an option would.
    assert sorted(p.name for p in outside.iterdir()) == ["module-dir"]
    assert list((outside / "module-dir").iterdir()) == []
    assert not [p for p in router.dir.rglob("escape-*")
                if not str(p).startswith((str(router.root / "opt/trav"), str(router.root / "tmp/module")))]
    # Files are written under their literal names; the planted link was replaced, not followed.
    written = router.ovl / "etc/upper/velmo-hostile"
    for entry in files.values():
        if entry["path"] != "/etc/velmo-hostile/planted":
            name = entry["path"][len("/etc/velmo-hostile/"):]
            assert (written / name).read_bytes() == base64.b64decode(entry["data"]), name
    assert not planted.is_symlink() and planted.read_text() == "planted\n"

    # The certificate request holds the serial exactly as the status tool printed it.
    text = subprocess.run(["openssl", "req", "-in", str(router.data("client.csr")), "-noout", "-text"],
                          capture_output=True, text=True, check=True).stdout
    assert serial in text and "A4:07:1B:C0:00:FF" in text
    assert service.bs.requests[0][0] == ME + "bootstrap"

    # Line breaks and NUL bytes in settings, and a NUL byte in a file's path,
    # are refused before anything is written.
    router.clear_journal()
    before = router.read("etc/settings.hostile")
    broken = [(label, VALUES[label]) for label in BREAKS]
    ms.apply_config(DEVICE, 11, {"settings": {
        **settings_profile(broken), "HOSTILE_EQ=MOD_VELMO_CLIENT_ENABLED": {"v": "0"},
        "HOSTILE_INJECT": {"v": "1\nMOD_VELMO_CLIENT_LOGLEVEL=trace"}},
        "files": {"motd": {"path": "/etc/velmo-hostile/motd\x00.bak", "data": b64("x")}}})
    answer = ms.answer(11, timeout=60).json()
    assert answer["c"] == 1 and "settings: " in answer["err_msg"], answer
    assert "files: sync_files: the path of file 'motd' holds a NUL byte." in answer["err_msg"]
    assert "settings: Setting 'HOSTILE_INJECT' is not applied: its value holds a line break." in answer["err_msg"]
    assert not (written / "motd").exists()
    assert router.read("etc/settings.hostile") == before
    assert "LOGLEVEL=trace" not in router.read("opt/velmo_client/etc/settings")

    # The agent goes on: the next command is answered.
    ms.send(DEVICE, 8, 12)
    assert ms.answer(12).json()["c"] == 0
    proc.terminate()
    assert proc.wait(30) == 0
    assert canaries(router) == []


def test_hostile_bootstrap_redirect_is_refused_and_never_run(service, router):
    """A redirect to a "host" that no host name or address looks like is refused
    before anything is written; nothing runs it, and the next reply is taken."""
    host = "127.0.0.1;" + VALUES["subst"] + VALUES["backtick"] + "'|&*"
    with open(service.pki.ca.cert) as f:
        service.bs.redirect_to = (host, service.bs_broker.port, f.read())
    service.bs.replies = ["redirect"]
    service.prepare(router)
    settings = router.read("opt/velmo_client/etc/settings")
    proc = router.start(router.agent_argv(), faketime="+0 x40")
    service.ms.wait_for("greetings")
    proc.terminate()
    assert proc.wait(30) == 0
    assert "handle_redirect_bs_msg: invalid value of srv_addr" in router.messages("velmo_client")
    assert router.read("opt/velmo_client/etc/settings") == settings
    assert canaries(router) == []


def test_hostile_ppp_interface_is_one_argument_never_an_option(router):
    """The status tool's PPP interface goes to ifconfig: as one argument, and
    never when it would read as an option."""
    for label in ("option", "subst", "backtick", "semicolon", "quote_break"):
        value = VALUES[label] if label != "option" else "-a"
        router.clear_journal()
        router.set_status("ppp", {"Interface": value, "Uptime": "N/A"})
        err = measure(router, {"DataDownR": ""}, expect_rc=3)
        ran = [argv[1:] for argv in router.journal() if argv[0].endswith("/ifconfig")]
        if label == "option":
            assert (err.strip(), ran) == ("raised: read_interface_bytes: interface name begins with '-'", [])
        else:
            assert ran == [[value]], label
    assert canaries(router) == []
