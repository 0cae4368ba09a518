"""Name servers for the tests, on the Linux side of the test's private network: Debian's
dnsmasq (package dnsmasq-base), a real server as a user's router runs one, answering for the
names it is given and for nothing else; and a silent one, which takes every query and never
answers (a server that drops it, a link that is not up yet).

Both bind one address's port 53 and live as long as their `with` block. dnsmasq runs in the
foreground with no configuration file, no upstream server, no hosts file, and, as every server
the tests start, without CAP_SYS_TIME."""

import shutil
import socket
import threading

from ntp_peers import Daemon

__all__ = ["dnsmasq", "Silent"]

DNSMASQ = "/usr/sbin/dnsmasq"
PORT = 53


def dnsmasq_path():
    return shutil.which("dnsmasq") or DNSMASQ


def dnsmasq(address, names, lease=None):
    """dnsmasq on address:53, answering each of `names` ({name: IPv4 address}) and refusing
    every other name as unknown (NXDOMAIN). Its log, queries included, is .log(). With `lease`
    (interface, the one address it leases, lease file) it is the DHCP server there too, giving
    that address, itself as gateway and name server, with its usual ping check first."""
    command = [dnsmasq_path(), "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
               "--no-hosts", "--no-poll", "--no-negcache", "--bind-interfaces",
               f"--listen-address={address}", f"--port={PORT}", "--user=root", "--pid-file=",
               "--log-queries", "--log-facility=-"]
    # address=/name/ip answers the name and everything under it; the names are exact in the
    # tests, and anything else gets "no such name" rather than a forward to nowhere.
    command += [f"--address=/{name}/{ip}" for name, ip in names.items()]
    command += ["--address=/#/"]
    if lease:
        interface, leased, lease_file = lease
        command += [f"--interface={interface}", f"--dhcp-range={leased},{leased},255.255.255.0,1h",
                    f"--dhcp-option=option:router,{address}",
                    f"--dhcp-option=option:dns-server,{address}", f"--dhcp-leasefile={lease_file}",
                    "--dhcp-authoritative", "--log-dhcp"]
    return Daemon("dnsmasq", command, {}, ready="bound", address=(address, PORT))


class Silent:
    """A name server that never answers: it reads every query and counts it in .queries."""

    def __init__(self, address):
        self.queries = 0
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._sock.bind((address, PORT))
        self._sock.settimeout(0.05)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._drain, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self._sock.close()

    def _drain(self):
        while not self._stop.is_set():
            try:
                self._sock.recvfrom(4096)
            except (socket.timeout, OSError):
                continue
            self.queries += 1
