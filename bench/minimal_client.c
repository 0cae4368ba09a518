/* The floor Tikora is measured against: the least a program can do to ask an NTP server for
 * the time and show it. One socket, one 48-byte request, one wait of at most five seconds,
 * one reply, one line. No options, no checks beyond what keeps it from reading garbage.
 *
 *   minimal_client <dotted IPv4 address>
 */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

enum { PACKET_SIZE = 48, WAIT_MILLIS = 5000 };
static const uint32_t NTP_TO_UNIX_SECONDS = 2208988800u;

#ifdef __AROS__
/* On AROS: bsdsocket.library, opened by the start-up as Tikora's is, and its WaitSelect and
 * CloseSocket in place of poll and close. */
#include <aros/symbolsets.h>
#include <netinet/in.h>
#include <proto/bsdsocket.h>
#include <sys/socket.h>
ADD2LIBS((CONST_STRPTR) "bsdsocket.library", 4, struct Library*, SocketBase)

static int wait_readable(int descriptor) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET((unsigned long)descriptor, &readable);
  struct timeval limit;
  limit.tv_secs = WAIT_MILLIS / 1000;
  limit.tv_micro = 0;
  return WaitSelect(descriptor + 1, &readable, NULL, NULL, &limit, NULL) == 1;
}
static void close_socket(int descriptor) { CloseSocket(descriptor); }
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

static int wait_readable(int descriptor) {
  struct pollfd watched = {descriptor, POLLIN, 0};
  return poll(&watched, 1, WAIT_MILLIS) == 1;
}
static void close_socket(int descriptor) { close(descriptor); }
#endif

int main(int argc, char** argv) {
  if (argc != 2) return 1;
  struct sockaddr_in server;
  memset(&server, 0, sizeof server);
  server.sin_family = AF_INET;
  server.sin_port = htons(123);
  server.sin_addr.s_addr = (in_addr_t)inet_addr(argv[1]);

  unsigned char packet[PACKET_SIZE];
  memset(packet, 0, sizeof packet);
  packet[0] = 0x23; /* version 4, client */

  const int descriptor = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (descriptor < 0) return 1;
  const int ok = sendto(descriptor, packet, sizeof packet, 0, (const struct sockaddr*)&server,
                        sizeof server) == (long)sizeof packet &&
                 wait_readable(descriptor) &&
                 recv(descriptor, packet, sizeof packet, 0) == (long)sizeof packet;
  close_socket(descriptor);
  if (!ok) return 1;

  const uint32_t ntp_seconds = (uint32_t)packet[40] << 24 | (uint32_t)packet[41] << 16 |
                               (uint32_t)packet[42] << 8 | (uint32_t)packet[43];
  const time_t unix_time = (time_t)(uint32_t)(ntp_seconds - NTP_TO_UNIX_SECONDS);
  const struct tm* t = gmtime(&unix_time);
  if (t == NULL) return 1;
  printf("Time from %s: %04d-%02d-%02d %02d:%02d:%02d\n", argv[1], t->tm_year + 1900, t->tm_mon + 1,
         t->tm_mday, t->tm_hour, t->tm_min, t->tm_sec);
  return 0;
}
