"""A link to a broker port that dies without a reset, made with nftables in the
caller's network namespace (every test process and benchmark has a private one):
every packet to or from the port is dropped, so established connections fall
silent and new ones never get an answer. Connections on other ports (the
service's own listener, see Broker(service_listener=True)) go on.

    link = Link(broker.port)
    link.cut()        # packets dropped from now on
    link.restore()    # they flow again
"""
import subprocess

TABLE = "velmo_link"


class Link:
    def __init__(self, port):
        self.port = port
        self.is_cut = False

    def cut(self):
        if self.is_cut:
            return
        # On the loopback every packet passes the output hook once, in both directions.
        rules = (f"table inet {TABLE} {{ chain out {{ type filter hook output priority 0; policy accept; "
                 f"tcp dport {self.port} drop; tcp sport {self.port} drop; }}; }}")
        subprocess.run(["nft", "-f", "-"], input=rules, text=True, check=True)
        self.is_cut = True

    def restore(self):
        if self.is_cut:
            subprocess.run(["nft", "delete", "table", "inet", TABLE], check=True)
            self.is_cut = False
