"""wayscout as a user runs it: NAT discovery whose output probeyard deploys and reverts; spoke
discovery against the controller fake (classic with its HA peer, horizontally scaled, --info);
the password at a prompt and on the command line; refused logins and requests; the output
path's checks; an untrusted controller certificate."""

import json
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import termios
import time
import unittest

from e2e import RUN_TIMEOUT, BedTestCase, in_scratch_root, log_from  # also puts tests/bed on the path

import deployer_view  # noqa: E402
import fakes  # noqa: E402
import scenarios  # noqa: E402

WAYSCOUT = os.path.abspath(os.environ["E2E_WAYSCOUT"]) if os.environ.get("E2E_WAYSCOUT") else ""
ROLE = "arn:aws:iam::123456789012:role/finder"
PASSWORD = fakes.CONTROLLER_PASSWORD
OUTPUT = os.path.join("backup", "subnet.config")

def become_nobody():
    os.setgroups([])
    os.setgid(65534)
    os.setuid(65534)


class FinderRun:
    """One finished wayscout process."""

    def __init__(self, args, cwd, status, stdout, stderr):
        self.args, self.cwd, self.status, self.stdout, self.stderr = args, cwd, status, stdout, stderr

    def log(self, backup="backup"):
        return log_from(self.cwd, backup, "wayscout ")

    def everything(self):
        return self.stdout + self.stderr + self.log()

    def __repr__(self):
        return f"wayscout {' '.join(self.args)} -> {self.status}\n--- stdout\n{self.stdout}\n--- stderr\n{self.stderr}"


class FinderTest(BedTestCase):
    @classmethod
    def setUpClass(cls):
        if not WAYSCOUT or not os.access(WAYSCOUT, os.X_OK):
            raise unittest.SkipTest("E2E_WAYSCOUT does not name the built wayscout")
        super().setUpClass()
        cls.natgw = cls.bed.seed("natgw")
        cls.spoke = cls.bed.seed("spoke")

    # --- the program ---

    def finder_env(self, trusted=True, extra=None):
        env = self.env(extra)
        env.pop("SSL_CERT_FILE", None)
        if trusted:
            env["SSL_CERT_FILE"] = self.bed.ca_bundle
        return env

    def main_args(self, vpc, backup="backup"):
        return ["--vpc", vpc, "--assume_role", ROLE, "--region", self.bed.region, "--backup_folder", backup]

    def wayscout(self, *args, trusted=True, cwd=None, root=None, env=None):
        """Runs wayscout in `cwd` (the test's folder by default); with `root`, in a mount namespace
        whose "/" is that folder, holding the machine's top-level folders but a "log" of its own.
        `env` adds to (or replaces in) the bed's environment."""
        cwd = cwd or self.dir
        command = [WAYSCOUT, *args]
        if root:
            command = in_scratch_root(root, cwd, command)
        proc = subprocess.run(command, cwd=cwd, env=self.finder_env(trusted, env), capture_output=True, text=True,
                              timeout=RUN_TIMEOUT, stdin=subprocess.DEVNULL)
        return FinderRun(list(args), cwd, proc.returncode, proc.stdout, proc.stderr)

    def spoke_run(self, *spoke_args, password=PASSWORD, backup="backup", trusted=True):
        pw = ["--controller_password", password] if password is not None else []
        return self.wayscout(*self.main_args(self.spoke["vpc_id"], backup), "spoke",
                             "--controller_ip", self.bed.controller_address, "--controller_user",
                             fakes.CONTROLLER_USER, *pw, *spoke_args, trusted=trusted)

    def start_on_terminal(self, args):
        """Starts wayscout in the test's folder on a new pseudo-terminal; returns (pid, the
        terminal's controlling side)."""
        pid, fd = pty.fork()
        if pid == 0:
            try:
                os.chdir(self.dir)
                os.execve(WAYSCOUT, [WAYSCOUT, *args], self.finder_env())
            finally:
                os._exit(127)
        return pid, fd

    def on_terminal(self, args, answer):
        """Runs wayscout on a pseudo-terminal, types `answer` after the prompt; returns (status,
        everything the terminal showed)."""
        pid, fd = self.start_on_terminal(args)
        shown = b""
        answered = False
        deadline = time.monotonic() + RUN_TIMEOUT
        while time.monotonic() < deadline:
            ready, _, _ = select.select([fd], [], [], 1)
            if not ready:
                continue
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                break
            if not chunk:
                break
            shown += chunk
            if not answered and shown.endswith(b"Enter Orvanta Controller Password: "):
                os.write(fd, answer.encode() + b"\n")
                answered = True
        _, status = os.waitpid(pid, 0)
        os.close(fd)
        return os.waitstatus_to_exitcode(status), shown.decode(errors="replace"), answered

    def output(self):
        return self.read_json(OUTPUT)

    def logins(self):
        return self.bed.controller_stats()["logins"]

    def gateway(self, name):
        return self.spoke["gateways"][name]

    def assertSpokeEntry(self, entry, name):
        g = self.gateway(name)
        self.assertEqual(entry["gw_name"], name)
        self.assertEqual((entry["gw_private_ip"], entry["gw_subnet_id"], entry["gw_subnet_cidr"]),
                         (g["private_ip"], g["subnet_id"], g["subnet_cidr"]))
        self.assertIn(entry["private_subnet_id"], g["private_subnet_ids"])
        at = g["private_subnet_ids"].index(entry["private_subnet_id"])
        self.assertEqual(entry["private_subnet_cidr"], g["private_subnet_cidrs"][at])

    # --- NAT discovery, closed by the deployer ---

    def test_natgw_output_is_deployed_and_reverted_by_probeyard(self):
        vpc = self.natgw["vpc_id"]
        run = self.wayscout(*self.main_args(vpc), "natgw")
        self.assertEqual(run.status, 0, run)
        self.assertEqual(self.requests().get("AssumeRole"), 1)
        entries = self.output()
        self.assertEqual(entries, deployer_view.natgw_test_config(self.ec2, vpc))
        self.assertWrittenForm(OUTPUT)

        deploy = self.deploy(OUTPUT)
        self.assertStatus(deploy, 0)
        self.assertDeployed(entries, self.read_json("test.out.config"))
        revert = self.revert(OUTPUT)
        self.assertStatus(revert, 0)
        self.assertEqual(self.leftovers(vpc), {})

    # --- spoke discovery ---

    def test_spoke_classic_with_its_ha_peer(self):
        run = self.spoke_run("--spoke_gw_name", "bed-spoke")
        self.assertEqual(run.status, 0, run)
        entries = self.output()
        self.assertEqual([e["gw_name"] for e in entries], ["bed-spoke", "bed-spoke-hagw"])
        for entry in entries:
            self.assertSpokeEntry(entry, entry["gw_name"])
        self.assertWrittenForm(OUTPUT)
        # The password given as an option is masked in the record and shows nowhere.
        self.assertIn(f"spoke --controller_ip {self.bed.controller_address} --controller_user "
                      f"{fakes.CONTROLLER_USER} --controller_password ******** --spoke_gw_name bed-spoke",
                      run.log())
        self.assertNotIn(PASSWORD, run.everything())

    def test_spoke_horizontally_scaled_with_its_members(self):
        run = self.spoke_run("--spoke_gw_name", "bed-hs-spoke", "--horizontal_scaling")
        self.assertEqual(run.status, 0, run)
        entries = self.output()
        self.assertEqual(sorted(e["gw_name"] for e in entries), ["bed-hs-spoke", "bed-hs-spoke-1", "bed-hs-spoke-2"])
        for entry in entries:
            self.assertSpokeEntry(entry, entry["gw_name"])

    def test_spoke_info_lists_and_writes_nothing(self):
        os.makedirs(os.path.join(self.dir, "backup"))
        run = self.spoke_run("--spoke_gw_name", "bed-hs-spoke", "--horizontal_scaling", "--info")
        self.assertEqual(run.status, 0, run)
        self.assertFalse(os.path.exists(os.path.join(self.dir, OUTPUT)))
        for name in ("bed-hs-spoke", "bed-hs-spoke-1", "bed-hs-spoke-2"):
            self.assertIn(self.gateway(name)["private_subnet_ids"][0], run.everything())

    def test_password_prompt_on_a_terminal_echoes_nothing(self):
        # An empty password, given either way, is asked for at the prompt.
        for name, empty in (("separate", ["--controller_password", ""]), ("joined", ["--controller_password="])):
            with self.subTest(name):
                backup = "backup-" + name
                args = [*self.main_args(self.spoke["vpc_id"], backup), "spoke", "--controller_ip",
                        self.bed.controller_address, "--controller_user", fakes.CONTROLLER_USER, *empty,
                        "--spoke_gw_name", "bed-spoke"]
                status, shown, answered = self.on_terminal(args, PASSWORD)
                self.assertTrue(answered, shown)
                self.assertEqual(status, 0, shown)
                self.assertNotIn(PASSWORD, shown)
                self.assertEqual([e["gw_name"] for e in self.read_json(os.path.join(backup, "subnet.config"))],
                                 ["bed-spoke", "bed-spoke-hagw"])

    def test_no_form_of_a_password_on_the_command_line_shows_anywhere(self):
        wrong = "not-the-Password-9"
        # (name, arguments before "spoke", the password arguments after it, status, logins it makes)
        cases = [
            ("separate", [], ["--controller_password", PASSWORD], 0, 1),
            ("joined", [], ["--controller_password=" + PASSWORD], 0, 1),
            ("repeated, the last one holds", [], ["--controller_password", wrong, "--controller_password", PASSWORD],
             0, 1),
            ("repeated, joined", [], ["--controller_password=" + wrong, "--controller_password=" + PASSWORD], 0, 1),
            ("a separate value after the empty joined form", [], ["--controller_password=", PASSWORD], 2, 0),
            ("the same before --info", [], ["--controller_password=", PASSWORD, "--info"], 2, 0),
            ("the option given twice in a row", [], ["--controller_password", "--controller_password", PASSWORD],
             2, 0),
            ("the option before the subcommand", ["--controller_password", PASSWORD], [], 2, 0),
            ("the joined option before the subcommand", ["--controller_password=" + PASSWORD], [], 2, 0),
        ]
        for name, before_spoke, password_args, status, logins in cases:
            with self.subTest(name):
                backup = "backup-" + re.sub(r"\W+", "-", name)
                started = self.logins()
                run = self.wayscout(*self.main_args(self.spoke["vpc_id"], backup), *before_spoke, "spoke",
                                    "--controller_ip", self.bed.controller_address, "--controller_user",
                                    fakes.CONTROLLER_USER, *password_args, "--spoke_gw_name", "bed-spoke")
                self.assertEqual(run.status, status, run)
                self.assertEqual(self.logins() - started, logins)
                shown = run.stdout + run.stderr + run.log(backup)
                self.assertNotIn(PASSWORD, shown)
                self.assertNotIn(wrong, shown)
                if status == 0:
                    self.assertIn("--controller_password", run.log(backup))
                    self.assertIn("********", run.log(backup))
                else:  # a usage error, before anything is logged or created
                    self.assertIn("wayscout: error: ", run.stderr)
                    self.assertFalse(os.path.exists(os.path.join(self.dir, backup)))

    def test_refused_login_and_refused_requests_fail_without_a_file(self):
        cases = [
            ("wrong password", ["--spoke_gw_name", "bed-spoke"], "not-the-Password-9"),
            ("refused summary", ["--spoke_gw_name", scenarios.SPOKE_REFUSED], PASSWORD),
            ("malformed summary", ["--spoke_gw_name", scenarios.SPOKE_MALFORMED], PASSWORD),
            ("refused hs summary", ["--spoke_gw_name", scenarios.SPOKE_REFUSED, "--horizontal_scaling"], PASSWORD),
        ]
        for name, extra, password in cases:
            with self.subTest(name):
                backup = "backup-" + name.replace(" ", "-")
                run = self.spoke_run(*extra, password=password, backup=backup)
                self.assertEqual(run.status, 1, run)
                self.assertFalse(os.path.exists(os.path.join(self.dir, backup, "subnet.config")))
                self.assertNotIn(password, run.stdout + run.stderr + run.log(backup))
                self.assertIn("rror", run.log(backup))
        self.assertIn(scenarios.SPOKE_REFUSAL, self.spoke_run("--spoke_gw_name", scenarios.SPOKE_REFUSED,
                                                              backup="backup-again").log("backup-again"))

    def test_untrusted_controller_certificate_is_refused(self):
        before = self.logins()
        run = self.spoke_run("--spoke_gw_name", "bed-spoke", trusted=False)
        self.assertEqual(run.status, 1, run)
        self.assertIn("Orvanta Controller login failed", run.log())
        self.assertEqual(self.logins(), before)
        self.assertFalse(os.path.exists(os.path.join(self.dir, OUTPUT)))

    # --- the output path ---

    def test_existing_output_is_found_and_left_alone_without_a_prompt(self):
        os.makedirs(os.path.join(self.dir, "backup"))
        self.write_text("kept\n", OUTPUT)
        before = self.logins()
        for road in (["natgw"], ["spoke", "--controller_ip", self.bed.controller_address]):
            with self.subTest(road[0]):
                run = self.wayscout(*self.main_args(self.natgw["vpc_id"]), *road)
                self.assertEqual(run.status, 0, run)
                self.assertIn(f"- Found {OUTPUT}", run.log())
                self.assertNotIn("Password", run.stdout + run.stderr)
        self.assertEqual(self.logins(), before)
        with open(os.path.join(self.dir, OUTPUT)) as f:
            self.assertEqual(f.read(), "kept\n")

    def test_output_paths_beginning_with_slash_or_dot_are_rejected(self):
        # Run from a folder one level down in the test's own, so that every folder given, "../backup"
        # and an absolute path included, lies inside it. The log is set up before the folder is
        # checked: the run's log, with the refusal, is in the folder given.
        work = os.path.join(self.dir, "work")
        os.makedirs(work)
        absolute = os.path.join(self.dir, "absolute")
        for backup, folder in ((absolute, absolute), (".", work), ("./backup", os.path.join(work, "backup")),
                               ("../backup", os.path.join(self.dir, "backup")), (".hidden", os.path.join(work, ".hidden"))):
            with self.subTest(backup=backup):
                self.bed.reset_proxy()
                run = self.wayscout(*self.main_args(self.natgw["vpc_id"], backup=backup), "natgw", cwd=work)
                self.assertRejectedFolder(backup, run, folder)

    def test_an_empty_backup_folder_is_a_usage_error_that_writes_nothing(self):
        # Run where "/" is a folder of the test's own: a run that took the empty folder would
        # write its log to "/log/orvanta_benchkit.log".
        main = self.main_args(self.natgw["vpc_id"])[:-2]
        logins = self.logins()
        for name, folder in (("separate", ["--backup_folder", ""]), ("joined", ["--backup_folder="])):
            for road in (["natgw"], ["spoke", "--controller_ip", self.bed.controller_address, "--info"]):
                with self.subTest(name, road=road[0]):
                    root = self.scratch_root(f"root-{name}-{road[0]}")
                    run = self.wayscout(*main, *folder, *road, root=root)
                    self.assertEqual(run.status, 2, run)
                    self.assertTrue(run.stderr.startswith("usage: wayscout "), run)
                    self.assertIn("wayscout: error: argument --backup_folder: expected a folder name\n", run.stderr)
                    self.assertEqual(run.stdout, "")
                    self.assertFalse(os.path.exists(os.path.join(root, "log")))
                    self.assertFalse(os.path.exists(os.path.join(root, "subnet.config")))
                    self.assertEqual([n for n in os.listdir(self.dir) if not n.startswith("root-")], [])
        self.assertEqual(self.requests(), {})
        self.assertEqual(self.logins(), logins)

    def assertRejectedFolder(self, backup, run, folder):
        message = 'Please remove the beginning "/" or a "." from backup_folder ' + backup
        self.assertEqual(run.status, 1, run)
        self.assertIn(message, run.stdout + run.stderr)
        with open(os.path.join(folder, "log", "orvanta_benchkit.log")) as f:
            self.assertIn(message, f.read())
        self.assertEqual(self.requests().get("AssumeRole"), 1)
        self.assertEqual(self.requests().get("DescribeNatGateways"), None)

    def test_output_file_in_a_sub_folder_is_created(self):
        run = self.wayscout(*self.main_args(self.natgw["vpc_id"], backup="b.1/x"), "--output_test_config",
                            "deep/er/out.config", "natgw")
        self.assertEqual(run.status, 0, run)
        self.assertEqual(self.read_json("b.1/x/deep/er/out.config"),
                         deployer_view.natgw_test_config(self.ec2, self.natgw["vpc_id"]))

    def test_runs_without_a_road_stop_before_anything(self):
        for name, road in (("no subcommand", []), ("spoke without controller", ["spoke"])):
            with self.subTest(name):
                run = self.wayscout(*self.main_args(self.spoke["vpc_id"]), *road)
                self.assertEqual(run.status, 2, run)
                self.assertIn("wayscout: error: ", run.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.dir, "backup")))
        self.assertEqual(self.requests(), {})

    # --- what no other case would notice ---

    def test_the_api_address_follows_horizontal_scaling(self):
        for name, gateway, extra, used, unused in (
                ("classic", "bed-spoke", [], "/v1/api", "/v2/api"),
                ("horizontally scaled", "bed-hs-spoke", ["--horizontal_scaling"], "/v2/api", "/v1/api")):
            with self.subTest(name):
                before = self.bed.controller_stats()["requests"]
                run = self.spoke_run("--spoke_gw_name", gateway, *extra, backup="backup-" + name.replace(" ", "-"))
                self.assertEqual(run.status, 0, run)
                after = self.bed.controller_stats()["requests"]
                asked = {path: after.get(f"GET {path} list_vpcs_summary", 0) - before.get(f"GET {path} list_vpcs_summary", 0)
                         for path in (used, unused)}
                self.assertGreater(asked[used], 0, after)
                self.assertEqual(asked[unused], 0, after)

    def test_spoke_info_skips_the_output_path_checks(self):
        os.makedirs(os.path.join(self.dir, "backup"))
        self.write_text("kept\n", OUTPUT)
        for backup in ("backup", "."):
            with self.subTest(backup=backup):
                run = self.spoke_run("--spoke_gw_name", "bed-hs-spoke", "--horizontal_scaling", "--info", backup=backup)
                self.assertEqual(run.status, 0, run)
                shown = run.stdout + run.stderr + run.log(backup)
                self.assertNotIn("- Found", shown)
                self.assertNotIn("Please remove", shown)
                for name in ("bed-hs-spoke", "bed-hs-spoke-1", "bed-hs-spoke-2"):
                    self.assertIn(self.gateway(name)["private_subnet_ids"][0], shown)
        with open(os.path.join(self.dir, OUTPUT)) as f:
            self.assertEqual(f.read(), "kept\n")
        self.assertFalse(os.path.exists(os.path.join(self.dir, "subnet.config")))

    def test_ec2_signs_with_the_role_and_s3_with_the_base_credentials(self):
        run = self.wayscout(*self.main_args(self.natgw["vpc_id"]), "--s3_bucket", self.natgw_bucket(), "natgw")
        self.assertEqual(run.status, 0, run)
        base = self.env()["AWS_ACCESS_KEY_ID"]
        keys = {}
        for call in self.bed.proxy_calls():
            keys.setdefault(call["op"], set()).add(call["access_key"])
        self.assertEqual(keys["AssumeRole"], {base})
        ec2 = keys["DescribeNatGateways"] | keys["DescribeSubnets"] | keys["DescribeRouteTables"]
        self.assertEqual(len(ec2), 1, keys)
        self.assertNotIn(base, ec2)
        self.assertNotIn(None, ec2)
        self.assertEqual(keys["PUT"], {base})

    def natgw_bucket(self):
        return self.natgw["bucket"]

    def puts(self):
        return [call["path"].split("?", 1)[0] for call in self.bed.proxy_calls("PUT")]

    def test_natgw_copies_the_configuration_then_the_log_to_the_bucket(self):
        bucket = self.natgw_bucket()
        run = self.wayscout(*self.main_args(self.natgw["vpc_id"], backup="copied"), "--s3_bucket", bucket, "natgw")
        self.assertEqual(run.status, 0, run)
        self.assertEqual(self.puts(), [f"/{bucket}/copied/subnet.config", f"/{bucket}/copied/log/orvanta_benchkit.log"])
        with open(os.path.join(self.dir, "copied", "subnet.config"), "rb") as f:
            self.assertEqual(self.s3.get_object(Bucket=bucket, Key="copied/subnet.config")["Body"].read(), f.read())

        # The first copy refused: the configuration stays written, the log is not copied.
        self.bed.reset_proxy()
        self.bed.fault("PUT", "error", code="AccessDenied", status=403, count=1)
        run = self.wayscout(*self.main_args(self.natgw["vpc_id"], backup="refused"), "--s3_bucket", bucket, "natgw")
        self.assertEqual(run.status, 1, run)
        self.assertIn("Traceback", run.stderr)
        self.assertIn("AccessDenied", run.stderr)
        self.assertEqual(self.read_json(os.path.join("refused", "subnet.config")),
                         deployer_view.natgw_test_config(self.ec2, self.natgw["vpc_id"]))
        self.assertEqual(self.puts(), [f"/{bucket}/refused/subnet.config"])

    def test_an_ha_peer_whose_private_address_no_interface_holds(self):
        lone, peer = self.gateway("bed-spoke-lone"), self.gateway("bed-spoke-lone-hagw")
        name = "bed-spoke-ghost-peer"
        self.bed.controller_config(gateways=[{
            "gw_name": name, "vpc_id": self.spoke["vpc_id"], "private_ip": lone["private_ip"],
            "public_ip": lone["public_ip"], "gw_subnet_id": lone["subnet_id"], "public_subnet": lone["subnet_cidr"],
            "transit_gw_name": scenarios.SPOKE_TRANSIT,
            "hagw_details": {"gw_name": name + "-hagw", "private_ip": "10.2.99.99", "public_ip": peer["public_ip"]}}])
        run = self.spoke_run("--spoke_gw_name", name)
        self.assertEqual(run.status, 1, run)
        self.assertFalse(os.path.exists(os.path.join(self.dir, OUTPUT)))
        self.assertIn("10.2.99.99", run.log())
        # The trace names where the error arose, not the handler that caught it.
        self.assertRegex(run.stderr, r"Traceback \([^)]*Spoke_discovery\.cpp:\d+ in [^)]*completeGatewaySubnet")

    def test_a_refusal_that_repeats_the_session_id_shows_it_nowhere(self):
        name = "bed-spoke-cid-refused"
        self.bed.controller_config(replies={name: {"refuse": "Session {CID} may not list gateways."}})
        for extra in ([], ["--horizontal_scaling"]):
            with self.subTest(extra=extra):
                backup = "backup" + "".join(extra).replace("-", "_")
                run = self.spoke_run("--spoke_gw_name", name, *extra, backup=backup)
                self.assertEqual(run.status, 1, run)
                shown = run.stdout + run.stderr + run.log(backup)
                self.assertIn("Session *** may not list gateways.", run.log(backup))
                self.assertEqual(set(re.findall(r"Session (\S+) may not", shown)), {"***"}, shown)

    def test_output_paths_that_cannot_be_examined_are_errors(self):
        os.makedirs(os.path.join(self.dir, "looped"))
        os.symlink("loop", os.path.join(self.dir, "looped", "loop"))
        cases = [("a loop of symbolic links", "looped", "loop/subnet.config", "Too many levels of symbolic links",
                  False)]
        if os.geteuid() == 0:  # root searches every folder: that case runs as nobody
            os.makedirs(os.path.join(self.dir, "locked", "sub", "inner"))
            os.chmod(os.path.join(self.dir, "locked"), 0o777)
            os.chmod(os.path.join(self.dir, "locked", "sub"), 0o700)
            cases.append(("a folder that may not be searched", "locked", "sub/inner/subnet.config",
                          "Permission denied", True))
        for name, backup, output, cause, as_nobody in cases:
            with self.subTest(name):
                self.bed.reset_proxy()
                run = self.wayscout_as(as_nobody, *self.main_args(self.natgw["vpc_id"], backup=backup),
                                       "--output_test_config", output, "natgw")
                self.assertEqual(run.status, 1, run)
                self.assertNotIn("- Found", run.log(backup))
                self.assertRegex(run.log(backup), re.escape(backup + "/" + output) + ".*" + cause)
                self.assertEqual(self.requests().get("AssumeRole"), 1)
                self.assertEqual(self.requests().get("DescribeNatGateways"), None)

    def nobody_copy(self, env):
        """A copy of wayscout that nobody can run wherever the build lies (a checkout in a folder of
        mode 0700 included): the program, the libraries of the build that it loads and the preloaded
        clock, in a folder of the test's that LD_LIBRARY_PATH names in `env`. Skips the case when
        nobody cannot run even the copy."""
        build = os.path.dirname(WAYSCOUT)
        while not os.path.exists(os.path.join(build, "CMakeCache.txt")):
            if os.path.dirname(build) == build:
                self.skipTest(f"no build folder above {WAYSCOUT}")
            build = os.path.dirname(build)
        folder = os.path.join(self.dir, "nobody-bin")
        os.makedirs(folder, exist_ok=True)
        libraries = re.findall(r"=> (/\S+) \(", subprocess.run(["ldd", WAYSCOUT], capture_output=True, text=True,
                                                               check=True).stdout)
        preload = env.get("LD_PRELOAD", "")
        for path in [WAYSCOUT, *libraries, preload]:
            if path and os.path.realpath(path).startswith(os.path.realpath(build) + os.sep):
                shutil.copy2(path, folder)  # mode kept: readable and executable by all
        if preload:
            env["LD_PRELOAD"] = os.path.join(folder, os.path.basename(preload))
        env["LD_LIBRARY_PATH"] = folder
        program = os.path.join(folder, os.path.basename(WAYSCOUT))
        probe = subprocess.run([program, "--help"], env=env, capture_output=True, text=True, timeout=RUN_TIMEOUT,
                               stdin=subprocess.DEVNULL, preexec_fn=become_nobody)
        if probe.returncode != 0 or probe.stderr:
            self.skipTest(f"nobody cannot run a copy of wayscout in {folder}: {probe.stderr.strip()}")
        return program

    def wayscout_as(self, as_nobody, *args):
        if not as_nobody:
            return self.wayscout(*args)
        # What the run reads must be open to nobody, the program included.
        os.chmod(self.dir, 0o755)
        env = self.finder_env()
        program = self.nobody_copy(env)
        for name in ("AWS_CONFIG_FILE", "AWS_SHARED_CREDENTIALS_FILE", "SSL_CERT_FILE", "AWS_CA_BUNDLE"):
            if os.path.exists(env.get(name, "")):
                copy = os.path.join(self.dir, "nobody-" + name.lower())
                with open(env[name], "rb") as src, open(copy, "wb") as dst:
                    dst.write(src.read())
                os.chmod(copy, 0o644)
                env[name] = copy
            else:
                env[name] = os.path.join(self.dir, "nobody-missing")

        proc = subprocess.run([program, *args], cwd=self.dir, env=env, capture_output=True, text=True,
                              timeout=RUN_TIMEOUT, stdin=subprocess.DEVNULL, preexec_fn=become_nobody)
        return FinderRun(list(args), self.dir, proc.returncode, proc.stdout, proc.stderr)

    def test_an_empty_output_file_name_is_a_usage_error(self):
        run = self.wayscout(*self.main_args(self.natgw["vpc_id"]), "--output_test_config", "", "natgw")
        self.assertEqual(run.status, 2, run)
        self.assertIn("--output_test_config", run.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "backup")))
        self.assertEqual(self.requests(), {})

    def test_a_profile_that_no_file_has_is_refused_before_any_request(self):
        # The bed's environment holds keys: a profile asked for is never passed over for them.
        config = self.write_text(f"[default]\n[profile e2e-config-only]\nregion = {self.bed.region}\n", "config")
        cases = [
            # name, options, environment, status, what stderr says
            ("an empty profile name is a name", ["--profile", ""], {}, 1, 'The config profile "" could not be found'),
            ("--profile nosuch", ["--profile", "nosuch"], {}, 1, 'The config profile "nosuch" could not be found'),
            ("AWS_PROFILE=nosuch", [], {"AWS_PROFILE": "nosuch"}, 1, 'The config profile "nosuch" could not be found'),
            ("AWS_PROFILE only in the config file", [], {"AWS_PROFILE": "e2e-config-only", "AWS_CONFIG_FILE": config},
             0, ""),
            ("empty AWS_PROFILE", [], {"AWS_PROFILE": ""}, 0, ""),
        ]
        refusals = {}
        for name, options, env, status, says in cases:
            with self.subTest(name):
                self.bed.reset_proxy()
                backup = "backup-" + re.sub(r"\W+", "-", name)
                run = self.wayscout(*options, *self.main_args(self.natgw["vpc_id"], backup), "natgw", env=env)
                self.assertEqual(run.status, status, run)
                output = os.path.join(self.dir, backup, "subnet.config")
                if status:
                    self.assertIn(says, run.stderr)
                    self.assertEqual(self.requests(), {})
                    self.assertFalse(os.path.exists(output))
                    # The message, without the trace's note of where it was raised.
                    refusals[name] = re.findall(r"The config profile .* could not be found.*", run.stderr)
                else:
                    self.assertEqual(self.requests().get("AssumeRole"), 1)
                    self.assertTrue(os.path.exists(output))
        # AWS_PROFILE is refused with the very words of the option.
        self.assertEqual(refusals["AWS_PROFILE=nosuch"], refusals["--profile nosuch"])
        self.assertTrue(refusals["AWS_PROFILE=nosuch"])

    def test_a_signal_at_the_password_prompt_restores_the_terminal(self):
        args = [*self.main_args(self.spoke["vpc_id"]), "spoke", "--controller_ip", self.bed.controller_address,
                "--spoke_gw_name", "bed-spoke"]
        before = self.logins()
        # What ends the prompt, and what the trace then says.
        endings = [(signal.SIGINT, "interrupted by SIGINT"), (signal.SIGQUIT, "interrupted by SIGQUIT"),
                   (signal.SIGTERM, "interrupted by SIGTERM"), (signal.SIGHUP, "interrupted by SIGHUP"),
                   (None, "no password was given at the prompt")]
        for sig, says in endings:
            with self.subTest(sig.name if sig else "end of input"):
                pid, fd = self.start_on_terminal(args)
                shown = b""
                prompted = sent = False
                echo_at_prompt = None
                deadline = time.monotonic() + RUN_TIMEOUT
                while time.monotonic() < deadline:
                    ready, _, _ = select.select([fd], [], [], 1)
                    if ready:
                        try:
                            chunk = os.read(fd, 4096)
                        except OSError:
                            break
                        if not chunk:
                            break
                        shown += chunk
                    if not prompted and shown.endswith(b"Enter Orvanta Controller Password: "):
                        prompted = True
                        echo_at_prompt = bool(termios.tcgetattr(fd)[3] & termios.ECHO)
                        if sig is None:
                            os.write(fd, b"\x04")  # Ctrl-D on an empty line: end of input
                        elif sig == signal.SIGINT:
                            os.write(fd, b"\x03")  # Ctrl-C: the terminal sends SIGINT
                        elif sig == signal.SIGQUIT:
                            os.write(fd, b"\x1c")  # Ctrl-\: the terminal sends SIGQUIT
                        else:
                            os.kill(pid, sig)
                        sent = True
                _, status = os.waitpid(pid, 0)
                echo_after = bool(termios.tcgetattr(fd)[3] & termios.ECHO)
                os.close(fd)
                text = shown.decode(errors="replace")
                self.assertTrue(sent, text)
                self.assertFalse(echo_at_prompt, "echo was on at the prompt")
                self.assertTrue(echo_after, "the terminal was left without echo:\n" + text)
                self.assertEqual(os.waitstatus_to_exitcode(status), 1, text)
                self.assertIn("Traceback", text)
                self.assertIn(says, text)
                # No line end was typed: the program ends the prompt's line itself.
                after = text.split("Enter Orvanta Controller Password: ", 1)[1]
                self.assertRegex(after, r"^\r?\n", "the prompt's line was left open:\n" + text)
        self.assertEqual(self.logins(), before)


if __name__ == "__main__":
    unittest.main()
