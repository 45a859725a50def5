"""Runs a script in a child process and sends it SIGINT while it works: the child's SIGINT is set to
Python's own handler explicitly (a child started in the background of a non-interactive shell
ignores SIGINT), and every wait has a deadline, so a child that never stops fails its test instead of
hanging the suite.

A script calls `work(run, after)` (defined in its prelude): it prints READY, runs `run()`, reports
the exception that ended it (or none) at once, then runs `after()` and prints its result as JSON."""
import json
import os
import select
import signal
import subprocess
import sys
import time

PRELUDE = '''
import json, signal, sys, time
signal.signal(signal.SIGINT, signal.default_int_handler)

def work(run, after=lambda: None):
    print("READY", flush=True)
    try:
        try:
            run()
            ended = None
        finally:
            # A signal that comes after the work is none of the work's.
            signal.signal(signal.SIGINT, signal.SIG_IGN)
    except BaseException as e:
        ended = type(e).__name__ + ": " + str(e)
    print("ENDED " + json.dumps(ended), flush=True)
    print("AFTER " + json.dumps(after(), default=str), flush=True)
'''


class Child:
    def __init__(self, script, args=(), cwd=None):
        self.proc = subprocess.Popen([sys.executable, "-c", PRELUDE + script, *map(str, args)], cwd=cwd,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, bufsize=1,
                                     start_new_session=True)
        self.lines = []

    def line(self, head, deadline):
        """The rest of the next line of the child's that begins with `head`; other lines are the
        output of the work itself (DuckDB's progress bar, the engine's loading note)."""
        while True:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.proc.stdout], [], [], left)[0]:
                self.fail(f"no {head} line in time")
            text = self.proc.stdout.readline()
            if not text:
                self.fail(f"the child ended before its {head} line")
            self.lines.append(text)
            if text.startswith(head):
                return text[len(head):].strip()

    def fail(self, why):
        self.kill()
        err = self.proc.stderr.read()[-4000:]
        raise AssertionError(f"{why}; output: {''.join(self.lines)[-2000:]}; stderr: {err}")

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=30)

    def close(self):
        self.kill()
        for stream in (self.proc.stdout, self.proc.stderr):
            stream.close()


def interrupted(script, after=0.5, args=(), timeout=60, cwd=None):
    """Starts the script, sends SIGINT `after` seconds after its READY, and returns the seconds from
    the signal to the end of its work, how it ended ("KeyboardInterrupt: ..." or None) and what its
    `after` found."""
    child = Child(script, args, cwd)
    try:
        child.line("READY", time.monotonic() + timeout)
        time.sleep(after)
        sent = time.monotonic()
        os.kill(child.proc.pid, signal.SIGINT)
        ended = json.loads(child.line("ENDED ", sent + timeout))
        seconds = time.monotonic() - sent
        found = json.loads(child.line("AFTER ", time.monotonic() + timeout))
        child.proc.wait(timeout=timeout)
        return seconds, ended, found
    finally:
        child.close()
