/* show-file MARKER FILE...
 *
 * Prints each FILE on standard output in hexadecimal between lines that start with MARKER:
 *
 *   MARKER file NAME SIZE
 *   MARKER data 48656c6c6f0a...      (32 bytes or fewer a line)
 *   MARKER end NAME
 *
 * or "MARKER missing NAME" for a file that cannot be opened. The board runner reads a run's
 * output files back this way over the serial console, which turns every newline into CR LF
 * and would swallow a file's bytes into the Shell's own lines: hex survives it unchanged.
 *
 * RC 0, or 5 (WARN) when a file was missing.
 */
#include <dos/dos.h>
#include <proto/dos.h>

#define CHUNK 32

static void put_line(CONST_STRPTR marker, CONST_STRPTR what, CONST_STRPTR name, LONG size) {
  FPuts(Output(), marker);
  FPuts(Output(), (CONST_STRPTR) " ");
  FPuts(Output(), what);
  FPuts(Output(), (CONST_STRPTR) " ");
  FPuts(Output(), name);
  if (size >= 0) FPrintf(Output(), (CONST_STRPTR) " %ld", size);
  FPuts(Output(), (CONST_STRPTR) "\n");
}

static LONG show(CONST_STRPTR marker, CONST_STRPTR name) {
  static const char digits[] = "0123456789abcdef";
  UBYTE buffer[CHUNK];
  char line[2 * CHUNK + 1];
  LONG got, total = 0, i;
  BPTR file = Open(name, MODE_OLDFILE);

  if (!file) {
    put_line(marker, (CONST_STRPTR) "missing", name, -1);
    return RETURN_WARN;
  }
  if (Seek(file, 0, OFFSET_END) >= 0) total = Seek(file, 0, OFFSET_BEGINNING);
  put_line(marker, (CONST_STRPTR) "file", name, total);
  while ((got = Read(file, buffer, CHUNK)) > 0) {
    for (i = 0; i < got; i++) {
      line[2 * i] = digits[buffer[i] >> 4];
      line[2 * i + 1] = digits[buffer[i] & 15];
    }
    line[2 * got] = '\0';
    put_line(marker, (CONST_STRPTR) "data", (CONST_STRPTR)line, -1);
  }
  Close(file);
  put_line(marker, (CONST_STRPTR) "end", name, -1);
  return got < 0 ? RETURN_WARN : RETURN_OK;
}

int main(int argc, char **argv) {
  LONG rc = RETURN_OK, one;
  int i;

  if (argc < 3) {
    PutStr((CONST_STRPTR) "usage: show-file MARKER FILE...\n");
    return RETURN_FAIL;
  }
  for (i = 2; i < argc; i++) {
    one = show((CONST_STRPTR)argv[1], (CONST_STRPTR)argv[i]);
    if (one > rc) rc = one;
  }
  Flush(Output());
  return rc;
}
