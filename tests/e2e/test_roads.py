"""The two roads of probeyard as a user takes them: deploy, deploy again, revert, revert again;
with Elastic IPs; and as dry runs."""

import json
import os
import socket
import unittest

from e2e import BedTestCase


class DeployRevertTest(BedTestCase):
    def test_deploy_deploy_again_revert_revert_again(self):
        vpc_id, entries = self.vpc(pairs=3)
        # What a hand-edited configuration may hold besides discovery's keys: a skipped entry, a
        # virtual NAT gateway's null address, and keys and values the system does not know.
        entries[1]["gw_private_ip"] = None
        entries[2]["note"] = "caf\u00e9\nline"
        entries[2]["weight"] = 3
        skipped = {"nat_gw_id": "nat-skipped", "gw_subnet_id": entries[0]["gw_subnet_id"], "private_subnet_id": ""}
        entries.append(skipped)
        config = self.write_config(entries)

        first = self.deploy(config, "--tag_resource", "team,e2e,case,roads")
        self.assertStatus(first, 0)
        output = self.read_json("test.out.config")
        self.assertDeployed(entries, output)
        self.assertWrittenForm("test.out.config")
        with open(os.path.join(self.dir, "test.out.config"), "rb") as f:
            text = f.read()
        self.assertIn(b'"note": "caf\\u00e9\\nline"', text)
        self.assertIn(b'"gw_private_ip": null', text)
        self.assertIn(b'"weight": 3', text)
        self.assertIn("  **Error** Skip nat-skipped -- private_subnet_id not defined", first.log())
        key_file = f"backup/orvanta-test-ec2-key-pair-{vpc_id}.pem"
        self.assertEqual(self.file_mode(key_file), 0o600)
        made = self.instances(vpc_id)
        self.assertEqual(sorted(made), sorted(e["gw_subnet_id"] for e in entries[:3]))
        self.assertTrue(all(len(v) == 1 for v in made.values()), made)
        instance = made[entries[0]["gw_subnet_id"]][0]
        self.assertIn({"Key": "team", "Value": "e2e"}, instance["Tags"])
        self.assertEqual(instance["KeyName"], f"orvanta-test-ec2-key-pair-{vpc_id}")
        before = self.leftovers(vpc_id)

        # Again, from the output: the same instances and addresses, nothing new.
        self.bed.reset_proxy()
        again = self.deploy("test.out.config", "--tag_resource", "team,e2e,case,roads", output="test.out2.config")
        self.assertStatus(again, 0)
        self.assertEqual(self.read_json("test.out2.config"), output)
        self.assertEqual(self.leftovers(vpc_id), before)
        self.assertEqual(self.mutating_calls(), {})
        self.assertIn("Reuse existing SG orvanta-test-ec2-sg", again.log())
        self.assertIn("already exist", again.log())

        revert = self.revert(config)
        self.assertStatus(revert, 0)
        self.assertEqual(self.leftovers(vpc_id), {})
        self.assertIn("  delete SG ", revert.log())

        self.bed.reset_proxy()
        again = self.revert(config)
        self.assertStatus(again, 0)
        log = again.log()
        self.assertEqual(log.count("  not found"), 2, log)
        self.assertIn(f"  Key not found: orvanta-test-ec2-key-pair-{vpc_id}", log)
        self.assertEqual(self.mutating_calls(), {})
        # The key file stays: a revert never touches local files.
        self.assertTrue(os.path.exists(os.path.join(self.dir, key_file)))

    def test_output_may_replace_the_input(self):
        vpc_id, entries = self.vpc(pairs=1)
        config = self.write_config(entries)
        run = self.deploy(config, output=config)
        self.assertStatus(run, 0)
        self.assertDeployed(entries, self.read_json("test.config"))
        self.assertEqual(sorted(os.listdir(self.dir)), ["backup", "test.config"])
        self.assertStatus(self.revert(config), 0)
        self.assertEqual(self.leftovers(vpc_id), {})

    def test_output_through_a_link_and_into_the_standard_output(self):
        vpc_id, entries = self.vpc(pairs=1)
        config = self.write_config(entries)
        os.mkdir(os.path.join(self.dir, "data"))
        self.write_text("old", "data/real.config")
        os.symlink("data/real.config", os.path.join(self.dir, "link.config"))
        run = self.deploy(config, output="link.config")
        self.assertStatus(run, 0)
        # The link stays and names the new content.
        self.assertEqual(os.readlink(os.path.join(self.dir, "link.config")), "data/real.config")
        self.assertDeployed(entries, self.read_json("data/real.config"))
        self.assertWrittenForm("data/real.config")
        self.assertEqual(os.listdir(os.path.join(self.dir, "data")), ["real.config"])
        # Deployed again, into the standard output (a pipe): written in place.
        run = self.deploy(config, output="/dev/stdout")
        self.assertStatus(run, 0)
        self.assertDeployed(entries, json.loads(run.stdout))
        self.assertStatus(self.revert(config), 0)
        self.assertEqual(self.leftovers(vpc_id), {})

    def test_elastic_ips(self):
        vpc_id, entries = self.vpc(pairs=2)
        config = self.write_config(entries)
        tag = ("case", "eip")
        run = self.deploy(config, "--eip", "--tag_resource", ",".join(tag))
        self.assertStatus(run, 0)
        output = self.read_json("test.out.config")
        self.assertDeployed(entries, output)
        addresses = self.ec2.describe_addresses(Filters=[{"Name": "tag:Name", "Values": ["orvanta-test-ec2-eip"]},
                                                         {"Name": f"tag:{tag[0]}", "Values": [tag[1]]}])["Addresses"]
        self.assertEqual(sorted(a["PublicIp"] for a in addresses), sorted(e["ec2_ip"] for e in output))

        self.assertStatus(self.deploy(config, "--eip", "--tag_resource", ",".join(tag), output="again.config"), 0)
        self.assertEqual(self.read_json("again.config"), output)

        revert = self.revert(config, "--eip")
        self.assertStatus(revert, 0)
        self.assertEqual(self.leftovers(vpc_id, tag), {})
        self.assertEqual(revert.log().count("- Delete EIP "), 2, revert.log())


class DryRunTest(BedTestCase):
    def test_dry_deployment_changes_nothing_and_writes_the_input_back(self):
        vpc_id, entries = self.vpc(pairs=2)
        config = self.write_config(entries)
        run = self.deploy(config, "--dry_run")
        self.assertStatus(run, 0)
        self.assertEqual(self.read_json("test.out.config"), entries)
        self.assertWrittenForm("test.out.config")
        self.assertEqual(self.leftovers(vpc_id), {})
        self.assertEqual(self.mutating_calls(), {})
        self.assertFalse(os.path.exists(os.path.join(self.dir, f"backup/orvanta-test-ec2-key-pair-{vpc_id}.pem")))

    def test_dry_revert_deletes_nothing(self):
        vpc_id, entries = self.vpc(pairs=2)
        config = self.write_config(entries)
        self.assertStatus(self.deploy(config), 0)
        before = self.leftovers(vpc_id)
        self.bed.reset_proxy()
        run = self.revert(config, "--dry_run")
        self.assertStatus(run, 0)
        self.assertEqual(self.leftovers(vpc_id), before)
        self.assertEqual(self.mutating_calls(), {})
        # A dry revert goes on past the remaining instances and shows what it would delete.
        self.assertIn("- Delete SG orvanta-test-ec2-sg", run.log())
        self.assertIn("- Delete key pair orvanta-test-ec2-key-pair-" + vpc_id, run.log())
        self.assertStatus(self.revert(config), 0)
        self.assertEqual(self.leftovers(vpc_id), {})


class RemainingInstancesTest(BedTestCase):
    def test_revert_that_leaves_an_instance_fails_and_keeps_the_shared_fixtures(self):
        vpc_id, entries = self.vpc(pairs=2)
        config = self.write_config(entries)
        self.assertStatus(self.deploy(config), 0)
        # A configuration that names only the first entry leaves the second instance behind.
        first_only = self.write_config(entries[:1], name="first.config")
        run = self.revert(first_only)
        self.assertStatus(run, 1)
        remaining = self.instances(vpc_id)[entries[1]["gw_subnet_id"]][0]["InstanceId"]
        self.assertIn(f"  **Error** Test instances remain in {vpc_id}: {remaining}", run.log())
        # The run says last why it failed, in the log and on standard error.
        last = f"  **Error** revert: test instances remain in {vpc_id}"
        self.assertTrue(run.log().rstrip("\n").endswith(last), run.log())
        self.assertTrue(run.stderr.rstrip("\n").endswith(last), run)
        left = self.leftovers(vpc_id)
        self.assertEqual(len(left["security_groups"]), 2)
        self.assertEqual(len(left["key_pairs"]), 1)
        self.assertStatus(self.revert(config), 0)
        self.assertEqual(self.leftovers(vpc_id), {})

    def test_revert_that_cannot_list_the_instances_keeps_the_shared_fixtures(self):
        vpc_id, entries = self.vpc(pairs=1)
        self.assertStatus(self.deploy(self.write_config(entries), "--ec2_role", "default"), 0)
        # No entry names a private subnet: no worker, and the only instance listing is the
        # check for remaining instances, which the service refuses.
        none = [dict(entries[0], private_subnet_id="")]
        self.bed.reset_proxy()
        self.bed.fault("DescribeInstances", "error", code="UnauthorizedOperation", status=403)
        run = self.revert(self.write_config(none, name="none.config"), "--ec2_role", "default")
        self.assertStatus(run, 1)
        self.assertIn(f"  **Error** test instances may remain in {vpc_id}", run.log())
        # Instances that may still run keep the IAM chain they may use, too.
        self.assertEqual(self.mutating_calls(), {})
        self.assertEqual(len(self.leftovers(vpc_id, iam=True)["iam"]), 3)
        self.assertTrue(run.stderr.rstrip("\n").endswith(
            f"  **Error** revert: test instances may remain in {vpc_id}"), run)
        self.bed.clear_faults()
        self.assertStatus(self.revert(self.write_config(entries), "--ec2_role", "default"), 0)
        self.assertEqual(self.leftovers(vpc_id, iam=True), {})

    def test_revert_whose_deletions_are_refused_fails_and_a_later_one_finishes(self):
        vpc_id, entries = self.vpc(pairs=2)
        config = self.write_config(entries)
        self.assertStatus(self.deploy(config), 0)
        self.bed.reset_proxy()
        for op in ("DeleteSecurityGroup", "DeleteKeyPair", "DeleteNetworkInterface"):
            self.bed.fault(op, "error", code="DependencyViolation", status=400)
        run = self.revert(config)
        self.assertStatus(run, 1)
        left = self.leftovers(vpc_id)
        self.assertNotIn("instances", left)
        self.assertEqual(len(left["security_groups"]), 2)
        self.assertEqual(len(left["key_pairs"]), 1)
        self.assertEqual(len(left["network_interfaces"]), 2)
        # One closing error line per refusal, in the log and on standard error.
        for what in [f"security group {g}" for g in left["security_groups"]] + \
                    [f"key pair orvanta-test-ec2-key-pair-{vpc_id}"] + \
                    [f"network interface {n}" for n in left["network_interfaces"]]:
            line = f"  **Error** deletion of {what} failed: An error occurred (DependencyViolation)"
            self.assertIn(line, run.log())
            self.assertIn(line, run.stderr)
        self.bed.clear_faults()
        self.assertStatus(self.revert(config), 0)
        self.assertEqual(self.leftovers(vpc_id), {})

    def test_revert_removes_every_test_instance_of_a_subnet(self):
        vpc_id, entries = self.vpc(pairs=2)
        config = self.write_config(entries)
        self.assertStatus(self.deploy(config), 0)
        # A second test instance in the first gateway subnet, as an overlapping run leaves it.
        gw = entries[0]["gw_subnet_id"]
        image = self.ec2.describe_images(Owners=["amazon"])["Images"][0]["ImageId"]
        self.ec2.run_instances(ImageId=image, InstanceType="t3.micro", MinCount=1, MaxCount=1, SubnetId=gw,
                               TagSpecifications=[{"ResourceType": "instance",
                                                   "Tags": [{"Key": "Name", "Value": "orvanta-test-ec2"}]}])
        self.assertEqual(len(self.instances(vpc_id)[gw]), 2)

        again = self.deploy(config, output="again.config")
        self.assertStatus(again, 1)
        alert = f"  **Alert** More than one ec2 with tag Name:orvanta-test-ec2 found in {gw}"
        self.assertIn(alert, again.log())
        self.assertEqual(len(self.instances(vpc_id)[gw]), 2, "no third one")
        self.assertTrue(again.log().rstrip("\n").endswith(
            f"  **Error** createEc2 {gw} failed at instance lookup (more than one test instance)"))

        run = self.revert(config)
        self.assertStatus(run, 0)
        self.assertIn(alert, run.log())
        self.assertEqual(run.log().count(f"- Delete orvanta-test-ec2 in {gw}"), 2)
        self.assertEqual(self.leftovers(vpc_id), {})

    def test_configuration_without_private_subnets_prepares_and_cleans_up_the_vpc(self):
        vpc_id, entries = self.vpc(pairs=2)
        none = [dict(e, private_subnet_id="") for e in entries]
        config = self.write_config(none)
        run = self.deploy(config)
        self.assertStatus(run, 0)
        self.assertEqual(run.log().count("  **Error** Skip nat-"), 2)
        self.assertNotIn("RunInstances", self.requests())
        self.assertEqual(self.read_json("test.out.config"), none)
        self.assertEqual(sorted(self.leftovers(vpc_id)), ["key_pairs", "security_groups"])

        run = self.revert(config)
        self.assertStatus(run, 0)
        self.assertNotIn("- Delete orvanta-test-ec2 in", run.log())
        self.assertEqual(self.leftovers(vpc_id), {})


class OutputStreamsTest(BedTestCase):
    """Where a user sends what a run writes: into a pipe whose reader went away early, and the
    output test configuration through a descriptor that the run was started with."""

    def closed_pipe(self):
        """The writing end of a pipe whose reader has gone, as after `| head`."""
        read, write = os.pipe()
        os.close(read)
        self.addCleanup(os.close, write)
        return write

    def test_a_reader_that_went_away_ends_nothing(self):
        for stream in ("stdout", "stderr"):
            with self.subTest(stream):
                vpc_id, entries = self.vpc(pairs=2)
                config = self.write_config(entries, name=f"{stream}.config")
                run = self.deploy(config, output=f"{stream}.out", **{stream: self.closed_pipe()})
                self.assertStatus(run, 0)
                self.assertDeployed(entries, self.read_json(f"{stream}.out"))
                log = run.log()
                self.assertEqual(log.count("  private subnet IP: "), 2, log)
                self.assertIn("- Create orvanta-test-ec2 in ", log)
                if stream == "stdout":
                    # Every console line, in the log file too (which begins each line
                    # before the command line that log() starts at).
                    self.assertTrue(run.stderr.endswith(log), run)
                    self.assertEqual(run.stderr.count("\n"), log.count("\n"), run)
                else:
                    self.assertEqual(run.stdout, "")
                self.assertStatus(self.revert(config), 0)
                self.assertEqual(self.leftovers(vpc_id), {})

    def test_output_through_a_descriptor_the_run_was_started_with(self):
        vpc_id, entries = self.vpc(pairs=1)
        config = self.write_config(entries)
        args = ("--test_config", config, "--backup_folder", "backup", "--output_test_config")
        earlier = "earlier line\n"
        # Appended where the shell opened it, never replaced.
        for output, redirection in (("/dev/stdout", ">> app.log"), ("/proc/self/fd/1", ">> app.log"),
                                    ("/dev/fd/3", "3>> app.log")):
            with self.subTest(output=output, redirection=redirection):
                path = self.write_text(earlier, "app.log")
                inode = os.stat(path).st_ino
                run = self.probeyard_in_shell(redirection, *args, output)
                self.assertStatus(run, 0)
                with open(path) as f:
                    text = f.read()
                self.assertTrue(text.startswith(earlier), text)
                written = text[len(earlier):]
                self.assertDeployed(entries, json.loads(written))
                self.assertEqual(written, json.dumps(json.loads(written), indent=2) + "\n")
                self.assertEqual(os.stat(path).st_ino, inode, "app.log was replaced")
        # A socket as the standard output.
        mine, theirs = socket.socketpair()
        with mine:
            with theirs:
                run = self.deploy(config, output="/dev/stdout", stdout=theirs.fileno())
            received = b"".join(iter(lambda: mine.recv(65536), b""))
        self.assertStatus(run, 0)
        self.assertDeployed(entries, json.loads(received))
        # A descriptor that is not open is refused before anything changes, also when the run's
        # own log file takes its number.
        for output in ("/dev/fd/3", "/proc/self/fd/9"):
            with self.subTest(output=output):
                self.bed.reset_proxy()
                run = self.deploy(config, output=output)
                self.assertStatus(run, 1)
                number = output.rsplit("/", 1)[1]
                self.assertIn(f"  **Error** cannot write test configuration {output}: descriptor {number} is not open",
                              run.log())
                self.assertEqual(self.mutating_calls(), {})
                self.assertNotIn('"ec2_ip"', run.log())
        self.assertStatus(self.revert(config), 0)
        self.assertEqual(self.leftovers(vpc_id), {})


if __name__ == "__main__":
    unittest.main()
