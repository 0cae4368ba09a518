/* The floor Tikora is measured against: the least a program can do to ask an NTP server for
 * the time and show it. One socket, one 48-byte request, one wait of at most five seconds,
 * one reply, one line. No options, no checks beyond what keeps it from reading garbage.
 *
 *   minimal_client <dotted IPv4 address>
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { PACKET_SIZE = 48, WAIT_MILLIS = 5000 };
static const uint32_t NTP_TO_UNIX_SECONDS = 2208988800u;

int main(int argc, char** argv) {
  if (argc != 2) return 1;
  struct sockaddr_in server;
  memset(&server, 0, sizeof server);
  server.sin_family = AF_INET;
  server.sin_port = htons(123);
  server.sin_addr.s_addr = inet_addr(argv[1]);

  unsigned char packet[PACKET_SIZE];
  memset(packet, 0, sizeof packet);
  packet[0] = 0x23; /* version 4, client */

  const int descriptor = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (descriptor < 0) return 1;
  struct pollfd watched = {descriptor, POLLIN, 0};
  const int ok = sendto(descriptor, packet, sizeof packet, 0, (const struct sockaddr*)&server,
                        sizeof server) == (ssize_t)sizeof packet &&
                 poll(&watched, 1, WAIT_MILLIS) == 1 &&
                 recv(descriptor, packet, sizeof packet, 0) == (ssize_t)sizeof packet;
  close(descriptor);
  if (!ok) return 1;

  const uint32_t ntp_seconds = (uint32_t)packet[40] << 24 | (uint32_t)packet[41] << 16 |
                               (uint32_t)packet[42] << 8 | (uint32_t)packet[43];
  const time_t unix_time = (time_t)(uint32_t)(ntp_seconds - NTP_TO_UNIX_SECONDS);
  const struct tm* t = gmtime(&unix_time);
  if (t == NULL) return 1;
  printf("Time from %s: %04d-%02d-%02d %02d:%02d:%02d\n", argv[1], t->tm_year + 1900,
         t->tm_mon + 1, t->tm_mday, t->tm_hour, t->tm_min, t->tm_sec);
  return 0;
}
