"""What the python benches share: running a program as a user runs it and reading its own peak
memory."""

import os
import re
import subprocess
import sys
import time

TIME = "/usr/bin/time"


def require_time(bench):
    if not os.access(TIME, os.X_OK):
        sys.exit(f"{bench}: {TIME} (GNU time) is needed for the peak memory")


def run_measured(argv, cwd, env):
    """Runs argv under /usr/bin/time -v; returns (status, wall seconds, peak RSS in MiB, stderr).

    The peak comes from GNU time, a small process that starts the program: a child forked from
    this python would report this interpreter's peak too, which the kernel keeps across exec."""
    start = time.monotonic()
    proc = subprocess.run([TIME, "-v", *argv], cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    elapsed = time.monotonic() - start
    peak = re.search(r"Maximum resident set size \(kbytes\): (\d+)", proc.stderr)
    return proc.returncode, elapsed, int(peak.group(1)) / 1024.0 if peak else float("nan"), proc.stderr
