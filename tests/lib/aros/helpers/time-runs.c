/* time-runs ROUNDS PROGRAM ARGUMENTS [PROGRAM ARGUMENTS]...
 *
 * Runs each PROGRAM in turn, ROUNDS times over, the way the Shell runs a command: LoadSeg from
 * its file, RunCommand in this process with its argument line ARGUMENTS, UnLoadSeg. Their
 * output goes to NIL:. Then prints one line per PROGRAM: its name, the mean and the smallest
 * time of its runs in microseconds, how many of them ended with RC 0, and the mean time of
 * RunCommand alone (the program's own work, without its loading from the file).
 *
 * Taking the programs in turn, round after round, gives each the same share of whatever else
 * the machine is doing. Times come from a counter at the CPU's pace (see counter below).
 *
 * RC 0, or 20 with a line starting "time-runs:" when a program cannot be loaded.
 */
#include <devices/timer.h>
#include <dos/dos.h>
#include <exec/types.h>
#include <proto/dos.h>
#include <proto/exec.h>
#include <proto/timer.h>

#include <stdlib.h>
#include <string.h>

#define PROGRAMS_MAX 8
#define STACK_BYTES 65536

struct Device *TimerBase;

static unsigned long long up_micros(void) {
  struct timeval up;
  GetUpTime(&up);
  return (unsigned long long)up.tv_secs * 1000000ull + up.tv_micro;
}

/* A count at the CPU's pace, and how many of it make a second: the generic timer's, whose rate
 * cntfrq_el0 holds, on aarch64; on x86-64 the time-stamp counter, whose rate is taken from the
 * up-time over the whole measurement (hosted AROS's up-time moves in ticks of milliseconds). */
static unsigned long long counter(void) {
#if defined(__aarch64__)
  unsigned long long count;
  __asm__ __volatile__("isb\n\tmrs %0, cntvct_el0" : "=r"(count));
  return count;
#else
  unsigned int low, high;
  __asm__ __volatile__("rdtsc" : "=a"(low), "=d"(high));
  return (unsigned long long)high << 32 | low;
#endif
}

static unsigned long long counter_rate(unsigned long long counted, unsigned long long micros) {
#if defined(__aarch64__)
  unsigned long long rate;
  (void)counted;
  (void)micros;
  __asm__ __volatile__("mrs %0, cntfrq_el0" : "=r"(rate));
  return rate;
#else
  return micros > 0 ? counted / micros * 1000000ull + counted % micros * 1000000ull / micros : 1;
#endif
}

static unsigned long long as_micros(unsigned long long counted, unsigned long long rate) {
  return counted / rate * 1000000ull + counted % rate * 1000000ull / rate;
}

static int fail(const char *what, const char *name) {
  PutStr((CONST_STRPTR) "time-runs: ");
  PutStr((CONST_STRPTR)what);
  PutStr((CONST_STRPTR)name);
  PutStr((CONST_STRPTR) "\n");
  return RETURN_FAIL;
}

int main(int argc, char **argv) {
  struct timerequest request;
  unsigned long long total[PROGRAMS_MAX], fastest[PROGRAMS_MAX], running[PROGRAMS_MAX];
  long succeeded[PROGRAMS_MAX];
  char lines[PROGRAMS_MAX][256];
  long rounds, round, count, i;
  unsigned long long up_start, counter_start, rate;
  BPTR nil, output;

  if (argc < 4 || argc % 2 != 0 || (argc - 2) / 2 > PROGRAMS_MAX) {
    return fail("usage: time-runs ROUNDS PROGRAM ARGUMENTS [PROGRAM ARGUMENTS]...", "");
  }
  rounds = atol(argv[1]);
  count = (argc - 2) / 2;
  for (i = 0; i < count; i++) {
    const char *arguments = argv[3 + 2 * i];
    if (strlen(arguments) + 2 > sizeof lines[i]) return fail("arguments too long: ", arguments);
    strcpy(lines[i], arguments);
    strcat(lines[i], "\n");
  }
  memset(&request, 0, sizeof request);
  if (OpenDevice((CONST_STRPTR)TIMERNAME, UNIT_MICROHZ, &request.tr_node, 0) != 0) {
    return fail("no ", TIMERNAME);
  }
  TimerBase = request.tr_node.io_Device;
  nil = Open((CONST_STRPTR) "NIL:", MODE_NEWFILE);
  for (i = 0; i < count; i++) {
    total[i] = 0;
    running[i] = 0;
    fastest[i] = ~0ull;
    succeeded[i] = 0;
  }

  up_start = up_micros();
  counter_start = counter();
  for (round = 0; round < rounds; round++) {
    for (i = 0; i < count; i++) {
      unsigned long long start = counter(), took, ran;
      BPTR program = LoadSeg((CONST_STRPTR)argv[2 + 2 * i]);
      LONG rc;

      if (!program) {
        CloseDevice(&request.tr_node);
        return fail("cannot load ", argv[2 + 2 * i]);
      }
      output = SelectOutput(nil);
      ran = counter();
      rc = RunCommand(program, STACK_BYTES, (STRPTR)lines[i], (LONG)strlen(lines[i]));
      running[i] += counter() - ran;
      SelectOutput(output);
      UnLoadSeg(program);
      took = counter() - start;
      total[i] += took;
      if (took < fastest[i]) fastest[i] = took;
      if (rc == 0) succeeded[i]++;
    }
  }

  rate = counter_rate(counter() - counter_start, up_micros() - up_start);
  for (i = 0; i < count; i++) {
    total[i] = as_micros(total[i], rate);
    running[i] = as_micros(running[i], rate);
    fastest[i] = as_micros(fastest[i], rate);
    Printf((CONST_STRPTR) "%s %lu %lu %ld %lu\n", (IPTR)argv[2 + 2 * i],
           (IPTR)(rounds > 0 ? total[i] / (unsigned long long)rounds : 0), (IPTR)fastest[i],
           (IPTR)succeeded[i], (IPTR)(rounds > 0 ? running[i] / (unsigned long long)rounds : 0));
  }
  Close(nil);
  CloseDevice(&request.tr_node);
  return RETURN_OK;
}
