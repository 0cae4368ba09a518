"""The AROS Shell's side of a batch: how an argument is quoted, what one line may hold, and the
one script builder that every transport's batch runs.

The script, whatever starts AROS (a transport supplies only the lines marked *):

    Echo "<marker> script started"        that the Shell ran the script at all
    FailAt 2147483647                      a program's RC never ends the script early
    * the transport's set-up               T:, the current folder, SYS:Runner on the path
    Assign ENV: <job 0's ENV:>
    set-gmt-offset <job 0's offset>        the locale's rule: before the clock is loaded, so
                                           that the clock holds local time
    * the transport's clock                hosted AROS loads its battery clock here
    * the transport's network device       the board's USB network, with LINK
    Run >T:AROSTCP.log AROSTCP, wait-port  unless NO_STACK
    per job: its ENV:, its offset (a job without one after one with one gets the default's,
      0), the lines before, the program through with-stderr between "started N" and
      "ended N RC", the lines after, * what the transport does with the job's files
    Lab End, Echo "<marker> done", CD SYS:, * the transport's last line (Shutdown, Reboot)

The markers on the console time each program on Linux and tell a lost boot from a result
(aros.console.Console reads them)."""

import os

from aros.common import as_bytes, plain_name

__all__ = ["SHELL_LINE_MAX", "quote_argument", "redirected", "check_script_lines",
           "write_variable", "setup_check", "job_lines", "job_files", "batch_script"]

# The Shell reads at most 512 characters of a line, its newline included (LINE_MAX in
# workbench/c/Shell/state.h); it refuses a longer one and reads the rest as the next line.
SHELL_LINE_MAX = 511


def quote_argument(argument):
    """One argument as the AROS Shell passes it and the C start-up (or ReadArgs) gives it back:
    in double quotes, with * as the escape character. The Shell itself would act on $ (its
    variables), ` (commands), < and > (redirection, script arguments) even between quotes, so
    those are escaped too: the Shell leaves an escaped character alone and the program's start-up
    drops the *. A newline travels as *n and ESC as *e."""
    data = as_bytes(argument)
    if b"\0" in data:
        raise ValueError(f"an AROS argument cannot hold a NUL byte: {argument!r}")
    out = bytearray(b'"')
    for byte in data:
        char = bytes([byte])
        if char in b'*"$`<>':
            out += b"*" + char
        elif char == b"\n":
            out += b"*n"
        elif char == b"\x1b":
            out += b"*e"
        else:
            out += char
    out += b'"'
    return bytes(out)


def argument_line(args):
    return b" ".join(quote_argument(a) for a in args)


def redirected(line, output):
    """A caller's Shell line with its output sent to a file. The redirection goes right after
    the command's name: at the end of the line it would leave a blank behind for commands that
    take the rest of the line as it is (SetEnv's value, for one)."""
    command, blank, rest = as_bytes(line).partition(b" ")
    return command + b" >" + output.encode() + (b" " + rest if blank else b"")


def check_script_lines(lines):
    """Refuses what the AROS Shell cannot read as one line of a script."""
    for line in lines:
        if b"\n" in line or b"\0" in line:
            raise ValueError(f"a Shell line cannot hold a newline or NUL: {line!r}")
        if len(line) > SHELL_LINE_MAX:
            raise ValueError(f"a Shell line of {len(line)} bytes, more than the "
                             f"{SHELL_LINE_MAX} the AROS Shell reads: {line[:80]!r}...")


def write_variable(env_folder, variable, value):
    """One global variable, as C:SetEnv would write it into ENV: (`env_folder`)."""
    plain_name("ENV: variable name", variable)
    path = os.path.join(env_folder, *variable.split("/"))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(as_bytes(value))


def setup_check(marker, what, log=None, skip_to="End"):
    """The lines that end the script with a set-up failure when the last command failed."""
    return [b"If WARN", f'  Echo "{marker} set-up failed: {what}"'.encode()] + \
        ([f"  Type {log}".encode()] if log else []) + [f"  Skip {skip_to}".encode(), b"EndIf"]


def job_lines(marker, index, job, command_name, out, locale_offset):
    """The Shell lines of one job after its ENV: is assigned: the locale's offset (when not
    None), the lines before, the program with its streams in `out`.o and `out`.e and its RC
    in `out`.rc, and the lines after, each extra line's output in `out`.before<k> /
    `out`.after<k> with its RC beside it."""
    lines = []
    if locale_offset is not None:
        lines.append(f"set-gmt-offset {int(locale_offset)}".encode())
        lines += setup_check(marker, f"the locale offset of job {index}")
    for k, line in enumerate(job.before):
        lines += [redirected(line, f"{out}.before{k}"),
                  f'Echo >{out}.before{k}.rc "$RC"'.encode()]
    arguments = argument_line(job.args)
    lines += [
        f'Echo "{marker} started {index}"'.encode(),
        f"with-stderr <NIL: >{out}.o {out}.e ".encode() + command_name.encode() +
        (b" " + arguments if arguments else b""),
        f'Echo >{out}.rc "$RC"'.encode(),
        f'Echo "{marker} ended {index} $RC"'.encode(),
    ]
    for k, line in enumerate(job.after):
        lines += [redirected(line, f"{out}.after{k}"),
                  f'Echo >{out}.after{k}.rc "$RC"'.encode()]
    return lines


def job_files(job, out):
    """The files job_lines leaves, in the order a transport collects them."""
    files = [f"{out}.o", f"{out}.e", f"{out}.rc"]
    for kind, extra in (("before", job.before), ("after", job.after)):
        for k in range(len(extra)):
            files += [f"{out}.{kind}{k}", f"{out}.{kind}{k}.rc"]
    return files


def batch_script(batch, transport):
    """The whole script of `batch` (an aros.session.Batch) on `transport` (a Session), as bytes:
    see the module's docstring. Refuses, before anything is written, what the Shell cannot
    read."""
    marker = batch.marker
    jobs = batch.jobs
    lines = [f'Echo "{marker} script started"'.encode(), b"FailAt 2147483647",
             *transport.setup_lines(batch),
             f"Assign >NIL: ENV: {transport.env_folder(batch, 0)}".encode()]
    offset_set = jobs[0].locale_offset_minutes is not None
    if offset_set:
        lines.append(f"set-gmt-offset {int(jobs[0].locale_offset_minutes)}".encode())
        lines += setup_check(marker, "the locale offset")
    lines += transport.clock_lines(batch)
    if batch.network is not None:
        lines += transport.network_lines(batch)
        lines += [b"Run >T:AROSTCP.log SYS:System/Network/AROSTCP/C/AROSTCP",
                  f"wait-port AROSTCP {transport.network_start_ticks}".encode()]
        lines += setup_check(marker, "AROSTCP did not start", "T:AROSTCP.log")
    for index, job in enumerate(jobs):
        offset = None
        if index > 0:
            lines.append(f"Assign >NIL: ENV: {transport.env_folder(batch, index)}".encode())
            offset = job.locale_offset_minutes
            if offset is None and offset_set:
                offset = 0
            offset_set = offset_set or offset is not None
        out = transport.output_base(batch, index)
        lines += job_lines(marker, index, job, batch.command_name, out, offset)
        lines += transport.job_end_lines(batch, job_files(job, out))
    lines += [b"Lab End", f'Echo "{marker} done"'.encode(), b"CD SYS:",
              transport.last_line.encode()]
    check_script_lines(lines)
    return b"\n".join(lines) + b"\n"
