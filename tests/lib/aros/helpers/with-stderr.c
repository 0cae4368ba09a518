/* with-stderr ERRORFILE PROGRAM [ARGUMENTS]
 *
 * Runs PROGRAM in this very process, the way the Shell runs a command, with its error stream
 * on ERRORFILE, and returns its return code, so the Shell's RC of this line is the program's.
 *
 * Hosted AROS's emergency console gives the commands it runs no error stream (pr_CES is NULL),
 * and the C library then sends stderr to NIL:. The runner needs the program's standard error,
 * so this sets one up before the program starts and takes it away after.
 *
 * The program gets the rest of this command's argument line untouched: the line the Shell
 * built for it, quotes and escapes included, so the C start-up or ReadArgs of the program parse
 * exactly what they would parse had the Shell started it. ERRORFILE and PROGRAM are plain words
 * (the runner never puts blanks in them).
 *
 * Its standard output (the Shell's redirection file) is first put in the state a Shell window's
 * console handle is in when a program starts: line-buffered and already in write mode. A new
 * redirection file is neither, and stdcio.library, when the program ends, puts back the handle
 * flags it found at the start; that clears the write mode, and Close() then drops whatever the
 * program left in the buffer (fwrite, puts and putchar do not flush; only printf does). With
 * the console's state the flags it puts back keep the write mode, so a run shows what a Shell
 * window would have shown.
 *
 * Failures of this helper itself (no such program, no error file) go to the console, each on a
 * line starting with "with-stderr:", with RC 20: the runner looks for that prefix there.
 */
#include <dos/dos.h>
#include <dos/dosextens.h>
#include <dos/stdio.h>
#include <exec/types.h>
#include <proto/dos.h>
#include <proto/exec.h>

#include <string.h>

/* Keeps the C start-up from parsing the argument line: it goes to the program as it is. */
int __nocommandline = 1;

#define WORD_MAX 512

static BOOL is_blank(char c) { return c == ' ' || c == '\t'; }

/* Copies the next blank-separated word of line[*at..length) into word. */
static BOOL next_word(CONST_STRPTR line, LONG length, LONG *at, char *word) {
  LONG n = 0;

  while (*at < length && is_blank(line[*at])) (*at)++;
  while (*at < length && !is_blank(line[*at]) && line[*at] != '\n') {
    if (n == WORD_MAX - 1) return FALSE;
    word[n++] = line[(*at)++];
  }
  word[n] = '\0';
  return n > 0;
}

static void say(BPTR console, const char *text) { FPuts(console, (CONST_STRPTR)text); }

static void complain(const char *what, const char *name, LONG error) {
  struct CommandLineInterface *cli = Cli();
  BPTR console = cli ? cli->cli_StandardOutput : BNULL;
  char text[128];

  if (!console) return;
  say(console, "with-stderr: ");
  say(console, what);
  say(console, " ");
  say(console, name);
  if (error) {
    Fault(error, (CONST_STRPTR) "", (STRPTR)text, sizeof text);
    say(console, text);
  }
  say(console, "\n");
  Flush(console);
}

int main(void) {
  static char error_file[WORD_MAX];
  static char program[WORD_MAX];
  CONST_STRPTR line = GetArgStr();
  LONG length = line ? (LONG)strlen((const char *)line) : 0;
  LONG at = 0;
  struct Process *me = (struct Process *)FindTask(NULL);
  struct CommandLineInterface *cli = Cli();
  BPTR seglist, errors, lock, home = BNULL, old_home = BNULL, old_module = BNULL;
  BPTR old_ces, old_standard_error = BNULL;
  char *old_task_name;
  CONST_STRPTR rest;
  ULONG stack = 65536;
  LONG rc;

  if (!next_word(line, length, &at, error_file) || !next_word(line, length, &at, program)) {
    complain("usage:", "with-stderr ERRORFILE PROGRAM [ARGUMENTS]", 0);
    return RETURN_FAIL;
  }
  /* One blank separates PROGRAM from its arguments, as after a command the Shell read. */
  if (at < length && is_blank(line[at])) at++;
  rest = line + at;

  seglist = LoadSeg((CONST_STRPTR)program);
  if (!seglist) {
    complain("cannot load", program, IoErr());
    return RETURN_FAIL;
  }
  errors = Open((CONST_STRPTR)error_file, MODE_NEWFILE);
  if (!errors) {
    complain("cannot open", error_file, IoErr());
    UnLoadSeg(seglist);
    return RETURN_FAIL;
  }

  /* An empty write puts the handle in write mode, then lines go out as on the console. */
  FPuts(Output(), (CONST_STRPTR) "");
  SetVBuf(Output(), NULL, BUF_LINE, -1);

  /* What the Shell sets for a command it runs: its name, its home folder (PROGDIR:), the
     task's name and the loaded module, and the CLI's stack size. */
  lock = Lock((CONST_STRPTR)program, SHARED_LOCK);
  if (lock) {
    home = ParentDir(lock);
    UnLock(lock);
  }
  if (home) old_home = SetProgramDir(home);
  SetProgramName((CONST_STRPTR)program);
  old_task_name = me->pr_Task.tc_Node.ln_Name;
  me->pr_Task.tc_Node.ln_Name = program;
  if (cli) {
    if (cli->cli_DefaultStack > 0) stack = cli->cli_DefaultStack * CLI_DEFAULTSTACK_UNIT;
    old_module = cli->cli_Module;
    cli->cli_Module = seglist;
    old_standard_error = cli->cli_StandardError;
    cli->cli_StandardError = errors;
  }
  old_ces = me->pr_CES;
  me->pr_CES = errors;

  SetIoErr(0);
  rc = RunCommand(seglist, stack, (STRPTR)rest, strlen((const char *)rest));

  me->pr_CES = old_ces;
  if (cli) {
    cli->cli_StandardError = old_standard_error;
    cli->cli_Module = old_module;
  }
  me->pr_Task.tc_Node.ln_Name = old_task_name;
  SetProgramName((CONST_STRPTR) "with-stderr");
  if (home) UnLock(SetProgramDir(old_home));
  Close(errors);
  UnLoadSeg(seglist);

  if (rc == -1) complain("could not start", program, IoErr());
  return rc;
}
