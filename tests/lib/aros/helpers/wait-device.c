/* wait-device NAME UNIT TICKS
 *
 * Waits until the SANA-II device NAME opens on UNIT, trying once a tick (1/50 s), for at most
 * TICKS ticks. RC 0 once it opened (it is closed again at once), 5 (WARN) if it never did.
 *
 * On the board the USB network device exists only once Poseidon has bound its class to the
 * device QEMU plugs in, some time after C:AddUSBClasses returns. AROSTCP opens its interfaces
 * once, when it starts, and gives up for good on one that is not there yet.
 */
#include <devices/sana2.h>
#include <dos/dos.h>
#include <exec/errors.h>
#include <exec/io.h>
#include <proto/dos.h>
#include <proto/exec.h>

#include <stdlib.h>

int main(int argc, char **argv) {
  struct MsgPort *port;
  struct IOSana2Req *request;
  long unit, ticks, waited;
  LONG rc = RETURN_WARN;

  if (argc != 4) {
    PutStr((CONST_STRPTR) "usage: wait-device NAME UNIT TICKS\n");
    return RETURN_FAIL;
  }
  unit = atol(argv[2]);
  ticks = atol(argv[3]);
  port = CreateMsgPort();
  request = port ? (struct IOSana2Req *)CreateIORequest(port, sizeof *request) : NULL;
  if (!request) {
    PutStr((CONST_STRPTR) "wait-device: out of memory\n");
    if (port) DeleteMsgPort(port);
    return RETURN_FAIL;
  }
  for (waited = 0;; waited++) {
    if (OpenDevice((CONST_STRPTR)argv[1], unit, (struct IORequest *)request, 0) == 0) {
      CloseDevice((struct IORequest *)request);
      rc = RETURN_OK;
      break;
    }
    if (waited >= ticks) break;
    Delay(1);
  }
  DeleteIORequest((struct IORequest *)request);
  DeleteMsgPort(port);
  return rc;
}
