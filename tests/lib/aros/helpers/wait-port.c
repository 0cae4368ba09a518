/* wait-port NAME TICKS
 *
 * Waits until a public message port called NAME exists, looking once a tick (1/50 s), for at
 * most TICKS ticks. RC 0 once the port is there, 5 (WARN) if it never came.
 *
 * The runner starts AROSTCP in the background and must not start the program before the stack
 * is up. C:WaitForPort would do, but it first looks after a full second, which every run with
 * the network would pay; AROSTCP is usually up within a few ticks.
 */
#include <dos/dos.h>
#include <exec/ports.h>
#include <proto/dos.h>
#include <proto/exec.h>

#include <stdlib.h>

int main(int argc, char **argv) {
  long ticks, waited;

  if (argc != 3) {
    PutStr((CONST_STRPTR) "usage: wait-port NAME TICKS\n");
    return RETURN_FAIL;
  }
  ticks = atol(argv[2]);
  for (waited = 0;; waited++) {
    struct MsgPort *port;

    Forbid();
    port = FindPort((CONST_STRPTR)argv[1]);
    Permit();
    if (port) return RETURN_OK;
    if (waited >= ticks) return RETURN_WARN;
    Delay(1);
  }
}
