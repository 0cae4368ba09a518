/* hex-load FILE SIZE CRC
 *
 * Reads lines of hexadecimal from standard input between a line "begin" and a line "end"
 * and writes their bytes to
 * FILE, making the folders on its path that are not there. Then FILE must hold SIZE bytes
 * whose CRC-32 (the one of zlib and PNG) is CRC, eight hexadecimal digits; otherwise it is
 * deleted. A line that is not hex is an error too, but the lines up to "end" are still read,
 * so that none of them reaches the Shell as a command. (What comes before "begin" is passed
 * over: dos.library's RunCommand puts the command's own arguments into its input first, for
 * ReadArgs, and that line is not data.)
 *
 * The serial transport types a batch's files into RAM: this way, at the Shell's prompt on the
 * serial line: hex is what a terminal line carries unchanged, and the CRC is what tells a byte
 * lost or changed on the wire from a file that arrived whole.
 *
 * RC 0 when FILE arrived whole; 20 (FAIL) with one line "hex-load: FILE: ..." otherwise.
 */
#include <dos/dos.h>
#include <proto/dos.h>

#include <stdlib.h>
#include <string.h>

#define LINE 256

static ULONG crc32_update(ULONG crc, const UBYTE *data, LONG length) {
  LONG i;
  int bit;

  for (i = 0; i < length; i++) {
    crc ^= data[i];
    for (bit = 0; bit < 8; bit++) crc = (crc >> 1) ^ (0xEDB88320UL & (0UL - (crc & 1)));
  }
  return crc;
}

static int digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

static void make_folders(const char *path) {
  char folder[LINE];
  const char *colon = strchr(path, ':');
  size_t i;
  BPTR lock;

  for (i = colon ? (size_t)(colon - path) + 1 : 0; path[i] && i < sizeof folder - 1; i++) {
    if (path[i] != '/') continue;
    memcpy(folder, path, i);
    folder[i] = '\0';
    lock = CreateDir((CONST_STRPTR)folder);
    if (lock) UnLock(lock);
  }
}

static LONG fail(const char *name, const char *why) {
  FPrintf(Output(), (CONST_STRPTR) "hex-load: %s: %s\n", (IPTR)name, (IPTR)why);
  Flush(Output());
  return RETURN_FAIL;
}

int main(int argc, char **argv) {
  char line[LINE];
  UBYTE bytes[LINE / 2];
  const char *trouble = NULL;
  unsigned long size, crc_given;
  ULONG crc = 0xFFFFFFFFUL;
  unsigned long total = 0;
  LONG count, i, wrote;
  int begun = 0;
  BPTR file;
  char *end;

  if (argc != 4) {
    PutStr((CONST_STRPTR) "usage: hex-load FILE SIZE CRC\n");
    return RETURN_FAIL;
  }
  size = strtoul(argv[2], &end, 10);
  if (*end) return fail(argv[1], "SIZE is not a number");
  crc_given = strtoul(argv[3], &end, 16);
  if (*end || strlen(argv[3]) != 8) return fail(argv[1], "CRC is not eight hex digits");
  make_folders(argv[1]);
  file = Open((CONST_STRPTR)argv[1], MODE_NEWFILE);
  if (!file) trouble = "cannot create it";
  for (;;) {
    if (!FGets(Input(), (STRPTR)line, sizeof line)) {
      if (!trouble) trouble = "its input ended before the line \"end\"";
      break;
    }
    count = (LONG)strcspn(line, "\r\n");
    line[count] = '\0';
    if (!begun) {
      begun = strcmp(line, "begin") == 0;
      continue;
    }
    if (strcmp(line, "end") == 0) break;
    if (trouble) continue;
    if (count % 2) {
      trouble = "a line with an odd number of digits";
      continue;
    }
    for (i = 0; i < count / 2; i++) {
      int high = digit(line[2 * i]), low = digit(line[2 * i + 1]);
      if (high < 0 || low < 0) break;
      bytes[i] = (UBYTE)(high << 4 | low);
    }
    if (i < count / 2) {
      trouble = "a line that is not hex";
      continue;
    }
    wrote = Write(file, bytes, count / 2);
    if (wrote != count / 2) {
      trouble = "writing it failed";
      continue;
    }
    crc = crc32_update(crc, bytes, count / 2);
    total += (unsigned long)(count / 2);
  }
  if (file) Close(file);
  if (!trouble && total != size) trouble = "not the size given: bytes lost on the line";
  if (!trouble && (crc ^ 0xFFFFFFFFUL) != crc_given)
    trouble = "not the CRC given: bytes changed on the line";
  if (trouble) {
    if (file) DeleteFile((CONST_STRPTR)argv[1]);
    return fail(argv[1], trouble);
  }
  return RETURN_OK;
}
