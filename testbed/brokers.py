"""Real MQTT brokers on 127.0.0.1, one listener each, on a free port: mosquitto 2, or Aedes (the Node.js
broker) where VELMO_TEST_BROKER=aedes (or Broker(..., implementation="aedes")) asks for it.

    broker = Broker.mutual_tls(pki, workdir)    # or .server_tls(...), .plain_tcp(...)
    broker.start()                             # returns once every listener serves an MQTT session
    broker.kill()                              # SIGKILL, as a crash would
    broker.start()                             # again, on the same port
    broker.stop()

Kinds: "tls" (server certificate only), "mtls" (client certificate signed by the CA required), "tcp".
The server presents pki.server unless server_credential names another certificate and key.
service_listener=True adds a second listener, on broker.service_port, for the service's own clients (the
Peers use it): the devices' port alone can then be cut (testbed/link.py) while the servers stay connected.
acl=True gives the devices' listener the access list a real service needs (DEVICE_ACL; it needs
service_listener=True, where the servers stay unrestricted); on the management broker the name in a
device's certificate is then its user name.
TLS listeners accept TLS 1.2 with ECDHE-ECDSA-AES128-GCM-SHA256; tls_version="tlsv1.3" makes a listener
that speaks TLS 1.3 only (a server the agent must refuse). The broker keeps no persistence, so
a killed broker comes back without sessions. Its log is broker.log_path.

Aedes is the version pinned in testbed/aedes/package-lock.json, installed once into the testbed's cache
(aedes_modules(); scripts/install-deps does it ahead), run by testbed/aedes/broker.js with the same
listeners, TLS settings, access list and user names; its log lines are its own.
"""
import fcntl
import hashlib
import json
import os
import queue
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
from pathlib import Path

import paho.mqtt.client as mqtt

from testbed import patience
from testbed.netns import free_port
from testbed.patience import limit

MOSQUITTO = "/usr/sbin/mosquitto"
AEDES_DIR = Path(__file__).resolve().parent / "aedes"
IMPLEMENTATIONS = ("mosquitto", "aedes")
# The broker the tests get unless they name one.
DEFAULT_IMPLEMENTATION = os.environ.get("VELMO_TEST_BROKER") or "mosquitto"
CIPHERS = "ECDHE-ECDSA-AES128-GCM-SHA256"
# MQTT 3.1.1 CONNECT of a clean session with keep-alive 60 s and the client id READY_ID, the CONNACK
# that accepts it (any return code tells that the broker answers), and DISCONNECT: the exchange that
# tells a started broker ready.
READY_ID = b"testbed-ready"
CONNECT = bytes([0x10, 12 + len(READY_ID)]) + b"\x00\x04MQTT\x04\x02\x00\x3c" + \
    len(READY_ID).to_bytes(2, "big") + READY_ID
CONNACK = b"\x20\x02\x00\x00"
DISCONNECT = b"\xe0\x00"


# What a device may do on each kind of broker, as mosquitto pattern lines: %c is the client id, %u the user
# name (the certificate's CN). The bootstrap broker knows a device only by its client id; its will message
# (the offline notice) is checked at connection time, so the device must be allowed to publish it there too.
DEVICE_ACL = {
    "tls": ["pattern write sr/%c/bootstrap", "pattern write sr/%c/notify/online", "pattern read sr/bootstrap/%c"],
    "mtls": ["pattern write sr/%u/#", "pattern read sr/cmd/%u/#", "pattern read sr/greetings/%u"],
}


# The readiness session comes from an address of its own, so that what a device costs on the wire can be told
# from it (bench/data_budget).
READY_SOURCE = "127.0.0.254"


class BrokerError(RuntimeError):
    pass


def aedes_modules():
    """The node_modules directory of the pinned Aedes. The first call installs it (npm ci from the lock file)
    into the testbed's cache, in a directory named after the lock file's digest that appears whole or not at
    all; concurrent callers wait for one another."""
    lock = (AEDES_DIR / "package-lock.json").read_bytes()
    cache = Path(os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache") / "velmo-testbed"
    target = cache / ("aedes-" + hashlib.sha256(lock).hexdigest()[:16])
    if target.is_dir():
        return target / "node_modules"
    cache.mkdir(parents=True, exist_ok=True)
    with open(cache / "aedes.lock", "w") as guard:
        fcntl.flock(guard, fcntl.LOCK_EX)
        if not target.is_dir():
            work = Path(tempfile.mkdtemp(prefix=".aedes-", dir=cache))
            try:
                for name in ("package.json", "package-lock.json"):
                    shutil.copy(AEDES_DIR / name, work)
                done = subprocess.run(["npm", "ci", "--omit=dev", "--ignore-scripts", "--no-audit", "--no-fund",
                                       "--loglevel=error"], cwd=work, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
                if done.returncode != 0:
                    raise BrokerError("npm ci of the pinned Aedes failed:\n" + done.stdout)
                work.rename(target)
            finally:
                shutil.rmtree(work, ignore_errors=True)
    return target / "node_modules"


class Broker:
    def __init__(self, kind, workdir, pki=None, port=None, name=None, server_credential=None, tls_version="tlsv1.2",
                 service_listener=False, acl=False, implementation=None):
        if kind not in ("tls", "mtls", "tcp"):
            raise ValueError("unknown broker kind " + kind)
        self.implementation = implementation or DEFAULT_IMPLEMENTATION
        if self.implementation not in IMPLEMENTATIONS:
            raise ValueError("unknown broker implementation " + self.implementation)
        if kind != "tcp" and pki is None:
            raise ValueError("a TLS broker needs the PKI")
        if acl and (kind not in DEVICE_ACL or not service_listener):
            raise ValueError("an access list needs a TLS broker with a service listener")
        self.kind = kind
        self.pki = pki
        self.host = "127.0.0.1"
        self.port = port or free_port()
        self.name = name or "%s-%d" % (kind, self.port)
        self.dir = Path(workdir) / ("broker-" + self.name)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.conf_path = self.dir / ("mosquitto.conf" if self.implementation == "mosquitto" else "aedes.json")
        self.log_path = self.dir / (self.implementation + ".log")
        self.server_credential = server_credential or (pki.server if pki else None)
        self.tls_version = tls_version
        self.service_port = free_port() if service_listener else None
        self.acl_path = self.dir / "acl" if acl else None
        self.proc = None
        if self.implementation == "mosquitto":
            self._write_mosquitto_config()
        else:
            self._write_aedes_config()

    @classmethod
    def server_tls(cls, pki, workdir, **kw):
        return cls("tls", workdir, pki, **kw)

    @classmethod
    def mutual_tls(cls, pki, workdir, **kw):
        return cls("mtls", workdir, pki, **kw)

    @classmethod
    def plain_tcp(cls, workdir, **kw):
        return cls("tcp", workdir, **kw)

    @property
    def uri_scheme(self):
        return "tcp" if self.kind == "tcp" else "ssl"

    def _write_mosquitto_config(self):
        lines = [
            "per_listener_settings true",
            # Started as root, mosquitto would drop to the user mosquitto, who cannot read 0600 keys.
            "user root",
            "persistence false",
            # No client's queue is cut short: a flood of commands or answers must not be dropped by the broker.
            "max_queued_messages 0",
            # Small MQTT packets go out at once instead of waiting for the peer's delayed acknowledgement.
            "set_tcp_nodelay true",
            "log_dest file %s" % self.log_path,
            "log_type all",
            "connection_messages true",
            "log_timestamp_format %H:%M:%S",
        ]
        for port in (self.port, self.service_port):
            if port is not None:
                lines += self._listener(port)
        if self.acl_path:
            self.acl_path.write_text("\n".join(DEVICE_ACL[self.kind]) + "\n")
        self.conf_path.write_text("\n".join(lines) + "\n")

    def _listener(self, port):
        lines = ["listener %d %s" % (port, self.host), "allow_anonymous true"]
        if self.kind != "tcp":
            lines += [
                "cafile %s" % self.pki.ca.cert,
                "certfile %s" % self.server_credential.cert,
                "keyfile %s" % self.server_credential.key,
                "tls_version %s" % self.tls_version,
                "ciphers %s" % CIPHERS,
                "require_certificate %s" % ("true" if self.kind == "mtls" else "false"),
            ]
        if self.acl_path and port == self.port:
            lines.append("acl_file %s" % self.acl_path)
            if self.kind == "mtls":
                lines.append("use_identity_as_username true")
        return lines

    def _write_aedes_config(self):
        config = {
            "host": self.host,
            "listeners": [{"port": self.port, "devices": True}] +
                         ([{"port": self.service_port, "devices": False}] if self.service_port else []),
            "tls": None if self.kind == "tcp" else {
                "ca": str(self.pki.ca.cert), "cert": str(self.server_credential.cert),
                "key": str(self.server_credential.key), "requireCertificate": self.kind == "mtls",
                # As mosquitto's tls_version, the lowest version taken.
                "minVersion": {"tlsv1.2": "TLSv1.2", "tlsv1.3": "TLSv1.3"}[self.tls_version], "ciphers": CIPHERS},
            "acl": DEVICE_ACL[self.kind] if self.acl_path else None,
            "identityAsUsername": bool(self.acl_path) and self.kind == "mtls",
        }
        self.conf_path.write_text(json.dumps(config, indent=1) + "\n")

    def _command(self):
        if self.implementation == "mosquitto":
            return [MOSQUITTO, "-c", str(self.conf_path)], None
        env = dict(os.environ, NODE_PATH=str(aedes_modules()))
        return ["node", str(AEDES_DIR / "broker.js"), str(self.conf_path)], env

    @property
    def peer_port(self):
        """The port the service's own clients use."""
        return self.service_port or self.port

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def start(self, timeout=60):
        """Starts the broker and returns once each of its listeners has served a whole MQTT session: the
        TLS handshake (with a client certificate where one is required), CONNECT and CONNACK."""
        if self.running():
            return self
        argv, env = self._command()
        with open(self.log_path, "ab") as log:
            log.write(b"--- start\n")
            self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                         env=env, start_new_session=True)
        context = self._ready_context()
        try:
            for port in filter(None, (self.port, self.service_port)):
                patience.wait_until(lambda: self._serves(port, context), timeout,
                                    f"{self.implementation} serving port {port}",
                                    ended=self.proc.poll, detail=lambda: ":\n" + self.log())
        except AssertionError as e:
            self.kill()
            raise BrokerError(str(e)) from None
        return self

    def _ready_context(self):
        if self.kind == "tcp":
            return None
        # Whose certificate the server shows is a test's concern (some show a wrong one on purpose).
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        if self.kind == "mtls":
            credential = self.pki.client(READY_ID.decode())
            context.load_cert_chain(credential.cert, credential.key)
        return context

    def _serves(self, port, context):
        """Whether one MQTT session on the port gets through to its CONNACK (one that refuses the session,
        as a broker that asks for a user name does, is an answer too)."""
        try:
            with socket.create_connection((self.host, port), timeout=limit(10),
                                          source_address=(READY_SOURCE, 0)) as raw, \
                    (context.wrap_socket(raw) if context else raw) as conn:
                conn.sendall(CONNECT)
                answer = b""
                while len(answer) < len(CONNACK):
                    data = conn.recv(len(CONNACK) - len(answer))
                    if not data:
                        return False
                    answer += data
                conn.sendall(DISCONNECT)
                return answer[:3] == CONNACK[:3]
        except OSError:  # refused, reset or cut short in the handshake: not serving yet
            return False

    def kill(self):
        """Ends the broker at once (SIGKILL): its clients see their connection drop."""
        self._end(signal.SIGKILL)

    def stop(self):
        self._end(signal.SIGTERM)

    def _end(self, sig):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            try:
                os.kill(self.proc.pid, sig)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(timeout=limit(30))
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def log(self):
        try:
            return self.log_path.read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def __repr__(self):
        return "<Broker %s %s %s:%d>" % (self.implementation, self.kind, self.host, self.port)


class Peer:
    """A python paho client on one of the brokers, standing for a server of the service: it subscribes,
    collects what arrives and publishes with the broker's acknowledgement awaited.

        peer = Peer(broker, client_id="ms", credential=pki.client("ms"))
        peer.subscribe("sr/+/online")
        msg = peer.next_message(5)          # paho MQTTMessage or None
    """

    def __init__(self, broker, client_id="peer", credential=None, timeout=60, port=None):
        self.messages = queue.Queue()
        self._markers = 0
        self._timeout = limit(timeout)
        self._connected = threading.Event()
        self._acks = {}
        self._acks_lock = threading.Lock()
        self.client = mqtt.Client(client_id=client_id, clean_session=True)
        if broker.kind != "tcp":
            if broker.kind == "mtls" and credential is None:
                credential = broker.pki.client(client_id)
            context = ssl.create_default_context(cafile=broker.pki.ca.cert)
            context.minimum_version = context.maximum_version = ssl.TLSVersion.TLSv1_2
            context.set_ciphers(CIPHERS)
            if credential:
                context.load_cert_chain(credential.cert, credential.key)
            self.client.tls_set_context(context)
        self.client.on_connect = self._on_connect
        self.client.on_message = lambda c, u, m: self.messages.put(m)
        self.client.on_subscribe = self._on_ack
        # Every write then waits for the network loop below instead of being made by the publishing
        # thread: two threads on one TLS socket corrupt its records ("bad record mac").
        self.client.on_socket_register_write = lambda client, userdata, sock: None
        # A stranger connects where the devices do (port=broker.port), the service's servers on their own port.
        self.client.connect(broker.host, port or broker.peer_port, keepalive=60)
        # Our own network loop with a short select timeout, so that close() returns at once (paho's own
        # loop thread takes up to a second to end).
        self._stop = threading.Event()
        self._loop = threading.Thread(target=self._run, daemon=True)
        self._loop.start()
        if not self._connected.wait(self._timeout):
            self.close()
            raise BrokerError("peer %s could not connect to %r" % (client_id, broker))

    def _on_connect(self, client, userdata, flags, rc):
        if rc == 0:
            # Small packets go out at once: with Nagle's algorithm against the peer's delayed
            # acknowledgements every exchange would stall for 40 ms.
            client.socket().setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self._connected.set()

    def _ack_event(self, mid):
        with self._acks_lock:
            return self._acks.setdefault(mid, threading.Event())

    def _on_ack(self, client, userdata, mid, granted_qos):
        self._ack_event(mid).set()

    def subscribe(self, topic, qos=2):
        rc, mid = self.client.subscribe(topic, qos)
        if rc != 0 or not self._ack_event(mid).wait(self._timeout):
            raise BrokerError("subscription to %s not acknowledged" % topic)

    def publish(self, topic, payload, qos=1, retain=False):
        info = self.client.publish(topic, payload, qos=qos, retain=retain)
        info.wait_for_publish(self._timeout)
        if not info.is_published():
            raise BrokerError("publication on %s not acknowledged" % topic)

    def next_message(self, timeout=5.0):
        """The next message, or None when none arrives within the timeout (times the patience: a short
        one is a wait for silence)."""
        try:
            return self.messages.get(timeout=timeout * patience.PATIENCE)
        except queue.Empty:
            return None

    def received_so_far(self, marker_topic):
        """Every message the broker has taken for this peer so far, in order, without waiting for a quiet
        spell: the peer publishes a marker on marker_topic (one of its subscriptions) and collects what
        arrives until the marker comes back, after all the broker took before it."""
        self._markers += 1
        marker = b"testbed-marker %d" % self._markers
        self.publish(marker_topic, marker)
        out = []
        while True:
            message = self.next_message(60)
            if message is None:
                raise BrokerError("the marker on %s did not come back" % marker_topic)
            if message.topic == marker_topic and message.payload == marker:
                return out
            out.append(message)

    def _run(self):
        # Like paho's loop_forever: a lost connection is made again (on_connect runs anew), until close().
        while not self._stop.is_set():
            if self.client.loop(timeout=0.02) == mqtt.MQTT_ERR_SUCCESS:
                continue
            while not self._stop.wait(0.05):
                try:
                    self.client.reconnect()
                    break
                except OSError:
                    pass

    def close(self):
        self._stop.set()
        self._loop.join()
        # The loop has ended: this thread alone may write now.
        self.client.on_socket_register_write = None
        self.client.disconnect()
