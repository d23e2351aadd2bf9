"""The reference service on the test brokers: a bootstrap server that really
signs the device's CSR with the test CA, and a management server that records
what the agent sends and lets a test publish commands.

    bs = BootstrapServer(bootstrap_broker, pki, management=(ms_broker.host, ms_broker.port))
    bs.replies = ["negative:2", "certificate"]   # one per request, then `default`
    ms = ManagementServer(ms_broker)
    ms.wait_for("greetings")                      # a message on sr/<id>/greetings
    ms.command(device, "reboot", {"t": 6, "id": 1})
    ms.apply_config(device, 5, {"settings": {...}})   # JSON, gzip, base64, size and hash
    ms.answer(5)                                  # the agent's answer with "id" 5
"""
import base64
import contextlib
import gzip
import hashlib
import json
import os
import queue
import tempfile
import threading
import time
from dataclasses import dataclass
from pathlib import Path

from testbed.brokers import Peer
from testbed.patience import limit
from testbed.pki import make_csr, make_ec_key


@dataclass
class Received:
    topic: str
    payload: bytes
    qos: int
    retain: bool
    at: float

    def json(self):
        return json.loads(self.payload)

    @property
    def device(self):
        """The device id in 'sr/<id>/...'."""
        return self.topic.split("/")[1]


def _compact(obj):
    return json.dumps(obj, separators=(",", ":"), sort_keys=True)


class BootstrapServer:
    """Answers every BootstrapRequest on sr/<id>/bootstrap with a reply on
    sr/bootstrap/<id>. Replies, consumed one per request (then `default`):

        "certificate"     the CSR signed by the CA, with the management address
        "redirect"        to the bootstrap server given as `redirect_to` (host, port, ca_pem)
        "negative:N"      result code N
        "wrong_cert"      a certificate the CA really signed, but for another key
        "no_type"         a certificate reply without "t"
        "invalid_json"    a payload that is not JSON
        "silent"          no answer at all
        a callable        its result for (server, request): the raw reply, or None for no answer
    """

    def __init__(self, broker, pki, management=None, redirect_to=None, default="certificate", client_id="bs"):
        self.broker = broker
        self.pki = pki
        self.management = management
        self.redirect_to = redirect_to
        self.default = default
        self.replies = []
        self.requests = []  # (topic, parsed payload)
        self._work = Path(tempfile.mkdtemp(prefix="velmo-bs-"))
        self._lock = threading.Lock()
        self._arrived = threading.Condition(self._lock)
        # Signing runs one openssl per request. Done on the network thread it would hold back the
        # replies until every request read in the same pass was signed, so a worker signs and the
        # network thread sends each reply as soon as it is queued.
        self._pending = queue.Queue()
        self._worker = threading.Thread(target=self._serve, daemon=True)
        self._worker.start()
        self.peer = Peer(broker, client_id=client_id)
        self.peer.client.on_message = self._on_message
        self.peer.subscribe("sr/+/bootstrap", qos=1)

    def _next_reply(self):
        with self._lock:
            return self.replies.pop(0) if self.replies else self.default

    def _on_message(self, client, userdata, message):
        try:
            request = json.loads(message.payload)
        except ValueError:
            request = None
        device = message.topic.split("/")[1]
        kind = self._next_reply()
        with self._arrived:
            self.requests.append((message.topic, request, kind))
            self._arrived.notify_all()
        self._pending.put((device, kind, request))

    def _serve(self):
        while True:
            work = self._pending.get()
            if work is None:
                return
            device, kind, request = work
            try:
                reply = self._reply(kind, request)
            except Exception:  # noqa: BLE001 - a request without a usable CSR gets no answer; the server goes on
                reply = None
            if reply is not None:
                self.peer.client.publish("sr/bootstrap/" + device, reply, qos=1)

    def _reply(self, kind, request):
        if callable(kind):
            return kind(self, request)
        if kind == "silent":
            return None
        if kind == "invalid_json":
            return b"{not json"
        if kind.startswith("negative:"):
            return _compact({"c": int(kind.split(":")[1]), "p": {}, "t": 13})
        if kind == "redirect":
            host, port, ca_pem = self.redirect_to
            return _compact({"c": 0, "p": {"ca": ca_pem, "srv_addr": host, "srv_port": port}, "t": 14})
        cert = self.sign(request["p"]["csr"], other_key=(kind == "wrong_cert"))
        host, port = self.management
        reply = {"c": 0, "p": {"cert": cert, "srv_addr": host, "srv_port": port}, "t": 13}
        if kind == "no_type":
            del reply["t"]
        return _compact(reply)

    def sign(self, csr_pem, other_key=False):
        """A client certificate signed by the CA for the CSR (or for a fresh key)."""
        with tempfile.TemporaryDirectory(dir=self._work) as d:
            csr = os.path.join(d, "req.csr")
            if other_key:
                make_csr(make_ec_key(os.path.join(d, "other.key")), "/CN=other", csr)
            else:
                Path(csr).write_text(csr_pem)
            return Path(self.pki.sign_csr(csr, os.path.join(d, "cert.pem"))).read_text()

    def wait_for_requests(self, count, timeout=60):
        with self._arrived:
            if not self._arrived.wait_for(lambda: len(self.requests) >= count, limit(timeout)):
                raise AssertionError(f"{len(self.requests)} bootstrap requests, not {count}, within {limit(timeout)}s")
            return list(self.requests)

    def close(self):
        self._pending.put(None)
        self._worker.join()
        self.peer.close()


class ManagementServer:
    """Records every message the agents send (sr/<id>/...) and publishes commands."""

    TOPICS = ("sr/+/notify/#", "sr/+/greetings", "sr/+/cmd/#")

    def __init__(self, broker, client_id="management-server", credential=None):
        self.received = []
        self._lock = threading.Condition()
        self.peer = Peer(broker, client_id=client_id, credential=credential)
        self.peer.client.on_message = self._on_message
        for topic in self.TOPICS:
            self.peer.subscribe(topic, qos=2)
        # A restarted broker has forgotten the subscriptions: renew them on reconnection.
        connected = self.peer.client.on_connect

        def on_connect(client, userdata, flags, rc):
            connected(client, userdata, flags, rc)
            if rc == 0:
                for topic in self.TOPICS:
                    client.subscribe(topic, 2)
        self.peer.client.on_connect = on_connect
        self.peer.client.reconnect_delay_set(min_delay=0.1, max_delay=0.5)
        # Subscriptions acknowledged so far, the first ones and those renewed after a broker restart.
        self.subscriptions_acked = len(self.TOPICS)
        acked = self.peer.client.on_subscribe

        def on_subscribe(client, userdata, mid, granted_qos):
            acked(client, userdata, mid, granted_qos)
            with self._lock:
                self.subscriptions_acked += 1
                self._lock.notify_all()
        self.peer.client.on_subscribe = on_subscribe

    def _on_message(self, client, userdata, message):
        with self._lock:
            self.received.append(Received(message.topic, message.payload, message.qos, bool(message.retain),
                                          time.monotonic()))
            self._lock.notify_all()

    def messages(self, suffix=None):
        """Messages whose topic ends with '/' + suffix ('greetings', 'notify/online')."""
        with self._lock:
            return [m for m in self.received if suffix is None or m.topic.endswith("/" + suffix)]

    def wait_subscribed(self, count, timeout=60):
        """Waits until `count` subscriptions have been acknowledged in all (len(TOPICS) per connection)."""
        with self._lock:
            if not self._lock.wait_for(lambda: self.subscriptions_acked >= count, limit(timeout)):
                raise AssertionError(f"{self.subscriptions_acked} subscriptions acknowledged, not {count}")

    def received_since(self, start):
        """The messages from the start-th one on (for a caller that follows many devices)."""
        with self._lock:
            return self.received[start:]

    def wait_for(self, suffix, count=1, timeout=60, where=None):
        """Waits until `count` matching messages arrived; returns the last of them."""
        def matching():
            return [m for m in self.received
                    if m.topic.endswith("/" + suffix) and (where is None or where(m))]
        with self._lock:
            if not self._lock.wait_for(lambda: len(matching()) >= count, limit(timeout)):
                raise AssertionError(f"no {count} message(s) on .../{suffix} within {limit(timeout)}s; got: " +
                                     ", ".join(f"{m.topic} {m.payload!r}" for m in self.received))
            return matching()[count - 1]

    def command(self, device, suffix, message, qos=2):
        """Publishes a command on sr/cmd/<device>/<suffix>."""
        payload = message if isinstance(message, (bytes, str)) else _compact(message)
        self.peer.publish(f"sr/cmd/{device}/{suffix}", payload, qos=qos)

    # Topic suffixes of the commands, named like the topics of their answers.
    SUFFIXES = {4: "rebootstrap", 6: "reboot", 8: "snapshot", 10: "config", 30: "override"}

    def send(self, device, type_code, request_id=None, payload=None, suffix=None):
        """Publishes the command {"id", "p", "t"} (members left out when None)."""
        message = {"t": type_code}
        if request_id is not None:
            message["id"] = request_id
        if payload is not None:
            message["p"] = payload
        self.command(device, suffix or self.SUFFIXES.get(type_code, "other"), message)
        return message

    @staticmethod
    def config_payload(profile, config_hash=None):
        """The "p" of an ApplyConfig: the profile as compact JSON, gzip, base64."""
        text = profile if isinstance(profile, str) else _compact(profile)
        return {"config": base64.b64encode(gzip.compress(text.encode())).decode(),
                "config_hash": config_hash if config_hash is not None else hashlib.sha1(text.encode()).hexdigest(),
                "config_size": len(text)}

    def apply_config(self, device, request_id, profile, config_hash=None):
        """Sends an ApplyConfig built from a profile dict (or text); returns its payload."""
        payload = self.config_payload(profile, config_hash)
        self.send(device, 10, request_id, payload)
        return payload

    def flood(self, device, first_id, count, size=0):
        """Publishes `count` commands of an unsupported type (99) with the ids first_id, first_id + 1, ...
        and a payload string of `size` bytes, as fast as the broker takes them; returns once it has."""
        filler = "x" * size
        sent = []
        for request_id in range(first_id, first_id + count):
            body = _compact({"id": request_id, "p": filler, "t": 99})
            sent.append(self.peer.client.publish(f"sr/cmd/{device}/flood", body, qos=2))
            if len(sent) % 200 == 0:
                sent[-1].wait_for_publish(limit(60))  # keeps the client's own queue short
        for info in sent:
            info.wait_for_publish(limit(60))
            if not info.is_published():
                raise AssertionError("the broker did not take the flood")

    def _bodies(self):
        """The agent's messages whose payload is a JSON object, with that object, in arrival order."""
        for m in self.messages():
            try:
                body = m.json()
            except ValueError:
                continue
            if isinstance(body, dict):
                yield m, body

    def answered_ids(self, type_code):
        """The ids of the agent's answers of this type."""
        return {body.get("id") for _, body in self._bodies() if body.get("t") == type_code}

    def answers(self, request_id, type_code=None):
        """The agent's messages carrying this "id" (and type), in arrival order."""
        return [m for m, body in self._bodies()
                if body.get("id") == request_id and (type_code is None or body.get("t") == type_code)]

    def answer(self, request_id, type_code=None, timeout=60):
        """Waits for the agent's first answer with this "id" (and type)."""
        with self._lock:
            if not self._lock.wait_for(lambda: self.answers(request_id, type_code), limit(timeout)):
                raise AssertionError(f"no answer with id {request_id} within {limit(timeout)}s; got: " +
                                     ", ".join(f"{m.topic} {m.payload!r}" for m in self.received))
        return self.answers(request_id, type_code)[0]

    def sync_event(self, count=1, timeout=60):
        return self.wait_for("notify/sync-event", count=count, timeout=timeout)

    def metrics(self, count=1, timeout=60):
        return self.wait_for("notify/metrics", count=count, timeout=timeout)

    def close(self):
        self.peer.close()


def agent_settings(bootstrap_host, bootstrap_port, level="debug", **settings):
    """The agent's settings (keys without MOD_VELMO_CLIENT_) for a bootstrap against this host and port."""
    keys = {"ENABLED": 1, "BOOTSTRAPSERVER": bootstrap_host, "BOOTSTRAPPORT": bootstrap_port,
            "LOGLEVEL": level, "KEEPALIVE_INTERVAL": 60, "MONITORING_ENABLED": 1, "MONITORING_INTERVAL": 5}
    keys.update(settings)
    return keys


def prepare_router(router, pki, bs_broker, level="debug", **settings):
    """A fresh router whose agent (version 1.0.0) bootstraps against bs_broker."""
    router.install_agent("1.0.0")
    with open(pki.ca.cert) as f:
        router.write("opt/velmo_client/etc/ca.crt.default", f.read())
    router.write_settings(**agent_settings(bs_broker.host, bs_broker.port, level, **settings))
    return router


class ServiceParts:
    """What a reference service has started, each with what ends it. A subclass starts its parts in
    __init__ under `with self.starting():`, so that a part that fails to start does not leave the ones
    started before it running; close() ends them in the reverse order, the rest also when one fails."""

    def __init__(self):
        self.closers = []

    @contextlib.contextmanager
    def starting(self):
        try:
            yield
        except BaseException:
            self.close()
            raise

    def track(self, server):
        """A server (anything with close()) that close() ends."""
        self.closers.append(server.close)
        return server

    def start_broker(self, broker):
        """Starts the broker; close() stops it."""
        broker.start()
        self.closers.append(broker.stop)
        return broker

    def close(self):
        for close in reversed(self.closers):
            try:
                close()
            except Exception:  # noqa: BLE001 - the rest is closed all the same
                pass
        self.closers = []


class ReferenceService(ServiceParts):
    """Both brokers and both servers in a work directory, for the demo and the benchmarks."""

    def __init__(self, work, pki):
        from testbed.brokers import Broker
        super().__init__()
        self.pki = pki
        with self.starting():
            self.bs_broker = self.start_broker(Broker("tls", work, pki))
            self.ms_broker = self.start_broker(Broker("mtls", work, pki, service_listener=True))
            self.ms = self.track(ManagementServer(self.ms_broker))
            self.bs = self.track(BootstrapServer(self.bs_broker, pki,
                                                 management=(self.ms_broker.host, self.ms_broker.port)))

    def prepare(self, router, **settings):
        return prepare_router(router, self.pki, self.bs_broker, **settings)
