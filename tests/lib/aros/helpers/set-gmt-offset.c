/* set-gmt-offset MINUTES
 *
 * Makes the default locale one whose loc_GMTOffset is MINUTES, the way a booted AROS gets its
 * locale: the preferences go to ENV:SYS/locale.prefs (an IFF PREF file with a PRHD and an LCLE
 * chunk, where the Locale preferences editor saves them and where C:SetClock reads them), and
 * are then installed with OpenLocale() on that file and LocalePrefsUpdate(), as IPrefs does.
 *
 * Everything else in the preferences is copied from the locale in use, so that only the
 * offset changes (C:Date and the C library keep their formats and names). The flag
 * LOCF_GMT_CLOCK is set: hosted AROS's battery clock reads the host's clock, which the runner
 * keeps in UTC, so a later "SetClock LOAD" puts local time (UTC minus the offset) into the
 * system clock, as on a machine whose hardware clock holds GMT.
 *
 * RC 0 when the new default locale holds the offset, 20 otherwise (with a line on the console).
 */
#include <aros/macros.h>
#include <dos/dos.h>
#include <exec/memory.h>
#include <exec/types.h>
#include <libraries/locale.h>
#include <prefs/locale.h>
#include <prefs/prefhdr.h>
#include <proto/dos.h>
#include <proto/exec.h>
#include <proto/locale.h>

#include <stdlib.h>
#include <string.h>

#define PREFS_FOLDER "ENV:SYS"
#define PREFS_FILE "ENV:SYS/locale.prefs"

/* Copies a NUL-terminated string into a fixed field, always leaving it terminated. */
static void put(char *field, size_t size, CONST_STRPTR text) {
  if (text) strncpy(field, (const char *)text, size - 1);
  field[size - 1] = '\0';
}

#define PUT(field, text) put((char *)(field), sizeof(field), (CONST_STRPTR)(text))

static void fill_prefs(struct LocalePrefs *prefs, const struct Locale *from, LONG minutes) {
  struct CountryPrefs *region = &prefs->lp_CountryData;
  const char *name = from->loc_LocaleName ? (const char *)from->loc_LocaleName : "";
  const char *dot = strchr(name, '.');
  size_t name_length = dot ? (size_t)(dot - name) : strlen(name);

  memset(prefs, 0, sizeof *prefs);
  if (name_length >= sizeof prefs->lp_CountryName) name_length = sizeof prefs->lp_CountryName - 1;
  memcpy(prefs->lp_CountryName, name, name_length);
  /* No preferred languages: locale.library then takes english, as at boot. */

  /* The file holds big-endian numbers; locale.library swaps these four on reading. */
  prefs->lp_GMTOffset = AROS_LONG2BE(minutes);
  prefs->lp_Flags = AROS_LONG2BE(from->loc_Flags | LOCF_GMT_CLOCK);
  region->cp_CountryCode = AROS_LONG2BE(from->loc_CountryCode);
  region->cp_TelephoneCode = AROS_LONG2BE(from->loc_TelephoneCode);
  region->cp_MeasuringSystem = from->loc_MeasuringSystem;

  PUT(region->cp_DateTimeFormat, from->loc_DateTimeFormat);
  PUT(region->cp_DateFormat, from->loc_DateFormat);
  PUT(region->cp_TimeFormat, from->loc_TimeFormat);
  PUT(region->cp_ShortDateTimeFormat, from->loc_ShortDateTimeFormat);
  PUT(region->cp_ShortDateFormat, from->loc_ShortDateFormat);
  PUT(region->cp_ShortTimeFormat, from->loc_ShortTimeFormat);

  PUT(region->cp_DecimalPoint, from->loc_DecimalPoint);
  PUT(region->cp_GroupSeparator, from->loc_GroupSeparator);
  PUT(region->cp_FracGroupSeparator, from->loc_FracGroupSeparator);
  PUT(region->cp_Grouping, from->loc_Grouping);
  PUT(region->cp_FracGrouping, from->loc_FracGrouping);
  PUT(region->cp_MonDecimalPoint, from->loc_MonDecimalPoint);
  PUT(region->cp_MonGroupSeparator, from->loc_MonGroupSeparator);
  PUT(region->cp_MonFracGroupSeparator, from->loc_MonFracGroupSeparator);
  PUT(region->cp_MonGrouping, from->loc_MonGrouping);
  PUT(region->cp_MonFracGrouping, from->loc_MonFracGrouping);
  region->cp_MonFracDigits = from->loc_MonFracDigits;
  region->cp_MonIntFracDigits = from->loc_MonIntFracDigits;

  PUT(region->cp_MonCS, from->loc_MonCS);
  PUT(region->cp_MonSmallCS, from->loc_MonSmallCS);
  PUT(region->cp_MonIntCS, from->loc_MonIntCS);
  PUT(region->cp_MonPositiveSign, from->loc_MonPositiveSign);
  region->cp_MonPositiveSpaceSep = from->loc_MonPositiveSpaceSep;
  region->cp_MonPositiveSignPos = from->loc_MonPositiveSignPos;
  region->cp_MonPositiveCSPos = from->loc_MonPositiveCSPos;
  PUT(region->cp_MonNegativeSign, from->loc_MonNegativeSign);
  region->cp_MonNegativeSpaceSep = from->loc_MonNegativeSpaceSep;
  region->cp_MonNegativeSignPos = from->loc_MonNegativeSignPos;
  region->cp_MonNegativeCSPos = from->loc_MonNegativeCSPos;
  region->cp_CalendarType = from->loc_CalendarType;
}

static BOOL write_be32(BPTR file, ULONG value) {
  ULONG be = AROS_LONG2BE(value);
  return Write(file, &be, 4) == 4;
}

/* FORM PREF { PRHD, LCLE }: the layout of every preferences file. */
static BOOL write_prefs(CONST_STRPTR path, const struct LocalePrefs *prefs) {
  static const UBYTE header[6] = {PHV_CURRENT, 0, 0, 0, 0, 0};
  ULONG lcle_size = sizeof *prefs;
  ULONG pad = lcle_size & 1;
  ULONG form_size = 4 + (8 + sizeof header) + (8 + lcle_size + pad);
  static const UBYTE zero = 0;
  BOOL ok;
  BPTR file = Open(path, MODE_NEWFILE);

  if (!file) return FALSE;
  ok = write_be32(file, ID_FORM) && write_be32(file, form_size) && write_be32(file, ID_PREF) &&
       write_be32(file, ID_PRHD) && write_be32(file, sizeof header) &&
       Write(file, (APTR)header, sizeof header) == (LONG)sizeof header &&
       write_be32(file, ID_LCLE) && write_be32(file, lcle_size) &&
       Write(file, (APTR)prefs, lcle_size) == (LONG)lcle_size &&
       (!pad || Write(file, (APTR)&zero, 1) == 1);
  return Close(file) && ok;
}

static int fail(CONST_STRPTR what) {
  PutStr((CONST_STRPTR) "set-gmt-offset: ");
  PutStr(what);
  PutStr((CONST_STRPTR) "\n");
  return RETURN_FAIL;
}

int main(int argc, char **argv) {
  struct LocalePrefs *prefs;
  struct Locale *current, *installed;
  BPTR folder;
  char *end;
  LONG minutes;
  BOOL written;

  if (argc != 2) return fail((CONST_STRPTR) "usage: set-gmt-offset MINUTES");
  minutes = strtol(argv[1], &end, 10);
  if (*argv[1] == '\0' || *end != '\0')
    return fail((CONST_STRPTR) "MINUTES must be a whole number");

  prefs = AllocMem(sizeof *prefs, MEMF_CLEAR);
  if (!prefs) return fail((CONST_STRPTR) "out of memory");
  current = OpenLocale(NULL);
  fill_prefs(prefs, current, minutes);
  CloseLocale(current);

  folder = CreateDir((CONST_STRPTR)PREFS_FOLDER);
  if (folder) UnLock(folder);
  written = write_prefs((CONST_STRPTR)PREFS_FILE, prefs);
  FreeMem(prefs, sizeof *prefs);
  if (!written) return fail((CONST_STRPTR) "cannot write " PREFS_FILE);

  installed = OpenLocale((CONST_STRPTR)PREFS_FILE);
  if (!installed) return fail((CONST_STRPTR) "locale.library refused " PREFS_FILE);
  /* Like IPrefs: the old default is never closed, programs may still hold its strings. */
  LocalePrefsUpdate(installed);
  CloseLocale(installed);

  current = OpenLocale(NULL);
  if (current->loc_GMTOffset != minutes) {
    CloseLocale(current);
    return fail((CONST_STRPTR) "the default locale did not take the offset");
  }
  CloseLocale(current);
  return RETURN_OK;
}
