"""A small MQTT 3.1.1 broker over mutual TLS (the test PKI's server certificate, client certificates
signed by its CA), for the faults a real broker does not make on demand. It is broker and management
server in one: it records every PUBLISH a client sends and publishes commands to the subscribers.

    broker = FakeBroker(pki, acks="puback").start()
    broker.publish("sr/cmd/<id>/config", payload, qos=2)   # to every matching subscription
    broker.wait_for(lambda p: p.topic.endswith("/notify/metrics"))
    broker.lose_next(lambda p: p.topic.endswith("/cmd/reboot"))   # the link dies as that one comes in
    broker.refusing = True    # new connections are closed at once (lose_next(..., refuse=True) sets it too)
    broker.stop()

acks says how the client's publications are acknowledged:
    "normal"  QoS 1 with PUBACK; QoS 2 with PUBREC, then PUBCOMP for the PUBREL
    "puback"  QoS 2 too with a PUBACK, as a broker that downgrades QoS 2 does
    "none"    none at all (CONNECT, SUBSCRIBE and PINGREQ are still answered)
"""
import socket
import ssl
import struct
import threading
import time
from dataclasses import dataclass

from testbed.brokers import CIPHERS
from testbed.netns import free_port

CONNECT, CONNACK, PUBLISH, PUBACK, PUBREC, PUBREL, PUBCOMP = 1, 2, 3, 4, 5, 6, 7
SUBSCRIBE, SUBACK, PINGREQ, PINGRESP, DISCONNECT = 8, 9, 12, 13, 14
ACKS = ("normal", "puback", "none")


@dataclass
class Published:
    topic: str
    payload: bytes
    qos: int
    dup: bool
    retain: bool
    at: float


def _string(data, at):
    (length,) = struct.unpack_from("!H", data, at)
    return data[at + 2:at + 2 + length], at + 2 + length


def _encode_string(text):
    raw = text.encode() if isinstance(text, str) else text
    return struct.pack("!H", len(raw)) + raw


def _packet(kind, flags, body):
    length, header = len(body), bytearray()
    while True:
        byte, length = length % 128, length // 128
        header.append(byte | (0x80 if length else 0))
        if not length:
            break
    return bytes([(kind << 4) | flags]) + bytes(header) + body


def topic_matches(pattern, topic):
    want, have = pattern.split("/"), topic.split("/")
    for i, level in enumerate(want):
        if level == "#":
            return True
        if i >= len(have) or (level != "+" and level != have[i]):
            return False
    return len(want) == len(have)


class _Connection:
    def __init__(self, broker, sock):
        self.broker = broker
        self.sock = sock
        self.client_id = None
        self.subscriptions = []  # (pattern, qos)
        self.send_lock = threading.Lock()
        self.next_id = 0

    def send(self, data):
        with self.send_lock:
            self.sock.sendall(data)

    def read_packet(self):
        first = self._read(1)[0]
        length, shift = 0, 0
        while True:
            byte = self._read(1)[0]
            length += (byte & 0x7F) << shift
            shift += 7
            if not byte & 0x80:
                break
        return first >> 4, first & 0x0F, self._read(length)

    def _read(self, count):
        data = b""
        while len(data) < count:
            chunk = self.sock.recv(count - len(data))
            if not chunk:
                raise ConnectionError("closed by the client")
            data += chunk
        return data

    def serve(self):
        try:
            while True:
                kind, flags, body = self.read_packet()
                if not self.handle(kind, flags, body):
                    return
        except (OSError, ConnectionError, IndexError, struct.error):
            pass
        finally:
            self.broker._forget(self)
            try:
                self.sock.close()
            except OSError:
                pass

    def handle(self, kind, flags, body):
        acks = self.broker.acks
        if kind == CONNECT:
            _, at = _string(body, 0)  # protocol name; level, flags and keep-alive follow (will and user ignored)
            client_id, at = _string(body, at + 4)
            self.client_id = client_id.decode()
            self.send(_packet(CONNACK, 0, b"\x00\x00"))
            with self.broker.lock:
                self.broker.connects += 1
                self.broker.lock.notify_all()
        elif kind == SUBSCRIBE:
            (packet_id,) = struct.unpack_from("!H", body, 0)
            at, granted = 2, bytearray()
            while at < len(body):
                pattern, at = _string(body, at)
                qos = body[at]
                at += 1
                self.subscriptions.append((pattern.decode(), qos))
                granted.append(qos)
            self.send(_packet(SUBACK, 0, struct.pack("!H", packet_id) + bytes(granted)))
            with self.broker.lock:
                self.broker.lock.notify_all()
        elif kind == PUBLISH:
            qos = (flags >> 1) & 3
            topic, at = _string(body, 0)
            packet_id = None
            if qos:
                (packet_id,) = struct.unpack_from("!H", body, at)
                at += 2
            published = Published(topic.decode(), body[at:], qos, bool(flags & 8), bool(flags & 1), time.monotonic())
            if self.broker._lost(published):
                return self.broker._keep_after_loss  # never arrived; the connection ends with it unless kept
            self.broker._record(published)
            if qos and acks != "none":
                reply = PUBREC if qos == 2 and acks == "normal" else PUBACK
                self.send(_packet(reply, 0, struct.pack("!H", packet_id)))
        elif kind == PUBREL:
            if acks != "none":
                self.send(_packet(PUBCOMP, 0, body[:2]))
        elif kind == PUBREC:  # the client's answer to a QoS 2 command
            self.send(_packet(PUBREL, 2, body[:2]))
        elif kind == PINGREQ:
            self.send(_packet(PINGRESP, 0, b""))
        elif kind == DISCONNECT:
            return False
        return True  # PUBACK and PUBCOMP of the client end its handshakes: nothing to do

    def deliver(self, topic, payload, qos):
        granted = [q for pattern, q in self.subscriptions if topic_matches(pattern, topic)]
        if not granted:
            return False
        qos = min(qos, max(granted))
        body = _encode_string(topic)
        if qos:
            self.next_id = self.next_id % 65535 + 1
            body += struct.pack("!H", self.next_id)
        self.send(_packet(PUBLISH, qos << 1, body + payload))
        return True


class FakeBroker:
    def __init__(self, pki, acks="normal", host="127.0.0.1", port=None):
        if acks not in ACKS:
            raise ValueError(acks)
        self.acks = acks
        self.kind = "mtls"  # as testbed.brokers.Broker names it
        self.pki = pki
        self.host = host
        self.port = port or free_port()
        self.published = []
        self.lost = []  # publications lost with the connection (lose_next)
        self._lose = None
        self._refuse_after_loss = False
        self._keep_after_loss = False
        self.refusing = False
        self.connects = 0
        self.lock = threading.Condition()
        self._connections = []
        self._context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self._context.minimum_version = self._context.maximum_version = ssl.TLSVersion.TLSv1_2
        self._context.set_ciphers(CIPHERS)
        self._context.load_cert_chain(pki.server.cert, pki.server.key)
        self._context.load_verify_locations(pki.ca.cert)
        self._context.verify_mode = ssl.CERT_REQUIRED
        self._listener = None

    def start(self):
        self._listener = socket.create_server((self.host, self.port))
        threading.Thread(target=self._accept, daemon=True).start()
        return self

    def _accept(self):
        while True:
            try:
                raw, _ = self._listener.accept()
            except OSError:
                return
            if self.refusing:
                raw.close()
                continue
            threading.Thread(target=self._handshake, args=(raw,), daemon=True).start()

    def _handshake(self, raw):
        try:
            sock = self._context.wrap_socket(raw, server_side=True)
        except (OSError, ssl.SSLError):
            raw.close()
            return
        connection = _Connection(self, sock)
        with self.lock:
            self._connections.append(connection)
        connection.serve()

    def _forget(self, connection):
        with self.lock:
            if connection in self._connections:
                self._connections.remove(connection)

    def _record(self, published):
        with self.lock:
            self.published.append(published)
            self.lock.notify_all()

    def lose_next(self, predicate, refuse=False, keep_connection=False):
        """The next publication of a client that matches is lost as the link dies: it is not recorded, goes to
        `lost`, and its connection closes without an acknowledgement; with refuse, so does every connection
        after it until `refusing` is cleared. With keep_connection the connection goes on as if the publication
        had never been sent (a link that went silent for a moment)."""
        with self.lock:
            self._lose = predicate
            self._refuse_after_loss = refuse
            self._keep_after_loss = keep_connection

    def _lost(self, published):
        with self.lock:
            if not self._lose or not self._lose(published):
                return False
            self._lose = None
            self.refusing = self._refuse_after_loss
            self.lost.append(published)
            self.lock.notify_all()
            return True

    def publish(self, topic, payload, qos=2):
        """Sends to every connection with a matching subscription; the number of connections reached."""
        if isinstance(payload, str):
            payload = payload.encode()
        with self.lock:
            connections = list(self._connections)
        return sum(1 for c in connections if c.deliver(topic, payload, qos))

    def wait_until(self, condition, timeout=60, what="condition"):
        with self.lock:
            if not self.lock.wait_for(condition, timeout):
                raise AssertionError(f"{what} not reached within {timeout}s; received: " +
                                     ", ".join(f"{p.topic} {p.payload[:80]!r}" for p in self.published))

    def wait_for(self, predicate, count=1, timeout=60):
        """Waits until `count` recorded publications match; returns them."""
        def matching():
            return [p for p in self.published if predicate(p)]
        self.wait_until(lambda: len(matching()) >= count, timeout, what=f"{count} matching publication(s)")
        with self.lock:
            return matching()

    def subscribed(self, topic):
        """True when a connection has a subscription that matches the topic."""
        with self.lock:
            return any(topic_matches(p, topic) for c in self._connections for p, _ in c.subscriptions)

    def stop(self):
        if self._listener:
            self._listener.close()
        with self.lock:
            connections = list(self._connections)
        for c in connections:
            try:
                c.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
