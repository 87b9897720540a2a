"""How probeyard refuses a run: usage errors (status 2), the checks and failures that end a run
with status 1, and test configurations that cannot be used. None of them changes the cloud."""

import os
import re
import time
import unittest

from e2e import RUN_TIMEOUT, BedTestCase, kill, log_from


class UsageTest(BedTestCase):
    def test_usage_errors_end_with_status_two_before_anything_happens(self):
        required = ["--test_config", "t.config", "--backup_folder", "backup"]
        cases = [
            ("unknown option", [*required, "--output_test_config", "o", "--verbose"]),
            ("positional argument", [*required, "--revert", "extra"]),
            ("missing --test_config", ["--backup_folder", "backup", "--revert"]),
            ("missing --backup_folder", ["--test_config", "t.config", "--revert"]),
            ("option without its value", [*required, "--revert", "--region"]),
            ("value after a flag", [*required, "--revert", "yes"]),
            ("deployment without --output_test_config", required),
        ]
        for name, args in cases:
            with self.subTest(name):
                run = self.probeyard(*args)
                self.assertStatus(run, 2)
                self.assertTrue(run.stderr.startswith("usage: probeyard "), run)
                self.assertIn("probeyard: error: ", run.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.dir, "backup")), name)
        self.assertEqual(self.requests(), {})

    def test_an_empty_backup_folder_is_a_usage_error_that_writes_nothing(self):
        # Run where "/" is a folder of the test's own: a run that took the empty folder would
        # write its log to "/log/orvanta_benchkit.log" and the key file to "/<key name>.pem".
        self.write_text("[]\n", "t.config")
        cases = [
            ("deployment, separate", ["--output_test_config", "o.config", "--backup_folder", ""]),
            ("deployment, joined", ["--output_test_config", "o.config", "--backup_folder="]),
            ("revert, joined", ["--revert", "--backup_folder="]),
        ]
        for n, (name, args) in enumerate(cases):
            with self.subTest(name):
                root = self.scratch_root(f"root{n}")
                run = self.probeyard("--test_config", "t.config", *args, root=root)
                self.assertStatus(run, 2)
                self.assertTrue(run.stderr.startswith("usage: probeyard "), run)
                self.assertIn("probeyard: error: argument --backup_folder: expected a folder name\n", run.stderr)
                self.assertEqual(run.stdout, "")
                self.assertEqual(sorted(os.listdir(self.dir)), [f"root{i}" for i in range(n + 1)] + ["t.config"])
                self.assertFalse(os.path.exists(os.path.join(root, "log")))
                self.assertEqual([f for f in os.listdir(root) if f.endswith(".pem")], [])
        self.assertEqual(self.requests(), {})

    def test_a_missing_value_or_a_flag_with_a_value_leaves_a_deployment_untouched(self):
        # A dry revert whose folder value is missing (an unset variable, say) would otherwise take
        # "--dry_run" as the folder and revert for real; "--dry_run=0" would too.
        vpc_id, entries = self.vpc(pairs=1)
        config = self.write_config(entries)
        self.assertStatus(self.deploy(config), 0)
        deployed = self.leftovers(vpc_id)
        instances = self.instances(vpc_id)
        self.assertEqual(len(instances), 1)
        cases = [
            ("dry revert, folder value missing",
             ["--revert", "--test_config", config, "--backup_folder", "--dry_run"],
             "argument --backup_folder: expected one argument"),
            ("revert meant, output value missing",
             ["--test_config", config, "--backup_folder", "backup", "--output_test_config", "--revert"],
             "argument --output_test_config: expected one argument"),
            ("dry run given a value", ["--revert", "--dry_run=0", "--test_config", config, "--backup_folder", "b2"],
             "argument --dry_run: expected no value"),
        ]
        for name, args, error in cases:
            with self.subTest(name):
                self.bed.reset_proxy()
                run = self.probeyard(*args)
                self.assertStatus(run, 2)
                self.assertTrue(run.stderr.startswith("usage: probeyard "), run)
                self.assertIn(f"probeyard: error: {error}\n", run.stderr)
                self.assertEqual(self.requests(), {})
                self.assertEqual(sorted(os.listdir(self.dir)), ["backup", "test.config", "test.out.config"])
                self.assertEqual(self.leftovers(vpc_id), deployed)
                self.assertEqual(self.instances(vpc_id), instances)
        self.assertStatus(self.revert(config), 0)
        self.assertEqual(self.leftovers(vpc_id), {})

    def test_help(self):
        run = self.probeyard("--help")
        self.assertStatus(run, 0)
        self.assertIn("--workflow_account_role", run.stdout)
        self.assertEqual(run.stderr, "")
        self.assertEqual(os.listdir(self.dir), [])


class RejectedRunTest(BedTestCase):
    """Runs that end with status 1 and change nothing in the cloud."""

    def setUp(self):
        super().setUp()
        self.vpc_id, self.entries = self.vpc(pairs=1)
        self.config = self.write_config(self.entries)

    def tearDown(self):
        self.assertEqual(self.mutating_calls(), {})
        self.assertEqual(self.leftovers(self.vpc_id), {})

    def test_backup_folder_that_begins_with_a_slash_or_a_dot(self):
        for folder in (os.path.join(self.dir, "abs"), "./rel", ".hidden"):
            with self.subTest(folder):
                run = self.deploy(self.config, backup=folder)
                self.assertStatus(run, 1)
                self.assertIn('Please remove the beginning "/" or a "." from backup_folder ' + folder,
                              run.log(backup=os.path.join(self.dir, folder)))

    def test_tag_list_with_an_odd_number_of_items_or_a_name_key(self):
        incomplete = "**Error** incomplete tag_resource pair"
        name = "**Error** tag_resource may not set the Name tag"
        cases = [("a", incomplete), ("a,b,c", incomplete), ("a,b,", incomplete), ("", incomplete),
                 # every run finds its fixtures by their Name tags: a user's Name would hide them
                 ("Name,evil", name), ("team,net,Name,x", name)]
        for tags, line in cases:
            for road in ("deploy", "revert"):
                with self.subTest(tags=tags, road=road):
                    self.bed.reset_proxy()
                    run = getattr(self, road)(self.config, "--tag_resource", tags)
                    self.assertStatus(run, 1)
                    self.assertIn(line, run.log())
                    self.assertEqual(self.requests(), {})
        # A value that merely reads "Name" is no key.
        run = self.probeyard("--test_config", self.config, "--output_test_config", "o",
                             "--backup_folder", "backup", "--tag_resource", "team,Name", "--dry_run")
        self.assertStatus(run, 0)

    def test_no_image_matches(self):
        run = self.deploy(self.config, "--image", "no-such-image-*")
        self.assertStatus(run, 1)
        self.assertIn("**Error** Failed to find image no-such-image-*", run.log())

    def test_gateway_subnet_that_does_not_exist(self):
        entries = [dict(self.entries[0], gw_subnet_id="subnet-0000000000000dead")]
        for road in ("deploy", "revert"):
            with self.subTest(road):
                run = getattr(self, road)(self.write_config(entries, name="bad.config"))
                self.assertStatus(run, 1)
                self.assertIn("  **Error** cannot find subnet subnet-0000000000000dead", run.log())

    def test_identity_document_not_available(self):
        self.bed.imds_mode("down")
        self.addCleanup(self.bed.imds_mode, "v2")
        run = self.deploy(self.config, "--workflow_account_role", "e2e-workflow")
        self.assertStatus(run, 1)
        self.assertIn("  **Error** failed to deduce workflow account number from meta data", run.log())

    def test_deployer_address_unknown_fails_the_security_group(self):
        self.bed.echo_mode("500")
        self.addCleanup(self.bed.echo_mode, "ok")
        run = self.deploy(self.config)
        self.assertStatus(run, 1)
        self.assertIn("Traceback", run.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "test.out.config")))

    def test_unreadable_or_malformed_test_configuration(self):
        os.mkdir(os.path.join(self.dir, "folder.config"))
        os.mkfifo(os.path.join(self.dir, "fifo.config"))
        gw = self.entries[0]["gw_subnet_id"]
        cases = {
            "missing file": ("missing.config", "cannot open test configuration missing.config"),
            "a folder": ("folder.config", "cannot read test configuration folder.config: not a regular file"),
            "a named pipe": ("fifo.config", "cannot read test configuration fifo.config: not a regular file"),
            "a device": ("/dev/zero", "cannot read test configuration /dev/zero: not a regular file"),
            "not JSON": (self.write_text('[{"gw_subnet_id": ', "notjson.config"), " is not valid JSON: "),
            "empty file": (self.write_text("", "empty.config"), " is not valid JSON: "),
            "not a list": (self.write_text('{"gw_subnet_id": "%s"}' % gw, "object.config"),
                           " is not a list of entries"),
            "empty list": (self.write_text("[]\n", "emptylist.config"), " has no entry"),
            "first entry without gw_subnet_id": (
                self.write_text('[{"private_subnet_id": "subnet-1"}]', "nogw.config"),
                ': entry 1 has no "gw_subnet_id"'),
            "nesting too deep": (
                self.write_text('[{"gw_subnet_id": "%s", "x": %s}]' % (gw, "[" * 100000 + "]" * 100000),
                                "deep.config"),
                ', entry 1, key "x": arrays and objects nest deeper than 64 levels'),
            "integer beyond 64 bits": (
                self.write_config([dict(self.entries[0], n=123456789012345678901234567890)], "big.config"),
                ', entry 1, key "n": the integer 123456789012345678901234567890 is beyond the 64-bit range'),
        }
        for name, (path, error) in cases.items():
            for road in ("deploy", "revert"):
                with self.subTest(name=name, road=road):
                    run = getattr(self, road)(path)
                    self.assertStatus(run, 1)
                    line = next((l for l in run.log().splitlines() if "  **Error** " in l), "")
                    self.assertIn(error, line, run)
                    self.assertIn(path, line)
                    self.assertIn(line.split(": ", 1)[1], run.stderr)
                    self.assertNotIn("Traceback", run.stderr)
                    self.assertFalse(os.path.exists(os.path.join(self.dir, "test.out.config")))

    def test_entries_that_a_road_could_not_carry_out(self):
        second = self.vpc(pairs=2)[1]
        gw_private = dict(second[0], gw_subnet_id=self.entries[0]["gw_subnet_id"])
        cases = [
            ("two entries in one gateway subnet", [self.entries[0], second[1], gw_private], ("deploy", "revert"),
             "entries 1 and 3 both name the gateway subnet %s (\"gw_subnet_id\"), which holds one test instance"
             % self.entries[0]["gw_subnet_id"]),
            ("private_subnet_id a number", [self.entries[0], dict(second[0], private_subnet_id=7)],
             ("deploy", "revert"), 'entry 2: "private_subnet_id" is number, not text'),
            ("private_subnet_cidr null", [self.entries[0], dict(second[0], private_subnet_cidr=None)],
             ("deploy",), 'entry 2: "private_subnet_cidr" is null, not text'),
            ("private subnet is the gateway subnet",
             [self.entries[0], dict(second[0], private_subnet_id=second[0]["gw_subnet_id"])], ("deploy", "revert"),
             'entry 2: "private_subnet_id" and "gw_subnet_id" name the same subnet %s; the second interface '
             'needs a private subnet of its own' % second[0]["gw_subnet_id"]),
        ]
        for name, entries, roads, error in cases:
            config = self.write_config(entries, name="bad.config")
            for road in roads:
                with self.subTest(name=name, road=road):
                    run = getattr(self, road)(config)
                    self.assertStatus(run, 1)
                    self.assertIn("  **Error** test configuration %s: %s" % (config, error), run.log())
                    self.assertIn(error, run.stderr)

    def test_output_that_cannot_be_written(self):
        os.mkdir(os.path.join(self.dir, "taken"))
        cases = {
            "missing folder": ("no/such/out.config",
                               "cannot create a temporary file for no/such/out.config: No such file or directory"),
            "a folder": ("taken", "cannot write test configuration taken: Is a directory"),
            "empty path": ("", "cannot write a test configuration to an empty path"),
        }
        for name, (output, error) in cases.items():
            with self.subTest(name):
                run = self.deploy(self.config, output=output)
                self.assertStatus(run, 1)
                self.assertIn("  **Error** " + error, run.log())
        self.assertEqual(sorted(os.listdir(self.dir)), ["backup", "taken", "test.config"])
        self.assertEqual(os.listdir(os.path.join(self.dir, "taken")), [])


class LateEntryFailureTest(BedTestCase):
    def test_entry_without_private_subnet_ends_the_deployment_before_anything_changes(self):
        vpc_id, entries = self.vpc(pairs=2)
        del entries[1]["private_subnet_id"]
        config = self.write_config(entries)
        for road in ("deploy", "revert"):
            with self.subTest(road):
                run = getattr(self, road)(config)
                self.assertStatus(run, 1)
                self.assertIn('test configuration %s: entry 2 has no "private_subnet_id"' % config, run.stderr)
                self.assertEqual(self.mutating_calls(), {})
                self.assertEqual(self.leftovers(vpc_id), {})
                self.assertFalse(os.path.exists(os.path.join(self.dir, "test.out.config")))


class FailedStepTest(BedTestCase):
    """Runs in which one step fails: the others go on, and the exit status and the closing
    lines say what failed."""

    def test_one_failing_worker_inside_a_whole_deployment(self):
        vpc_id, entries = self.vpc(pairs=3)
        # The second entry's private network is not where its interface goes: its address is
        # never seen there.
        entries[1]["private_subnet_cidr"] = "10.254.0.0/24"
        config = self.write_config(entries)
        run = self.deploy(config)
        self.assertStatus(run, 1)
        output = self.read_json("test.out.config")
        self.assertDeployed([entries[0], entries[2]], [output[0], output[2]])
        self.assertTrue(output[1].get("ec2_ip"), output[1])
        self.assertNotIn("ec2_2nd_private_ip", output[1])
        last = f"  **Error** createEc2 {entries[1]['gw_subnet_id']} failed at second interface address"
        self.assertTrue(run.log().rstrip("\n").endswith(last), run.log()[-500:])
        self.assertTrue(run.stderr.rstrip("\n").endswith(last), run)
        self.assertStatus(self.revert(config), 0)
        self.assertEqual(self.leftovers(vpc_id), {})

    def test_refused_creations_reach_the_exit_status(self):
        cases = [
            # the key pair is shared by every worker: the run stops before any launch
            ("CreateKeyPair", "  Failed to create private key", False),
            # one worker's second interface: that worker stops, the run goes on and fails
            ("CreateNetworkInterface", "  **Error** Failed to create natwork interface", True),
        ]
        for op, line, launched in cases:
            with self.subTest(op):
                vpc_id, entries = self.vpc(pairs=1)
                config = self.write_config(entries)
                self.bed.reset_proxy()
                self.bed.fault(op, "error", code="UnauthorizedOperation", status=403)
                run = self.deploy(config)
                self.assertStatus(run, 1)
                self.assertIn(line, run.log())
                self.assertEqual("RunInstances" in self.requests(), launched)
                if launched:
                    self.assertTrue(run.log().rstrip("\n").endswith(
                        f"  **Error** createEc2 {entries[0]['gw_subnet_id']} stopped in "
                        "createNetworkfInterface"), run.log()[-500:])
                self.bed.clear_faults()
                self.assertStatus(self.revert(config), 0)
                self.assertEqual(self.leftovers(vpc_id), {})

    def test_group_left_without_its_rule_gets_it_on_the_next_deployment(self):
        vpc_id, entries = self.vpc(pairs=1)
        config = self.write_config(entries)
        self.bed.fault("AuthorizeSecurityGroupIngress", "error", code="UnauthorizedOperation", status=403, count=1)
        first = self.deploy(config)
        self.assertStatus(first, 1)
        self.assertNotIn("RunInstances", self.requests())
        [group] = self.ec2.describe_security_groups(Filters=[
            {"Name": "vpc-id", "Values": [vpc_id]}, {"Name": "group-name", "Values": ["orvanta-test-ec2-sg"]}])[
            "SecurityGroups"]
        self.assertEqual(group["IpPermissions"], [])

        self.bed.reset_proxy()
        second = self.deploy(config)
        self.assertStatus(second, 0)
        self.assertDeployed(entries, self.read_json("test.out.config"))
        self.assertIn(f"- Reuse existing SG orvanta-test-ec2-sg {group['GroupId']} in {vpc_id}\n", second.log())
        self.assertIn(f"  Security group orvanta-test-ec2-sg {group['GroupId']} has no inbound rule: authorize SSH "
                      "from the workflow engine\n", second.log())
        self.assertEqual(self.requests().get("AuthorizeSecurityGroupIngress"), 1)
        [rule] = self.ec2.describe_security_groups(GroupIds=[group["GroupId"]])["SecurityGroups"][0]["IpPermissions"]
        self.assertEqual((rule["IpProtocol"], rule["FromPort"], rule["ToPort"]), ("tcp", 22, 22))
        self.assertEqual([r["CidrIp"] for r in rule["IpRanges"]], ["203.0.113.7/32"])
        # The private-interface group stays without inbound rules.
        [private] = self.ec2.describe_security_groups(Filters=[
            {"Name": "vpc-id", "Values": [vpc_id]},
            {"Name": "group-name", "Values": ["orvanta-test-ec2-private-interface-sg"]}])["SecurityGroups"]
        self.assertEqual(private["IpPermissions"], [])

        # With its rule the group is reused as it is.
        self.bed.reset_proxy()
        third = self.deploy(config)
        self.assertStatus(third, 0)
        self.assertNotIn("has no inbound rule", third.log())
        self.assertEqual(self.mutating_calls(), {})

        self.assertStatus(self.revert(config), 0)
        self.assertEqual(self.leftovers(vpc_id), {})

    def deploy_while_another_run_adds_the_rule(self, vpc_id, entries, config):
        """Deploys `config` while the run's SSH rule request waits at the proxy and the same rule
        is added to the VPC's instance group in moto meanwhile, as another run of the VPC would
        add it. Checks that the run took the refusal as done: status 0, the entries deployed, the
        group with that one rule. Returns the group's id and the run's log."""
        self.bed.reset_proxy()
        self.bed.fault("AuthorizeSecurityGroupIngress", "latency", seconds=3, count=1)
        proc = self.start_probeyard("--test_config", config, "--output_test_config", "test.out.config",
                                    "--backup_folder", "backup")
        self.addCleanup(lambda: proc.poll() is None and kill(proc))
        deadline = time.monotonic() + RUN_TIMEOUT
        while not self.bed.proxy_calls("AuthorizeSecurityGroupIngress"):
            self.assertIsNone(proc.poll(), "the run ended before its rule request")
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.05)
        [group] = self.ec2.describe_security_groups(Filters=[
            {"Name": "vpc-id", "Values": [vpc_id]}, {"Name": "group-name", "Values": ["orvanta-test-ec2-sg"]}])[
            "SecurityGroups"]
        self.assertEqual(group["IpPermissions"], [])
        self.ec2.authorize_security_group_ingress(GroupId=group["GroupId"], IpPermissions=[
            {"IpProtocol": "tcp", "FromPort": 22, "ToPort": 22, "IpRanges": [{"CidrIp": "203.0.113.7/32"}]}])
        _, stderr = proc.communicate(timeout=RUN_TIMEOUT)
        self.assertEqual(proc.returncode, 0, stderr)
        self.assertNotIn("Traceback", stderr)
        log = log_from(self.dir, "backup", "probeyard --test_config")
        self.assertIn(" info:   SSH rule already present (InvalidPermission.Duplicate)\n", log)
        self.assertDeployed(entries, self.read_json("test.out.config"))
        [rule] = self.ec2.describe_security_groups(GroupIds=[group["GroupId"]])["SecurityGroups"][0]["IpPermissions"]
        self.assertEqual((rule["IpProtocol"], rule["FromPort"], rule["ToPort"]), ("tcp", 22, 22))
        self.assertEqual([r["CidrIp"] for r in rule["IpRanges"]], ["203.0.113.7/32"])
        return group["GroupId"], log

    def test_rule_that_another_run_adds_meanwhile_is_taken_as_done(self):
        vpc_id, entries = self.vpc(pairs=1)
        config = self.write_config(entries)
        self.bed.fault("AuthorizeSecurityGroupIngress", "error", code="UnauthorizedOperation", status=403, count=1)
        self.assertStatus(self.deploy(config), 1)
        [group] = self.ec2.describe_security_groups(Filters=[
            {"Name": "vpc-id", "Values": [vpc_id]}, {"Name": "group-name", "Values": ["orvanta-test-ec2-sg"]}])[
            "SecurityGroups"]
        self.assertEqual(group["IpPermissions"], [])

        # The next deployment reuses the group and races another run for its rule.
        group_id, log = self.deploy_while_another_run_adds_the_rule(vpc_id, entries, config)
        self.assertEqual(group_id, group["GroupId"])
        self.assertIn(f"  Security group orvanta-test-ec2-sg {group_id} has no inbound rule: authorize SSH "
                      "from the workflow engine\n", log)

        self.assertStatus(self.revert(config), 0)
        self.assertEqual(self.leftovers(vpc_id), {})

    def test_rule_that_another_run_adds_to_a_new_group_meanwhile_is_taken_as_done(self):
        vpc_id, entries = self.vpc(pairs=1)
        config = self.write_config(entries)

        # The run creates the group; another run that found it without a rule adds the rule first.
        group_id, log = self.deploy_while_another_run_adds_the_rule(vpc_id, entries, config)
        self.assertRegex(log, rf" info: - Create SG orvanta-test-ec2-sg in {vpc_id}\n.* info:   {group_id}\n"
                              r".* info:   SSH rule already present \(InvalidPermission\.Duplicate\)\n")

        self.assertStatus(self.revert(config), 0)
        self.assertEqual(self.leftovers(vpc_id), {})

    def test_refused_group_lookup_fails_the_revert_and_leaves_the_groups(self):
        vpc_id, entries = self.vpc(pairs=1)
        config = self.write_config(entries)
        self.assertStatus(self.deploy(config), 0)
        groups = self.leftovers(vpc_id)["security_groups"]
        self.assertEqual(len(groups), 2)

        self.bed.reset_proxy()
        self.bed.fault("DescribeSecurityGroups", "error", code="UnauthorizedOperation", status=403)
        run = self.revert(config)
        self.assertStatus(run, 1)
        log = run.log()
        self.assertEqual(log.count("  not found\n"), 2, log)
        self.assertNotIn("DeleteSecurityGroup", self.requests())
        for name in ("orvanta-test-ec2-sg", "orvanta-test-ec2-private-interface-sg"):
            line = (f"  **Error** revert: lookup of security group {name} in {vpc_id} refused "
                    "(UnauthorizedOperation); the group may remain")
            self.assertIn(line + "\n", log)
            self.assertIn(line + "\n", run.stderr)
        self.assertEqual(self.leftovers(vpc_id), {"security_groups": groups})

        self.bed.clear_faults()
        self.assertStatus(self.revert(config), 0)
        self.assertEqual(self.leftovers(vpc_id), {})

    def test_interface_refused_by_its_worker_and_removed_by_the_sweep(self):
        vpc_id, entries = self.vpc(pairs=1)
        config = self.write_config(entries)
        self.assertStatus(self.deploy(config), 0)
        [eni] = [n["NetworkInterfaceId"] for n in self.ec2.describe_network_interfaces(Filters=[
            {"Name": "subnet-id", "Values": [entries[0]["private_subnet_id"]]}])["NetworkInterfaces"]]

        self.bed.reset_proxy()
        self.bed.fault("DeleteNetworkInterface", "error", code="InvalidNetworkInterface.InUse", status=400, count=1)
        run = self.revert(config)
        log = run.log()
        # The worker's deletion is refused; the sweep after the join deletes the same interface.
        self.assertIn(f"  **Error** Failed to delete natwork interface {eni}\n", log)
        self.assertEqual(log.count(f"- Delete natwork interface {eni}\n"), 2, log)
        self.assertEqual(self.requests().get("DeleteNetworkInterface"), 2)
        self.assertEqual(self.leftovers(vpc_id), {})
        self.assertStatus(run, 0)
        self.assertNotIn("deletion of network interface", run.stderr)

    def test_bucket_copy_of_the_log_ends_with_the_closing_lines(self):
        bucket = "e2e-closing-lines"
        self.s3.create_bucket(Bucket=bucket)
        vpc_id, entries = self.vpc(pairs=2)
        config = self.write_config(entries)
        # One of the two workers is refused its second interface and stops.
        self.bed.fault("CreateNetworkInterface", "error", code="UnauthorizedOperation", status=403, count=1)
        run = self.deploy(config, "--s3_bucket", bucket)
        self.assertStatus(run, 1)
        log = run.log().splitlines()
        closing = [line for line in log if re.search(
            r" error:   \*\*Error\*\* createEc2 subnet-\w+ stopped in createNetworkfInterface$", line)]
        self.assertEqual(len(closing), 1, run.log())
        # The local log holds it once, followed only by the lines of the copy.
        self.assertEqual(log[-3], closing[0], run.log())
        self.assertTrue(log[-2].endswith(" info: - Upload ./backup/log/orvanta_benchkit.log to S3"), log[-2])
        self.assertTrue(log[-1].endswith(
            f" info:   ./backup/log/orvanta_benchkit.log to {bucket}/backup/log/orvanta_benchkit.log"), log[-1])
        message = closing[0].split(" error: ", 1)[1]
        self.assertEqual(run.stderr.count(message), 1, run)
        # The bucket's copy is the local log as it stood when copied: it ends with the closing
        # line and the copy's own two lines.
        copy = self.s3.get_object(Bucket=bucket, Key="backup/log/orvanta_benchkit.log")["Body"].read().decode()
        self.assertEqual(copy.splitlines()[-3:], log[-3:])
        self.bed.clear_faults()
        self.assertStatus(self.revert(config), 0)
        self.assertEqual(self.leftovers(vpc_id), {})


if __name__ == "__main__":
    unittest.main()
