"""The program's fixed texts as users see them, shared by the end-to-end suites on Linux and on
hosted AROS."""

__all__ = ["RESOLVER_HINT", "SEND_HINT"]

RESOLVER_HINT = (
    "  (DNS returned a broadcast/zero address - the AROSTCP resolver is\n"
    "   not reaching its nameserver. Configure NAMESERVER in\n"
    "   'System:Network/AROSTCP/db/netdb-myhost' (use your router/gateway IP),\n"
    "   restart the stack, or pass an NTP server IP directly, e.g.\n"
    "   'Tikora -s 162.159.200.1')\n")

SEND_HINT = (
    "Hint: sendto() got EACCES. This can happen if the destination address\n"
    "      is 0.0.0.0 or a broadcast address (a DNS failure may resolve to 0.0.0.0).\n"
    "      Verify with 'Tikora -v <server>' what IP was resolved, or test directly:\n"
    "      'Tikora 162.159.200.1'. Also check the AROSTCP interface/route:\n"
    "      'netstat -r' and 'ifconfig'.\n")
