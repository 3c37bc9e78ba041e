#!/usr/bin/env bash
# quillcert's password prompt on a real pseudo-terminal: echo is off while the password is typed,
# and on again afterwards however the prompt ends: the password entered, Ctrl-C (status 130),
# Ctrl-\ and a plain kill (the signal's own end), or a stop and a continue in between.
. "${QUILL_LIB:-$(dirname "$0")/lib.sh}"
on_linux || skip "the terminal's echo is a POSIX terminal setting here"
command -v python3 >/dev/null || skip "python3 not found"
quill_begin password_prompt
head -c 64 /dev/urandom >"$WORK/not-a-pfx.p12"  # read as PKCS#12 only after the prompt

# Prints one line per way of ending the prompt: NAME ECHO-DURING ECHO-AFTER STATUS (the exit
# status, or 128 + the signal that ended it).
results=$(python3 - "$QUILLCERT" "$WORK/not-a-pfx.p12" <<'PY'
import fcntl, os, pty, resource, select, signal, sys, termios, time

quillcert, pfx = sys.argv[1], sys.argv[2]

def echo(fd):
    return "on" if termios.tcgetattr(fd)[3] & termios.ECHO else "off"

def read_until(master, text, seconds=20):
    seen, end = b"", time.time() + seconds
    while text not in seen and time.time() < end:
        if select.select([master], [], [], 0.2)[0]:
            try:
                seen += os.read(master, 4096)
            except OSError:
                break
    return text in seen

def run(name, end):
    # A session of its own on the pseudo-terminal, whose leader starts quillcert as a job in the
    # foreground, as a shell with job control does (so that a stop really stops it), waits for
    # it and exits with its status (128 + the signal that ended it).
    master, slave = pty.openpty()
    report_r, report_w = os.pipe()
    leader = os.fork()
    if leader == 0:
        os.close(master)
        os.close(report_r)
        os.setsid()
        fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
        signal.signal(signal.SIGTTOU, signal.SIG_IGN)
        job = os.fork()
        if job == 0:
            # Both sides set the group and the foreground, as a shell does: whichever runs
            # first, quillcert starts in the foreground and never stops on SIGTTIN or SIGTTOU.
            os.setpgid(0, 0)
            os.tcsetpgrp(slave, os.getpid())
            signal.signal(signal.SIGTTOU, signal.SIG_DFL)
            for fd in (0, 1, 2):
                os.dup2(slave, fd)
            os.execvp(quillcert.split()[0], quillcert.split() + ["import-pfx", pfx])
        try:
            os.setpgid(job, job)
        except PermissionError:
            pass  # the job set it itself and has already started quillcert
        os.tcsetpgrp(slave, job)
        os.write(report_w, str(job).encode())
        os.close(report_w)
        while True:
            _, status = os.waitpid(job, os.WUNTRACED)
            if not os.WIFSTOPPED(status):
                break
        os._exit(os.waitstatus_to_exitcode(status) if os.WIFEXITED(status)
                 else 128 + os.WTERMSIG(status))
    os.close(report_w)
    job = int(os.read(report_r, 32) or b"0")
    os.close(report_r)
    during = "no-prompt"
    if read_until(master, b"Password for"):
        time.sleep(0.2)  # the prompt is written just before echo goes off
        during = echo(slave)
    end(job, master)
    status = "hung"
    for _ in range(200):
        pid, code = os.waitpid(leader, os.WNOHANG)
        if pid == leader:
            status = os.waitstatus_to_exitcode(code)
            break
        time.sleep(0.1)
    else:
        os.kill(job, signal.SIGKILL)
    print(name, during, echo(slave), status)
    os.close(master)
    os.close(slave)

def state(pid):
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()[0]

def stop_then_interrupt(job, master):
    os.kill(job, signal.SIGTSTP)
    time.sleep(0.3)
    stopped[0] = state(job) + "," + echo(master)
    os.kill(job, signal.SIGCONT)
    time.sleep(0.3)
    os.write(master, b"\x03")

stopped = [None]
run("enter", lambda job, m: os.write(m, b"secret\n"))
run("ctrl-c", lambda job, m: os.write(m, b"\x03"))
run("ctrl-backslash", lambda job, m: os.write(m, b"\x1c"))
run("kill", lambda job, m: os.kill(job, signal.SIGTERM))
run("hangup", lambda job, m: os.kill(job, signal.SIGHUP))
run("stop-continue-ctrl-c", stop_then_interrupt)
print("while-stopped", stopped[0])
PY
)
echo "$results"
line() { echo "$results" | grep "^$1 "; }
check_eq "echo off while the password is typed" \
  "$(echo "$results" | grep -v '^while-stopped' | awk '{print $2}' | sort -u)" "off"
check_eq "Enter: echo back, the import goes on" "$(line enter | cut -d' ' -f3)" "on"
check_eq "Ctrl-C: echo back, status 130" "$(line ctrl-c | cut -d' ' -f3,4)" "on 130"
check_eq "Ctrl-\\: echo back, ended by SIGQUIT" "$(line ctrl-backslash | cut -d' ' -f3,4)" "on 131"
check_eq "kill: echo back, ended by SIGTERM" "$(line kill | cut -d' ' -f3,4)" "on 143"
check_eq "hang-up: echo back, ended by SIGHUP" "$(line hangup | cut -d' ' -f3,4)" "on 129"
check_eq "stopped: echo back while it waits" "$(line while-stopped | cut -d' ' -f2)" "T,on"
check_eq "stopped and continued, then Ctrl-C: echo back, status 130" \
  "$(line stop-continue-ctrl-c | cut -d' ' -f3,4)" "on 130"
quill_end
