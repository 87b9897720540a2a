"""What the end-to-end tests share: one test bed per test class, a fresh VPC and working folder
per case, and the built probeyard run as a user runs it (a process with the bed's environment).

ctest sets E2E_PROBEYARD (the program) and E2E_FAST_CLOCK (a library preloaded into it that makes
its pauses a hundredth as long; nothing else of the program changes).
"""

import ipaddress
import itertools
import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
BED_DIR = os.path.join(os.path.dirname(HERE), "bed")
sys.path.insert(0, BED_DIR)

import deployer_view  # noqa: E402
from bed_case import BedCase  # noqa: E402

PROBEYARD = os.environ.get("E2E_PROBEYARD", "")
FAST_CLOCK = os.environ.get("E2E_FAST_CLOCK", "")
RUN_TIMEOUT = 240

# Calls that change something in EC2 or IAM; none may appear where a run must change nothing.
MUTATING_PREFIXES = ("Create", "Run", "Allocate", "Associate", "Attach", "Authorize", "Delete",
                     "Terminate", "Release", "Detach", "Import", "Add", "Remove", "Put", "PUT",
                     "DELETE", "POST")

_octets = itertools.count(10)

# sh -c SCRATCH_ROOT sh ROOT CWD COMMAND...: in a mount namespace of its own, makes ROOT a copy of
# "/" whose top-level folders are the machine's (bound, so the program, its libraries and the test
# folders are where they were) except "log", and runs COMMAND there with ROOT as "/" and CWD as
# working folder. What COMMAND writes to /log lands in ROOT/log; the mounts end with the namespace.
SCRATCH_ROOT = r"""
set -e
root=$1 cwd=$2
shift 2
for entry in /*; do
  name=${entry#/}
  [ "$name" = log ] && continue
  if [ -L "$entry" ]; then
    ln -s "$(readlink "$entry")" "$root/$name"
  elif [ -d "$entry" ]; then
    mkdir "$root/$name"
    mount --rbind "$entry" "$root/$name"
  fi
done
exec chroot "$root" sh -c 'cd "$1" && shift && exec "$@"' sh "$cwd" "$@"
"""


def in_scratch_root(root, cwd, command):
    """`command` (a list) as run in cwd with the folder `root` as "/" (SCRATCH_ROOT)."""
    return ["unshare", "--mount", "--map-root-user", "--", "sh", "-c", SCRATCH_ROOT, "sh", root, cwd, *command]


def log_from(cwd, backup, start):
    """The log file of `backup` (under `cwd`) from the last place `start` stands in it; "" when the
    file or `start` is not there."""
    path = os.path.join(cwd, backup, "log", "orvanta_benchkit.log")
    if not os.path.exists(path):
        return ""
    with open(path) as f:
        text = f.read()
    at = text.rfind(start)
    return text[at:] if at >= 0 else ""


class Run:
    """One finished probeyard process."""

    def __init__(self, args, cwd, proc, elapsed):
        self.args = args
        self.cwd = cwd
        self.status = proc.returncode
        self.stdout = proc.stdout
        self.stderr = proc.stderr
        self.elapsed = elapsed

    def log(self, backup="backup"):
        """This run's part of the log file (which every run appends to), from its command line."""
        return log_from(self.cwd, backup, " ".join(["probeyard", *self.args]))

    def __repr__(self):
        return (f"probeyard {' '.join(self.args)} -> {self.status}\n--- stdout\n{self.stdout}"
                f"\n--- stderr\n{self.stderr}")


class BedTestCase(BedCase):
    """A bed for the class; per test a scratch folder. Subclasses call self.vpc() for a VPC."""

    @classmethod
    def setUpClass(cls):
        if not PROBEYARD or not os.access(PROBEYARD, os.X_OK):
            raise unittest.SkipTest("E2E_PROBEYARD does not name the built probeyard")
        super().setUpClass()
        cls.ec2 = cls.bed.client("ec2")
        cls.iam = cls.bed.client("iam")
        cls.s3 = cls.bed.client("s3")
        cls.ssm = cls.bed.client("ssm")

    def setUp(self):
        self.bed.reset_proxy()
        self.dir = tempfile.mkdtemp(prefix="e2e-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    # --- fixtures ---

    def scratch_root(self, name="root"):
        """A new folder `name` in the test's folder that one run can see as "/", so that what it
        writes at the filesystem's root stays there (the folder serves one run only); skips the
        test where no mount namespace can be made."""
        probe = subprocess.run(["unshare", "--mount", "--map-root-user", "true"], capture_output=True)
        if probe.returncode != 0:
            self.skipTest(f"no mount namespace here: {probe.stderr.decode(errors='replace').strip()}")
        root = os.path.join(self.dir, name)
        os.makedirs(root)
        return root

    def vpc(self, pairs=2):
        """A new VPC of its own with `pairs` entries; returns (vpc_id, entries)."""
        return deployer_view.pair_vpc(self.ec2, pairs, next(_octets))

    def write_config(self, entries, name="test.config"):
        path = os.path.join(self.dir, name)
        deployer_view.write_test_config(path, entries)
        return path

    def write_text(self, text, name):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def read_json(self, name):
        with open(os.path.join(self.dir, name)) as f:
            return json.load(f)

    def leftovers(self, vpc_id, tag=None, iam=False):
        return deployer_view.leftovers(self.ec2, self.iam if iam else None, vpc_id, tag)

    def instances(self, vpc_id):
        """The live test instances of the VPC, by gateway subnet."""
        found = {}
        for r in self.ec2.describe_instances(Filters=[
                {"Name": "tag:Name", "Values": ["orvanta-test-ec2"]}, {"Name": "vpc-id", "Values": [vpc_id]},
                {"Name": "instance-state-name", "Values": ["pending", "running"]}])["Reservations"]:
            for i in r["Instances"]:
                found.setdefault(i["SubnetId"], []).append(i)
        return found

    def requests(self):
        return self.bed.proxy_stats()["requests"]

    def mutating_calls(self):
        return {k: n for k, n in self.requests().items() if k.startswith(MUTATING_PREFIXES)}

    # --- the program ---

    def env(self, extra=None):
        env = {k: v for k, v in os.environ.items() if not k.startswith("AWS_")}
        env.update(self.bed.env())
        if FAST_CLOCK:
            env["LD_PRELOAD"] = FAST_CLOCK
        env.update(extra or {})
        return env

    def probeyard(self, *args, env=None, timeout=RUN_TIMEOUT, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                  root=None):
        """Runs probeyard to its end; its standard output and error are captured unless `stdout` or
        `stderr` names where they go (a descriptor or a file object; the run's text is then None).
        With `root` (see scratch_root), the run sees that folder as "/"."""
        start = time.monotonic()
        command = [PROBEYARD, *args]
        if root:
            command = in_scratch_root(root, self.dir, command)
        proc = subprocess.run(command, cwd=self.dir, env=self.env(env), stdout=stdout, stderr=stderr,
                              text=True, timeout=timeout, stdin=subprocess.DEVNULL)
        return Run(list(args), self.dir, proc, time.monotonic() - start)

    def probeyard_in_shell(self, redirections, *args, timeout=RUN_TIMEOUT):
        """Runs probeyard from bash with `redirections` (such as ">> app.log" or "3>> out.log") as a
        user types them; standard output and error are captured unless redirected."""
        start = time.monotonic()
        proc = subprocess.run(["bash", "-c", 'exec "$@" ' + redirections, "bash", PROBEYARD, *args],
                              cwd=self.dir, env=self.env(), capture_output=True, text=True, timeout=timeout,
                              stdin=subprocess.DEVNULL)
        return Run(list(args), self.dir, proc, time.monotonic() - start)

    def start_probeyard(self, *args, env=None):
        return subprocess.Popen([PROBEYARD, *args], cwd=self.dir, env=self.env(env), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def deploy(self, config, *extra, output="test.out.config", backup="backup", **streams):
        return self.probeyard("--test_config", config, "--output_test_config", output,
                              "--backup_folder", backup, *extra, **streams)

    def revert(self, config, *extra, backup="backup"):
        return self.probeyard("--revert", "--test_config", config, "--backup_folder", backup, *extra)

    # --- checks ---

    def assertStatus(self, run, status):
        self.assertEqual(run.status, status, run)

    def assertDeployed(self, entries, output):
        """Every entry that names a private subnet has both addresses, the second inside its
        private subnet; the others are as they were."""
        self.assertEqual(len(output), len(entries))
        for given, got in zip(entries, output):
            if not given.get("private_subnet_id"):
                self.assertEqual(got, given)
                continue
            self.assertEqual(list(got)[:len(given)], list(given), "discovery keys keep their order")
            self.assertTrue(got.get("ec2_ip"), got)
            self.assertTrue(got.get("ec2_2nd_private_ip"), got)
            self.assertIn(ipaddress.ip_address(got["ec2_2nd_private_ip"]),
                          ipaddress.ip_network(given["private_subnet_cidr"]), got)

    def assertWrittenForm(self, name):
        """The file is in the test configuration's text form."""
        with open(os.path.join(self.dir, name), "rb") as f:
            raw = f.read()
        self.assertEqual(raw, (json.dumps(json.loads(raw), indent=2) + "\n").encode("ascii"))

    def file_mode(self, name):
        return stat.S_IMODE(os.stat(os.path.join(self.dir, name)).st_mode)


def kill(proc):
    """SIGKILL, then reap."""
    proc.send_signal(signal.SIGKILL)
    proc.communicate(timeout=30)
