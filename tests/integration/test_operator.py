"""What a person putting the agent on a router sees: the command line, the
config check, why a connection failed, and the status on the router."""
import json
import re
import shutil
import subprocess

import pytest

from fixtures_service import DEVICE
from testbed.brokers import Broker, free_port
from testbed.pki import Credential, make_csr, make_ec_key
from testbed.router import REPO, program

GOOD = ("MOD_VELMO_CLIENT_ENABLED=1\nMOD_VELMO_CLIENT_BOOTSTRAPSERVER=bs.example.net\n"
        "MOD_VELMO_CLIENT_BOOTSTRAPPORT=8883\nMOD_VELMO_CLIENT_LOGLEVEL=info\n"
        "MOD_VELMO_CLIENT_KEEPALIVE_INTERVAL=60\nMOD_VELMO_CLIENT_MONITORING_ENABLED=1\n"
        "MOD_VELMO_CLIENT_MONITORING_INTERVAL=5\n")


def run(argv, **kw):
    return subprocess.run([str(a) for a in argv], capture_output=True, text=True, timeout=30, **kw)


# ----- command line -------------------------------------------------------------------------------------------


@pytest.mark.parametrize("prog, args, status, out, err", [
    ("velmo_client", ["-h"], 0, r"^usage: velmo_client \[-d DIR\] \[--check\]", r"^$"),
    ("velmo_client", ["--help"], 0, r"--check +check the settings file", r"^$"),
    ("velmo_client", ["-V"], 0, r"^velmo_client \d+\.\d+\.\d+\n$", r"^$"),
    ("velmo_client", ["--version"], 0, r"^velmo_client \d+\.\d+\.\d+\n$", r"^$"),
    ("velmo_client", ["--bogus"], 2, r"^$", r"unknown option '--bogus'\nusage: velmo_client"),
    ("velmo_client", ["-x"], 2, r"^$", r"unknown option '-x'\nusage:"),
    ("velmo_client", ["-d"], 2, r"^$", r"option '-d' needs an argument\nusage:"),
    ("velmo_client", ["-d", "{top}", "stray"], 2, r"^$", r"unexpected argument 'stray'\nusage:"),
    ("velmo_watchdog", ["--help"], 0, r"^usage: velmo_watchdog\n", r"^$"),
    ("velmo_watchdog", ["-V"], 0, r"^velmo_watchdog \d+\.\d+\.\d+\n$", r"^$"),
    ("velmo_watchdog", ["-d", "{top}"], 2, r"^$", r"unknown option '-d'\nusage: velmo_watchdog"),
    ("velmo_watchdog", ["stray"], 2, r"^$", r"unexpected argument 'stray'\nusage: velmo_watchdog"),
])
def test_command_line_is_answered_before_any_file_is_read(tmp_path, prog, args, status, out, err):
    # A top directory whose settings file cannot be read: nothing here may get that far.
    top = tmp_path / "top"
    (top / "opt/velmo_client/etc").mkdir(parents=True)
    (top / "opt/velmo_client/etc/settings").mkdir()
    done = run([program(prog)] + [a.format(top=top) for a in args])
    assert done.returncode == status, done.stderr
    assert re.search(out, done.stdout), done.stdout
    assert re.search(err, done.stderr), done.stderr
    version = re.search(r'project\(velmo VERSION (\S+)', (REPO / "CMakeLists.txt").read_text()).group(1)
    if "-V" in args or "--version" in args:
        assert done.stdout == f"{prog} {version}\n"


# ----- the config check -----------------------------------------------------------------------------------------


def check(router):
    return run([program("velmo_client"), "-d", router.root, "--check"])


@pytest.mark.parametrize("settings, said", [
    (GOOD.replace("KEEPALIVE_INTERVAL=60", "KEEPALIVE_INTERVAL=sixty"),
     "MOD_VELMO_CLIENT_KEEPALIVE_INTERVAL='sixty' is not a whole number (valid: 0 to 65535 seconds); 0 is used"),
    (GOOD.replace("KEEPALIVE_INTERVAL=60", "KEEPALIVE_INTERVAL=70000"),
     "MOD_VELMO_CLIENT_KEEPALIVE_INTERVAL='70000' is out of range (valid: 0 to 65535 seconds); 65535 is used"),
    (GOOD.replace("_ENABLED=1", "_ENABLED=yes", 1), "MOD_VELMO_CLIENT_ENABLED='yes' is not 0 or 1; it is taken as 0 (off)"),
    (GOOD.replace("BOOTSTRAPPORT=8883", "BOOTSTRAPPORT=port1"),
     "MOD_VELMO_CLIENT_BOOTSTRAPPORT='port1' is not a whole number (valid: 1 to 65535); 0 is used"),
    (GOOD.replace("BOOTSTRAPPORT=8883", "BOOTSTRAPPORT=0"),
     "MOD_VELMO_CLIENT_BOOTSTRAPPORT='0' is out of range (valid: 1 to 65535); the agent cannot bootstrap"),
    (GOOD.replace("MONITORING_INTERVAL=5", "MONITORING_INTERVAL=5m"),
     "MOD_VELMO_CLIENT_MONITORING_INTERVAL='5m' is not a whole number (valid: 0 to 35791394 minutes); 5 is used"),
    (GOOD.replace("LOGLEVEL=info", "LOGLEVEL=INFO"),
     "MOD_VELMO_CLIENT_LOGLEVEL='INFO' is not one of error, warning, info, debug, trace; the agent does not start"),
    (GOOD.replace("MOD_VELMO_CLIENT_BOOTSTRAPSERVER=bs.example.net\n", ""),
     "MOD_VELMO_CLIENT_BOOTSTRAPSERVER is not set; the agent cannot bootstrap"),
    (GOOD.replace("bs.example.net", "bs example"),
     "MOD_VELMO_CLIENT_BOOTSTRAPSERVER='bs example' is not a host name or address; the agent cannot bootstrap"),
    (GOOD + "MOD_VELMO_CLIENT_KEEPALIVE=30\n",
     "MOD_VELMO_CLIENT_KEEPALIVE='30' is not a setting of the agent; it is ignored"),
    (GOOD + "mod_velmo_client_loglevel=debug\n",
     "MOD_VELMO_CLIENT_LOGLEVEL is given more than once; its first value 'info' is used"),
    (None, "Settings file '{root}/opt/velmo_client/etc/settings' cannot be read (No such file or directory): every "
           "setting takes its default, so the agent is disabled, has no bootstrap server and does not start"),
])
def test_the_config_check_names_the_key_the_value_and_the_range(router, pki, settings, said):
    router.write("opt/velmo_client/etc/ca.crt.default", open(pki.ca.cert).read())
    router.write_settings(GOOD)
    done = check(router)
    assert (done.returncode, done.stdout) == (0, f"Settings '{router.root}/opt/velmo_client/etc/settings' and "
                                                 f"credentials in '{router.root}/var/data/velmo_client/' are in order.\n")
    if settings is None:
        router.path("opt/velmo_client/etc/settings").unlink()
    else:
        router.write_settings(settings)
    done = check(router)
    assert done.returncode == 1
    assert done.stdout.splitlines() == [said.format(root=router.root), "1 problem found."]


def test_the_config_check_finds_wrong_credential_files(router, pki):
    router.write_settings(GOOD)
    client = pki.client("dev-1")
    other = pki.other_client("dev-1")
    cases = [
        ({}, ["No CA certificate: neither '{data}ca.crt' nor '{root}/opt/velmo_client/etc/ca.crt.default' "
              "exists; the agent cannot verify its servers"]),
        # A private key given as the CA file.
        ({"ca.crt": open(pki.server.key).read()},
         ["CA file '{data}ca.crt' holds no certificate",
          "CA file '{data}ca.crt' holds a private key; it must hold certificates only"]),
        # A server certificate given as the CA file.
        ({"ca.crt": open(pki.server.cert).read()},
         ["CA file '{data}ca.crt': '/O=Velmo Test/CN=server' is not a CA certificate"]),
        # A client certificate with another device's key; a record without an address.
        ({"ca.crt": open(pki.ca.cert).read(), "client.crt": open(client.cert).read(),
          "client.key": open(other.key).read(), "management-server.json": '{"addr":"","port":-1}'},
         ["Client certificate '{data}client.crt' does not belong to the key '{data}client.key' "
          "(missing or another key)",
          "Management server record '{data}management-server.json' holds no usable address and port "
          "({{\"addr\":\"\",\"port\":-1}}); the agent bootstraps again"]),
    ]
    for files, said in cases:
        for name in ("ca.crt", "client.crt", "client.key", "management-server.json"):
            router.data(name).unlink(missing_ok=True)
        for name, text in files.items():
            router.data(name).write_text(text)
        done = check(router)
        expected = [s.format(data=f"{router.root}/var/data/velmo_client/", root=router.root) for s in said]
        assert (done.returncode, done.stdout.splitlines()[:-1]) == (1, expected), files.keys()


def test_the_agent_warns_at_start_of_each_setting_it_cannot_take_as_meant(router):
    router.write_settings(GOOD.replace("BOOTSTRAPSERVER=bs.example.net", "BOOTSTRAPSERVER=127.0.0.1")
                          .replace("KEEPALIVE_INTERVAL=60", "KEEPALIVE_INTERVAL=sixty")
                          .replace("BOOTSTRAPPORT=8883", f"BOOTSTRAPPORT={free_port()}"))
    proc = router.start(router.agent_argv())
    router.wait_for_log("Starting velmo_client", proc=proc, ident="velmo_client")
    proc.terminate()
    proc.wait(30)
    assert router.messages("velmo_client", severity="warning")[:1] == [
        "Settings: MOD_VELMO_CLIENT_KEEPALIVE_INTERVAL='sixty' is not a whole number (valid: 0 to 65535 seconds); "
        "0 is used."]

    # Without a settings file the agent cannot start, and says why first.
    router.path("opt/velmo_client/etc/settings").unlink()
    done = run(router.agent_argv())
    assert done.returncode == 1
    assert done.stderr.splitlines()[0].startswith(
        f"velmo_client: Settings file '{router.root}/opt/velmo_client/etc/settings' cannot be read")


# ----- why a connection failed ----------------------------------------------------------------------------------


def expired_server(pki, directory):
    """A server certificate of the test CA for 127.0.0.1 that ran out in 2020."""
    key = make_ec_key(directory / "expired.key")
    csr = make_csr(key, "/O=Velmo Test/CN=expired", directory / "expired.csr")
    ext = directory / "expired.ext"
    ext.write_text("basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                   "extendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n")
    cert = directory / "expired.crt"
    done = run(["faketime", "2020-01-01 00:00:00", "openssl", "x509", "-req", "-in", csr, "-CA", pki.ca.cert,
                "-CAkey", pki.ca.key, "-set_serial", "7", "-days", "1", "-sha256", "-extfile", ext, "-out", cert])
    assert done.returncode == 0, done.stderr
    return Credential(str(cert), key)


def refusing(broker):
    """The broker asks for a user name: an anonymous session is refused with CONNACK 5."""
    broker.conf_path.write_text(broker.conf_path.read_text().replace("allow_anonymous true",
                                                                      "allow_anonymous false"))
    return broker


CONNECTION_CASES = {
    "another CA": (lambda pki, d: Broker("tls", d, pki, server_credential=pki.other_server).start(),
                   "(the broker's certificate was refused: unable to get local issuer certificate "
                   "(unknown CA: the CA file does not hold the CA that signed it))"),
    "expired certificate": (lambda pki, d: Broker("tls", d, pki, server_credential=expired_server(pki, d)).start(),
                            "(the broker's certificate was refused: certificate has expired "
                            "(expired certificate, or a wrong clock on the router))"),
    "wrong host name": (lambda pki, d: Broker("tls", d, pki,
                                              server_credential=pki.server_for("far", "DNS:far.example")).start(),
                        "(the broker's certificate was refused: IP address mismatch "
                        "(host name mismatch: it is not made out for '127.0.0.1'))"),
    "closed port": (lambda pki, d: type("Closed", (), {"host": "127.0.0.1", "port": free_port(),
                                                       "stop": lambda self: None})(),
                    "(connection refused by '127.0.0.1' port {port} (no broker listens there))"),
    "session refused": (lambda pki, d: refusing(Broker("tls", d, pki)).start(),
                        "the broker refused the session: not authorized (CONNACK code 5)"),
}


@pytest.mark.parametrize("case", CONNECTION_CASES)
def test_a_failed_connection_says_why_once_per_attempt(router, pki, tmp_path, case):
    make, cause = CONNECTION_CASES[case]
    broker = make(pki, tmp_path)
    try:
        router.write("opt/velmo_client/etc/ca.crt.default", open(pki.ca.cert).read())
        router.write_settings(GOOD.replace("bs.example.net", broker.host)
                              .replace("BOOTSTRAPPORT=8883", f"BOOTSTRAPPORT={broker.port}"))
        proc = router.start(router.agent_argv(), faketime="+0 x20")
        router.wait_for_log(lambda e: e["msg"].startswith("Next bootstrap attempt"), proc=proc, timeout=60)
        router.wait_for_log(lambda e: len([m for m in router.messages("velmo_client")
                                           if m.startswith("Next bootstrap attempt")]) >= 2, proc=proc, timeout=60)
        proc.terminate()
        proc.wait(30)
    finally:
        broker.stop()
    errors = router.messages("velmo_client", severity="err")
    failures = [m for m in errors if m.startswith("Connection to")]
    pauses = [m for m in errors if m.startswith("Next bootstrap attempt")]
    code = 5 if case == "session refused" else -1
    expected = (f"Connection to '127.0.0.1:{broker.port}' failed [{code}]: '"
                + ("" if code == 5 else "Destination unreachable or handshake error ")
                + cause.format(port=broker.port) + "'")
    # One line per attempt, nothing else at error level.
    assert failures[:2] == [expected, expected]
    assert len(failures) == len(pauses) and len(errors) == len(failures) + len(pauses)


# ----- the status on the router ---------------------------------------------------------------------------------


def test_init_status_tells_what_the_agent_does(service, router):
    service.prepare(router, MONITORING_INTERVAL=1)
    reporting = {"MoTechnology": {"include": "Always"}}
    router.data("config_profile.conf").write_text(json.dumps({"reporting": reporting}))
    shutil.copy(REPO / "packaging/etc/init", router.path("opt/velmo_client/etc/init"))
    init = router.path("opt/velmo_client/etc/init")
    # The init script knows the agent by the installed program.
    agent = router.path("opt/velmo_client/bin/velmo_client")
    agent.parent.mkdir(exist_ok=True)
    shutil.copy(program("velmo_client"), agent)

    # File times stay real; the report period of a minute passes in six seconds.
    proc = router.start([str(agent), "-d", str(router.root)], faketime="+0 x10", env={"NO_FAKE_STAT": "1"})
    service.ms.wait_for("greetings", timeout=60)
    service.ms.metrics(timeout=60)
    service.ms.apply_config(DEVICE, 41, {"reporting": reporting})
    assert service.ms.answer(41, timeout=60).json()["c"] == 0
    service.ms.send(DEVICE, 77, request_id=42)
    service.ms.answer(42, timeout=60)
    router.wait_until(lambda: "last_answer=type 77 id 42" in router.data("status").read_text(), proc=proc,
                      what="the status file names the last answer")
    status, out, err = proc.run_inside(["/bin/sh", init, "status"])
    assert status == 0, err
    fields = {k: v.strip() for k, v in (line.split(":", 1) for line in out.splitlines())}
    stamp = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.000Z"
    assert re.fullmatch(r"running \(pid \d+\)", fields.pop("velmo_client"))
    expected = {
        "velmo_watchdog": "not running",
        "state": "connected",
        "server": f"127.0.0.1:{service.ms_broker.port}",
        "connected since": stamp,
        "connection error": "-",
        "last command": "type 77 id 42 at " + stamp,
        "last answer": "type 77 id 42: unsupported at " + stamp,
        "last sync": "reached at " + stamp,
        "last report": stamp,
        "certificate expires": r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC",
    }
    assert fields.keys() == expected.keys()
    for key, pattern in expected.items():
        assert re.fullmatch(pattern, fields[key]), (key, fields[key])
    enddate = run(["openssl", "x509", "-in", router.data("client.crt"), "-noout", "-enddate"]).stdout
    day = run(["date", "-u", "-d", enddate.split("=", 1)[1].strip(), "+%Y-%m-%d %H:%M:%S UTC"]).stdout.strip()
    assert fields["certificate expires"] == day

    # Stopped: the script says so, shows the last record and exits 3.
    proc.terminate()
    assert proc.wait(30) == 0
    status, out, _ = router.run(["/bin/sh", init, "status"])
    assert status == 3
    assert out.startswith("velmo_client: not running\nvelmo_watchdog: not running\nas the agent last recorded it:\n")
    assert re.search(r"^state: +stopped$", out, re.M) and re.search(r"^last answer: +type 77 id 42", out, re.M)
