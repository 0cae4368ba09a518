/* entropy-seam fixed | absent | stop
 *
 * Changes AROS's entropy.resource for the programs that run while it waits, and puts it back
 * when told to:
 *
 *   fixed    GetEntropy fills every buffer with FIXED_BYTES (below), over and over: a request
 *            that carries them came from the resource
 *   absent   the resource is taken off exec's list, so that OpenResource finds none, as on an
 *            AROS older than it
 *   stop     tells the waiting one to put the resource back as it found it and end
 *
 * The first two are started with Run: they make their change, then open a public port named
 * "entropy-seam" (wait-port waits for it) and wait there, the patched function's code staying
 * loaded for as long as it is in use. "stop" sends that port a message and returns once the
 * resource is back. RC 0, or 20 with a line starting "entropy-seam:" on the console.
 */
#include <aros/libcall.h>
#include <dos/dos.h>
#include <exec/libraries.h>
#include <exec/ports.h>
#include <exec/types.h>
#include <proto/dos.h>
#include <proto/exec.h>
#include <resources/entropy.h>

#include <string.h>

#define PORT_NAME "entropy-seam"

static const UBYTE FIXED_BYTES[8] = {0x7E, 0x57, 0xAB, 0x1E, 0x0B, 0x17, 0x5E, 0xED};

AROS_LH2(LONG, FixedEntropy, AROS_LHA(APTR, buffer, A0), AROS_LHA(ULONG, length, D0),
         struct Library *, base, 1, Seam) {
  AROS_LIBFUNC_INIT
  ULONG i;

  (void)base;
  if (!buffer) return -1;
  for (i = 0; i < length; i++) ((UBYTE *)buffer)[i] = FIXED_BYTES[i % sizeof FIXED_BYTES];
  return (LONG)length;
  AROS_LIBFUNC_EXIT
}

static int fail(const char *what) {
  PutStr((CONST_STRPTR) "entropy-seam: ");
  PutStr((CONST_STRPTR)what);
  PutStr((CONST_STRPTR) "\n");
  return RETURN_FAIL;
}

static int stop(void) {
  struct MsgPort *reply = CreateMsgPort();
  struct MsgPort *port;
  struct Message message;

  if (!reply) return fail("no reply port");
  memset(&message, 0, sizeof message);
  message.mn_ReplyPort = reply;
  message.mn_Length = sizeof message;
  Forbid();
  port = FindPort((CONST_STRPTR)PORT_NAME);
  if (port) PutMsg(port, &message);
  Permit();
  if (port) WaitPort(reply);
  DeleteMsgPort(reply);
  return port ? RETURN_OK : fail("none is waiting");
}

/* Waits on the public port until "stop" comes; returns with the message still to be replied. */
static struct Message *wait_for_stop(struct MsgPort *port) {
  WaitPort(port);
  return GetMsg(port);
}

int main(int argc, char **argv) {
  struct Library *entropy;
  struct MsgPort *port;
  struct Message *message;
  APTR original = NULL;
  BOOL fixed;

  if (argc != 2) return fail("usage: entropy-seam fixed | absent | stop");
  if (strcmp(argv[1], "stop") == 0) return stop();
  fixed = strcmp(argv[1], "fixed") == 0;
  if (!fixed && strcmp(argv[1], "absent") != 0)
    return fail("usage: entropy-seam fixed | absent | stop");

  entropy = (struct Library *)OpenResource((CONST_STRPTR)ENTROPYNAME);
  if (!entropy) return fail("this AROS has no " ENTROPYNAME);
  port = CreateMsgPort();
  if (!port) return fail("no port");

  if (fixed) {
    original = SetFunction(entropy, -LIB_VECTSIZE, (APTR)AROS_SLIB_ENTRY(FixedEntropy, Seam, 1));
  } else {
    Forbid();
    RemResource(entropy);
    Permit();
  }
  port->mp_Node.ln_Name = (char *)PORT_NAME;
  port->mp_Node.ln_Pri = 0;
  AddPort(port);

  message = wait_for_stop(port);

  RemPort(port);
  if (fixed) {
    SetFunction(entropy, -LIB_VECTSIZE, original);
  } else {
    AddResource(entropy);
  }
  if (message) ReplyMsg(message);
  DeleteMsgPort(port);
  return RETURN_OK;
}
