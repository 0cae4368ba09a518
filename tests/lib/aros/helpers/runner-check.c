/* runner-check WHAT ...: the AROS side of the harness's own tests (tests/harness/).
 *
 *   args ARG...                 one line per argument: its index and its bytes in hex
 *   write OUTHEX ERRHEX RC [N]  writes the bytes OUTHEX to stdout and ERRHEX to stderr (N
 *                               times over, default once) with the C library's stdio, as
 *                               a program's printf and perror would, and returns RC
 *   env NAME...                 NAME=hex of getenv(NAME), or "NAME unset"
 *   clock                       time() and the default locale's loc_GMTOffset
 *   settime SECONDS             sets timer.device's system time (TR_SETSYSTIME) to SECONDS
 *                               since 1978-01-01
 *   sleep TICKS                 waits TICKS/50 s and returns 0
 *   hang                        never ends, whatever it is sent
 *   udp ADDRESS PORT TEXT MS    sends TEXT in one datagram, then prints every datagram that
 *                               comes within MS milliseconds of the last one: its sender and
 *                               its bytes in hex
 *   resolve NAME                the address gethostbyname() gives NAME, or "unresolved"
 *
 * Hex keeps the checks free of any doubt about what a byte became on the way.
 */
#include <devices/timer.h>
#include <dos/dos.h>
#include <exec/io.h>
#include <exec/types.h>
#include <libraries/locale.h>
#include <proto/dos.h>
#include <proto/exec.h>
#include <proto/locale.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <proto/socket.h>
#include <sys/socket.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

struct Library *SocketBase;

static void print_hex(const unsigned char *bytes, size_t length) {
  size_t i;

  for (i = 0; i < length; i++) printf("%02x", bytes[i]);
}

static int from_hex(const char *text, unsigned char *out, size_t size, size_t *length) {
  size_t n = strlen(text), i;

  if (n % 2 || n / 2 > size) return 0;
  for (i = 0; i < n / 2; i++) {
    char pair[3] = {text[2 * i], text[2 * i + 1], '\0'};
    out[i] = (unsigned char)strtoul(pair, NULL, 16);
  }
  *length = n / 2;
  return 1;
}

static int do_args(int argc, char **argv) {
  int i;

  printf("argc=%d\n", argc - 2);
  for (i = 2; i < argc; i++) {
    printf("%d:", i - 2);
    print_hex((const unsigned char *)argv[i], strlen(argv[i]));
    printf("\n");
  }
  return 0;
}

static int do_write(int argc, char **argv) {
  static unsigned char out[4096], err[4096];
  size_t out_length, err_length;
  long times = argc == 6 ? atol(argv[5]) : 1, i;

  if ((argc != 5 && argc != 6) || !from_hex(argv[2], out, sizeof out, &out_length) ||
      !from_hex(argv[3], err, sizeof err, &err_length))
    return 20;
  for (i = 0; i < times; i++) {
    fwrite(out, 1, out_length, stdout);
    fwrite(err, 1, err_length, stderr);
  }
  return atoi(argv[4]);
}

static int do_env(int argc, char **argv) {
  int i;

  for (i = 2; i < argc; i++) {
    const char *value = getenv(argv[i]);

    if (value) {
      printf("%s=", argv[i]);
      print_hex((const unsigned char *)value, strlen(value));
      printf("\n");
    } else
      printf("%s unset\n", argv[i]);
  }
  return 0;
}

static int do_clock(void) {
  struct Locale *locale = OpenLocale(NULL);

  printf("time=%lld\n", (long long)time(NULL));
  printf("loc_GMTOffset=%ld\n", (long)locale->loc_GMTOffset);
  CloseLocale(locale);
  return 0;
}

static int do_settime(const char *seconds) {
  struct MsgPort *port = CreateMsgPort();
  struct timerequest *request;
  int rc = 0;

  if (!port) return 20;
  request = (struct timerequest *)CreateIORequest(port, sizeof *request);
  if (!request ||
      OpenDevice((CONST_STRPTR) "timer.device", UNIT_VBLANK, (struct IORequest *)request, 0) != 0) {
    printf("no timer.device\n");
    if (request) DeleteIORequest((struct IORequest *)request);
    DeleteMsgPort(port);
    return 20;
  }
  request->tr_node.io_Command = TR_SETSYSTIME;
  request->tr_time.tv_secs = strtoul(seconds, NULL, 10);
  request->tr_time.tv_micro = 0;
  if (DoIO((struct IORequest *)request) != 0) {
    printf("TR_SETSYSTIME failed, io_Error %d\n", request->tr_node.io_Error);
    rc = 10;
  }
  CloseDevice((struct IORequest *)request);
  DeleteIORequest((struct IORequest *)request);
  DeleteMsgPort(port);
  return rc;
}

static int do_udp(int argc, char **argv) {
  struct sockaddr_in to, from;
  unsigned char buffer[1500];
  long wait_ms;
  int s;

  if (argc != 6) return 20;
  SocketBase = OpenLibrary((CONST_STRPTR) "bsdsocket.library", 4);
  if (!SocketBase) {
    printf("no bsdsocket.library\n");
    return 20;
  }
  s = socket(AF_INET, SOCK_DGRAM, 0);
  memset(&to, 0, sizeof to);
  to.sin_family = AF_INET;
  to.sin_port = htons((unsigned short)atoi(argv[3]));
  to.sin_addr.s_addr = inet_addr(argv[2]);
  wait_ms = atol(argv[5]);
  if (sendto(s, argv[4], strlen(argv[4]), 0, (struct sockaddr *)&to, sizeof to) < 0) {
    printf("sendto failed, errno %ld\n", (long)Errno());
    CloseSocket(s);
    CloseLibrary(SocketBase);
    return 10;
  }
  for (;;) {
    struct timeval timeout;
    fd_set readable;
    socklen_t from_length = sizeof from;
    long n;

    FD_ZERO(&readable);
    FD_SET(s, &readable);
    timeout.tv_sec = wait_ms / 1000;
    timeout.tv_usec = (wait_ms % 1000) * 1000;
    if (WaitSelect(s + 1, &readable, NULL, NULL, &timeout, NULL) <= 0) break;
    n = recvfrom(s, buffer, sizeof buffer, 0, (struct sockaddr *)&from, &from_length);
    if (n < 0) break;
    printf("from %s:%u ", inet_ntoa(from.sin_addr), (unsigned)ntohs(from.sin_port));
    print_hex(buffer, (size_t)n);
    printf("\n");
  }
  CloseSocket(s);
  CloseLibrary(SocketBase);
  return 0;
}

static int do_resolve(const char *name) {
  struct hostent *host;
  int rc = 0;

  SocketBase = OpenLibrary((CONST_STRPTR) "bsdsocket.library", 4);
  if (!SocketBase) {
    printf("no bsdsocket.library\n");
    return 20;
  }
  host = gethostbyname(name);
  if (host && host->h_addrtype == AF_INET && host->h_addr_list[0]) {
    struct in_addr address;

    memcpy(&address, host->h_addr_list[0], sizeof address);
    printf("address=%s\n", inet_ntoa(address));
  } else {
    printf("unresolved\n");
    rc = 5;
  }
  CloseLibrary(SocketBase);
  return rc;
}

int main(int argc, char **argv) {
  const char *what = argc > 1 ? argv[1] : "";

  if (!strcmp(what, "args")) return do_args(argc, argv);
  if (!strcmp(what, "write")) return do_write(argc, argv);
  if (!strcmp(what, "env")) return do_env(argc, argv);
  if (!strcmp(what, "clock")) return do_clock();
  if (!strcmp(what, "settime") && argc == 3) return do_settime(argv[2]);
  if (!strcmp(what, "sleep") && argc == 3) {
    Delay(atol(argv[2]));
    return 0;
  }
  if (!strcmp(what, "hang"))
    for (;;) Delay(50);
  if (!strcmp(what, "udp")) return do_udp(argc, argv);
  if (!strcmp(what, "resolve") && argc == 3) return do_resolve(argv[2]);
  printf("usage: runner-check args|write|env|clock|settime|sleep|hang|udp|resolve ...\n");
  return 20;
}
