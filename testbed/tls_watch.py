"""A TCP relay on the loopback in front of a TLS broker that reads each connection's TLS 1.2 handshake as it
passes (the messages before ChangeCipherSpec travel in the clear) and records what the client offered and
what the server did with it, so a test sees a resumed session on the wire instead of trusting the client.

    watch = TlsWatch(broker.port)           # listens on watch.port
    ...                                      # the client connects to watch.port
    watch.handshakes                         # [Handshake(offered=..., resumed=...), ...]
    watch.drop()                             # ends every relayed connection (both sides see a close)
    watch.close()
"""
import socket
import threading
from dataclasses import dataclass

from testbed import patience

HANDSHAKE, CHANGE_CIPHER_SPEC = 22, 20
CLIENT_HELLO, SERVER_HELLO, CERTIFICATE = 1, 2, 11
SESSION_TICKET_EXTENSION = 35


@dataclass
class Handshake:
    offered: bool = False   # the ClientHello carried a session id or a session ticket
    resumed: bool = False   # the server answered without its certificate: an abbreviated handshake
    complete: bool = False  # both flights were seen up to ChangeCipherSpec
    client_bytes: int = 0   # bytes of each direction's records up to ChangeCipherSpec
    server_bytes: int = 0


class _Flight:
    """One direction's records up to its ChangeCipherSpec: the handshake messages' types and bodies."""

    def __init__(self):
        self.buffer = b""
        self.handshake = b""
        self.messages = []  # (type, body)
        self.done = False
        self.size = 0

    def feed(self, data):
        if self.done:
            return
        self.buffer += data
        while len(self.buffer) >= 5 and not self.done:
            length = int.from_bytes(self.buffer[3:5], "big")
            if len(self.buffer) < 5 + length:
                return
            kind, body, self.buffer = self.buffer[0], self.buffer[5:5 + length], self.buffer[5 + length:]
            self.size += 5 + length
            if kind == CHANGE_CIPHER_SPEC:
                self.done = True
            elif kind == HANDSHAKE:
                self.handshake += body
                while len(self.handshake) >= 4:
                    size = int.from_bytes(self.handshake[1:4], "big")
                    if len(self.handshake) < 4 + size:
                        break
                    self.messages.append((self.handshake[0], self.handshake[4:4 + size]))
                    self.handshake = self.handshake[4 + size:]


def _offers_session(hello):
    """Whether a ClientHello body carries a session id or a non-empty session ticket."""
    at = 2 + 32
    session_id = hello[at]
    at += 1 + session_id
    at += 2 + int.from_bytes(hello[at:at + 2], "big")  # cipher suites
    at += 1 + hello[at]  # compression methods
    end = at + 2 + int.from_bytes(hello[at:at + 2], "big")
    at += 2
    ticket = 0
    while at + 4 <= end:
        kind, size = int.from_bytes(hello[at:at + 2], "big"), int.from_bytes(hello[at + 2:at + 4], "big")
        if kind == SESSION_TICKET_EXTENSION:
            ticket = size
        at += 4 + size
    return session_id > 0 or ticket > 0


class TlsWatch:
    def __init__(self, target_port, host="127.0.0.1"):
        self.target = (host, target_port)
        self.listener = socket.create_server((host, 0))
        self.host, self.port = host, self.listener.getsockname()[1]
        self.handshakes = []
        self.lock = threading.Lock()
        self.connections = []
        self.closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            try:
                server = socket.create_connection(self.target, timeout=10)
            except OSError:
                client.close()
                continue
            server.settimeout(None)
            record = Handshake()
            flights = (_Flight(), _Flight())
            with self.lock:
                self.handshakes.append(record)
                self.connections.append((client, server))
            for source, sink, flight in ((client, server, flights[0]), (server, client, flights[1])):
                threading.Thread(target=self._pump, args=(source, sink, flight, flights, record), daemon=True).start()

    def _pump(self, source, sink, flight, flights, record):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                flight.feed(data)
                self._read(flights, record)
                sink.sendall(data)
        except OSError:
            pass
        for s in (source, sink):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def _read(self, flights, record):
        client, server = flights
        with self.lock:
            hello = next((body for kind, body in client.messages if kind == CLIENT_HELLO), None)
            if hello is not None:
                record.offered = _offers_session(hello)
            kinds = [kind for kind, _ in server.messages]
            record.resumed = SERVER_HELLO in kinds and CERTIFICATE not in kinds and server.done
            record.complete = client.done and server.done
            record.client_bytes, record.server_bytes = client.size, server.size

    def wait_handshakes(self, count, timeout=120):
        """The first `count` handshakes, once each has run to its ChangeCipherSpec in both directions."""
        patience.wait_until(lambda: len(self.handshakes) >= count and all(h.complete for h in self.handshakes[:count]),
                            timeout, f"{count} TLS handshakes through the relay")
        with self.lock:
            return list(self.handshakes[:count])

    def drop(self):
        """Ends every relayed connection, as a lost link would."""
        with self.lock:
            connections, self.connections = self.connections, []
        for pair in connections:
            for s in pair:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def close(self):
        self.drop()
        self.listener.close()
