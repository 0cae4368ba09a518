"""The network between AROS and Linux, inside the test's private network namespace only.

  AROS_ADDRESS         127.0.2.2  AROS, on its Ethernet device (AROSTCP's eth0, /24)
  LINUX_ADDRESS        127.0.2.1  the Linux side of the tap interface aros0: servers bind here
  OTHER_LINUX_ADDRESS  127.0.2.3  a second Linux address on aros0, for datagrams from elsewhere
  BROADCAST_ADDRESS    127.0.2.255
  JOB_ADDRESSES        127.0.2.10 and up, added on aros0 as a batch needs them
                       (Network.job_addresses): a server of its own for each job of a batch

The network a batch runs with, one word on every transport:
  LINK       AROSTCP on AROS's Ethernet device, joined to the tap interface aros0 (hosted AROS
             through tap.device, the board through QEMU's USB network device); needs the
             Network of this namespace
  LOOPBACK   AROSTCP with its loopback interface alone: no namespace needed
  NO_STACK   no TCP/IP stack at all (AROS's start-up code of a program that needs
             bsdsocket.library then ends it with RC 20)

The loopback interface is shrunk to 127.0.0.1/32 in the namespace (its /8 would claim the tap's
range) and net.ipv4.conf.all.route_localnet is 1 there. AROSTCP gets a configuration of its own
each batch (write_arostcp_config): the interface, no gateway, the host database and the name
servers asked for (none unless asked)."""

import os
import re
import shutil
import subprocess

import harness  # the private namespaces of the end-to-end tests
# The addresses live in the neutral module the tables take them from; they are named here too.
from addresses import (AROS_ADDRESS, BROADCAST_ADDRESS, JOB_ADDRESSES, LINUX_ADDRESS, NETMASK,
                       OTHER_LINUX_ADDRESS, PREFIX_LENGTH)

from aros.common import AROSError, Closing, plain_name

__all__ = ["AROS_ADDRESS", "LINUX_ADDRESS", "OTHER_LINUX_ADDRESS", "BROADCAST_ADDRESS", "NETMASK",
           "TAP_INTERFACE", "LINK", "NO_STACK", "NETWORKS", "Network", "network_ready",
           "interfaces", "processes_here", "write_arostcp_config", "check_name_servers"]

_PREFIX_LENGTH = PREFIX_LENGTH
TAP_INTERFACE = "aros0"  # tap.device's unit 0 and QEMU's tap netdev attach to this interface

LINK, LOOPBACK, NO_STACK = "link", "loopback", None
NETWORKS = (LINK, LOOPBACK, NO_STACK)


def _ip(*args, check=True):
    done = subprocess.run(["ip", *args], capture_output=True, text=True, timeout=30)
    if check and done.returncode != 0:
        raise AROSError(f"ip {' '.join(args)}: {done.stderr.strip()}")
    return done


def _write_proc(path, value):
    with open(path, "w") as f:
        f.write(value)


class Network(Closing):
    """The Linux side of AROS's network, in this process's private network namespace: the tap
    interface aros0 with LINUX_ADDRESS and OTHER_LINUX_ADDRESS, loopback shrunk to
    127.0.0.1/32, route_localnet on. Once per test file; close() removes the tap interface.

    With `interface`, a real board's Ethernet (aros.serial): that interface of the machine,
    moved from the network namespace of the process `origin` (by default the one this test
    was started in) into this private one for the run, with the same addresses on it; close()
    takes its addresses off and moves it back. Nothing is sent from it before it is here, and
    it is never up outside this namespace."""

    def __init__(self, interface=None, origin=None):
        if not harness.inside_private_namespaces():
            raise AROSError("refusing to touch the network outside a private network "
                            "namespace: call harness.enter_private_namespaces() first")
        self.interface = interface or TAP_INTERFACE
        self.origin = None
        if self.interface in interfaces():
            raise AROSError(f"{self.interface} exists already in this namespace")
        _ip("link", "set", "lo", "up")
        # The local route of 127.0.0.0/8 would make every 127.0.2.x an address of this host.
        _ip("addr", "del", "127.0.0.1/8", "dev", "lo", check=False)
        _ip("addr", "replace", "127.0.0.1/32", "dev", "lo")
        if interface is None:
            _ip("tuntap", "add", "dev", TAP_INTERFACE, "mode", "tap")
        else:
            self.origin = origin or harness.starting_namespace_pid()
            if self.origin is None:
                raise AROSError(f"cannot move {interface} in: no process is left in the "
                                "network namespace this test was started in")
            _move_in(interface, self.origin)
        self.open = True
        self._job_addresses = []
        try:
            # Linux would otherwise greet the new link with IPv6 solicitations AROS ignores.
            _write_proc(f"/proc/sys/net/ipv6/conf/{self.interface}/disable_ipv6", "1")
            for address in (LINUX_ADDRESS, OTHER_LINUX_ADDRESS):
                _ip("addr", "add", f"{address}/{_PREFIX_LENGTH}", "dev", self.interface)
            _ip("link", "set", self.interface, "up")
            # Linux routes 127.0.0.0/8 off the loopback device only with route_localnet.
            for name in ("all", self.interface):
                _write_proc(f"/proc/sys/net/ipv4/conf/{name}/route_localnet", "1")
        except BaseException:
            self.close()
            raise

    def reopen(self):
        """A Network made as this one was (once this one is closed)."""
        return Network(None if self.origin is None else self.interface, self.origin)

    def job_addresses(self, count):
        """`count` Linux addresses on aros0 beside LINUX_ADDRESS, 127.0.2.10 and up: a server
        of its own for each job of a batch, so that a job that goes wrong can never hand its
        reply on to the next one. Added on first use; the same ones each time."""
        if count > len(JOB_ADDRESSES):
            raise ValueError(f"at most {len(JOB_ADDRESSES)} jobs with servers of their own")
        for address in JOB_ADDRESSES[len(self._job_addresses):count]:
            _ip("addr", "add", f"{address}/{_PREFIX_LENGTH}", "dev", self.interface)
            self._job_addresses.append(address)
        return JOB_ADDRESSES[:count]

    def close(self):
        if self.open:
            self.open = False
            if self.origin is None:
                _ip("link", "del", TAP_INTERFACE, check=False)
                return
            # Down and bare before it leaves: the machine's namespace gets it back as it was
            # given, with none of the tests' addresses.
            _ip("link", "set", self.interface, "down", check=False)
            _ip("addr", "flush", "dev", self.interface, check=False)
            _ip("link", "set", self.interface, "netns", str(self.origin), check=False)


def _move_in(interface, origin):
    """Moves `interface` from the network namespace of the process `origin` into this one,
    down (as a moved interface always arrives)."""
    move = ["nsenter", f"--net=/proc/{origin}/ns/net", "ip", "link", "set", interface,
            "netns", str(os.getpid())]
    done = subprocess.run(move, capture_output=True, text=True, timeout=30)
    if done.returncode != 0:
        raise AROSError(f"cannot move {interface} into the tests' namespace: "
                        f"{done.stderr.strip() or 'no such interface?'} (it must be an "
                        "interface of the namespace the tests start in, and the tests need "
                        "root for it)")


def interfaces():
    """The network interfaces of this process's namespace. (/sys/class/net would show those
    of the namespace sysfs was mounted in, not necessarily this one.)"""
    with open("/proc/self/net/dev") as f:
        return sorted(line.split(":")[0].strip() for line in f.readlines()[2:])


def network_ready(interface=TAP_INTERFACE):
    """The Network of this private namespace is up (on `interface`): a LINK batch can run."""
    return harness.inside_private_namespaces() and interface in interfaces()


def processes_here(executable):
    """The pids of the processes running `executable` (a file name) in this process's network
    namespace: a test file's own, for other test files have namespaces of their own."""
    ours = os.stat("/proc/self/ns/net").st_ino
    found = []
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                if (os.path.basename(os.readlink(f"/proc/{pid}/exe")) == executable
                        and os.stat(f"/proc/{pid}/ns/net").st_ino == ours):
                    found.append(int(pid))
            except OSError:
                pass
    return found


def _check_addresses(addresses):
    for address in addresses:
        if not re.fullmatch(r"\d{1,3}(\.\d{1,3}){3}", address):
            raise ValueError(f"not an IPv4 address: {address!r}")


def write_arostcp_config(config, system, interfaces_line, hosts, name_servers=None):
    """A folder of AROSTCP configuration (ENV:AROSTCP/Config names it): the interfaces line
    given, no gateway, and a host database with just `hosts` ({name: address}). Without
    `name_servers` (None) no name server is used (USENS=NO), so that nothing is asked of, or
    sent to, anyone else and any other name fails at once. With a list of addresses, AROSTCP
    is set up as Prefs/Network's manual setup saves it (workbench/prefs/network/prefsdata.c):
    USENS=SECOND in general.config (the host database first, then the resolver) and a
    NAMESERVER line per address in netdb-myhost, which netdb takes in; an empty list leaves the
    resolver without a name server. The protocols and services come from the AROS `system`
    folder: without them AROSTCP never finishes starting."""
    _check_addresses([*hosts.values(), *(name_servers or ())])
    os.mkdir(config)
    defaults = os.path.join(system, "System", "Network", "AROSTCP", "db")
    for name in ("protocols", "services"):
        shutil.copyfile(os.path.join(defaults, name), os.path.join(config, name))
    files = {
        "general.config": "USELOOPBACK=YES\nDEBUGSANA=NO\n"
                          f"USENS={'NO' if name_servers is None else 'SECOND'}\n"
                          "GATEWAY=NO\nHOSTNAME=aros.test\nOPENGUI=NO\n",
        "interfaces": interfaces_line,
        "hosts": "".join(f"{address} {plain_name('host name', host, r'[A-Za-z0-9.-]+')}\n"
                         for host, address in hosts.items()),
        "netdb": "WITH interfaces PREFIX=I\nWITH hosts PREFIX=H\nWITH protocols PREFIX=P\n"
                 "WITH services PREFIX=S\n",
    }
    if name_servers is not None:
        files["netdb-myhost"] = "".join(f"NAMESERVER {address}\n" for address in name_servers)
        files["netdb"] += "WITH netdb-myhost\n"
    for name, text in files.items():
        with open(os.path.join(config, name), "w") as f:
            f.write(text)


def check_name_servers(addresses):
    """Refuses name servers that are not IPv4 addresses (for the boot test's Prefs files)."""
    _check_addresses(addresses)
