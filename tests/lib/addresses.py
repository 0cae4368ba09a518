"""The addresses every suite's tables name, in one place: all of them inside a test's private
network namespace, on 127.0.0.0/8, never anywhere else. The AROS transports put AROS and the
Linux side of its network here (aros.network sets them up); the Linux suite's responder is on
127.0.0.1 unless a table names one of these.

  AROS_ADDRESS         127.0.2.2  AROS, on its Ethernet device (AROSTCP's eth0, /24)
  LINUX_ADDRESS        127.0.2.1  the Linux side of AROS's network: servers bind here
  OTHER_LINUX_ADDRESS  127.0.2.3  a second Linux address there, for datagrams from elsewhere
  BROADCAST_ADDRESS    127.0.2.255
  JOB_ADDRESSES        127.0.2.10 and up: a server of its own for each job of a batch
  NETMASK, PREFIX_LENGTH   the /24 of them all"""

__all__ = ["AROS_ADDRESS", "LINUX_ADDRESS", "OTHER_LINUX_ADDRESS", "BROADCAST_ADDRESS",
           "JOB_ADDRESSES", "NETMASK", "PREFIX_LENGTH"]

AROS_ADDRESS = "127.0.2.2"
LINUX_ADDRESS = "127.0.2.1"
OTHER_LINUX_ADDRESS = "127.0.2.3"
BROADCAST_ADDRESS = "127.0.2.255"
JOB_ADDRESSES = [f"127.0.2.{n}" for n in range(10, 255)]
NETMASK = "255.255.255.0"
PREFIX_LENGTH = 24
