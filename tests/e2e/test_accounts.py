"""The accounts and roles of a run: the test instances' IAM role (with the instance profile that
EC2 does not accept yet), and the workflow account reached through the identity document, with a
key from its parameter store and the log copied to its bucket."""

import os
import unittest

from e2e import BedTestCase

ACCOUNT = "123456789012"  # the bed's identity document and moto's account
NOT_READY = ("Value (orvanta-test-ec2-instance-profile) for parameter iamInstanceProfile.name is "
             "invalid. Invalid IAM Instance Profile name")


class Ec2RoleTest(BedTestCase):
    def test_default_role_waits_out_a_profile_that_is_not_ready_and_revert_removes_it(self):
        vpc_id, entries = self.vpc(pairs=2)
        config = self.write_config(entries)
        # EC2 refuses the first launches while the new instance profile is not usable yet.
        self.bed.fault("RunInstances", "error", code="InvalidParameterValue", status=400, count=2,
                       message=NOT_READY)
        run = self.deploy(config, "--ec2_role", "default")
        self.assertStatus(run, 0)
        self.assertDeployed(entries, self.read_json("test.out.config"))
        self.assertEqual(self.bed.proxy_stats()["injected"], {"RunInstances": 2})
        self.assertEqual(self.requests()["RunInstances"], 4)
        for made in self.instances(vpc_id).values():
            self.assertTrue(made[0]["IamInstanceProfile"]["Arn"].endswith("/orvanta-test-ec2-instance-profile"))
        self.assertEqual(self.leftovers(vpc_id, iam=True)["iam"],
                         ["orvanta-test-ec2-policy", "orvanta-test-ec2-role", "orvanta-test-ec2-instance-profile"])
        role = self.iam.list_attached_role_policies(RoleName="orvanta-test-ec2-role")["AttachedPolicies"]
        self.assertEqual([p["PolicyName"] for p in role], ["orvanta-test-ec2-policy"])

        # Again without --account: the existing policy's ARN names the deployment's own account.
        again = self.deploy(config, "--ec2_role", "default", output="again.config")
        self.assertStatus(again, 0)
        self.assertIn("**Alert** ", again.log())

        revert = self.revert(config, "--ec2_role", "default")
        self.assertStatus(revert, 0)
        self.assertEqual(self.leftovers(vpc_id, iam=True), {})
        self.assertIn("  Delete policy arn:aws:iam::" + ACCOUNT + ":policy/orvanta-test-ec2-policy", revert.log())

    def test_deployment_refused_at_the_attach_leaves_a_chain_that_the_revert_removes(self):
        vpc_id, entries = self.vpc(pairs=1)
        config = self.write_config(entries)
        self.bed.fault("AttachRolePolicy", "error", code="AccessDenied", status=403)
        run = self.deploy(config, "--ec2_role", "default")
        self.assertStatus(run, 1)
        self.assertNotIn("RunInstances", self.requests())
        # The policy and a role that holds nothing; no instance profile.
        self.assertEqual(self.leftovers(vpc_id, iam=True)["iam"],
                         ["orvanta-test-ec2-policy", "orvanta-test-ec2-role"])
        self.assertEqual(self.iam.list_attached_role_policies(RoleName="orvanta-test-ec2-role")["AttachedPolicies"], [])

        self.bed.reset_proxy()
        revert = self.revert(config, "--ec2_role", "default")
        self.assertStatus(revert, 0)
        self.assertEqual(self.leftovers(vpc_id, iam=True), {})
        self.assertIn("  Delete policy arn:aws:iam::" + ACCOUNT + ":policy/orvanta-test-ec2-policy\n", revert.log())
        self.assertIn("  Delete orvanta-test-ec2-role\n", revert.log())
        self.assertNotIn("**Error** revert:", revert.log())

    def test_revert_whose_profile_removal_is_refused_fails_and_a_later_one_finishes(self):
        role_stays = ("the role orvanta-test-ec2-role stays in the instance profile "
                      "orvanta-test-ec2-instance-profile: ")
        profile_stays = "the instance profile orvanta-test-ec2-instance-profile stays: "
        cases = [
            # the profile cannot be deleted while it holds the role, and the role not while it
            # is in the profile
            ("RemoveRoleFromInstanceProfile", role_stays,
             ["orvanta-test-ec2-role", "orvanta-test-ec2-instance-profile"]),
            ("DeleteInstanceProfile", profile_stays, ["orvanta-test-ec2-instance-profile"]),
        ]
        for op, stays, left in cases:
            with self.subTest(op):
                vpc_id, entries = self.vpc(pairs=1)
                config = self.write_config(entries)
                self.assertStatus(self.deploy(config, "--ec2_role", "default"), 0)
                self.bed.reset_proxy()
                self.bed.fault(op, "error", code="AccessDenied", status=403)
                run = self.revert(config, "--ec2_role", "default")
                self.assertStatus(run, 1)
                refusal = f"An error occurred (AccessDenied) when calling the {op} operation"
                self.assertIn("  **Error** " + refusal, run.log())
                self.assertIn("  **Error** revert: " + stays + refusal, run.log())
                self.assertIn("  **Error** revert: " + stays + refusal, run.stderr)
                self.assertEqual(self.leftovers(vpc_id, iam=True), {"iam": left})

                self.bed.reset_proxy()
                again = self.revert(config, "--ec2_role", "default")
                self.assertStatus(again, 0)
                self.assertEqual(self.leftovers(vpc_id, iam=True), {})


class WorkflowAccountTest(BedTestCase):
    KEY = "e2e-key"
    PEM = "-----BEGIN RSA PRIVATE KEY-----\nMIIE-not-a-real-key\n-----END RSA PRIVATE KEY-----"
    BUCKET = "e2e-bucket"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.ssm.put_parameter(Name="/orvanta/workflow/secrets/" + cls.KEY, Value=cls.PEM, Type="SecureString")
        cls.ec2.create_key_pair(KeyName=cls.KEY)
        cls.s3.create_bucket(Bucket=cls.BUCKET)

    def imds_document_reads(self):
        return self.bed.imds_stats()["requests"].get("GET /latest/dynamic/instance-identity/document", 0)

    def test_role_from_the_identity_document_key_from_the_parameter_store_log_to_the_bucket(self):
        vpc_id, entries = self.vpc(pairs=1)
        config = self.write_config(entries)
        reads = self.imds_document_reads()
        run = self.deploy(config, "--workflow_account_role", "e2e-workflow", "--key_name", self.KEY,
                          "--s3_bucket", self.BUCKET)
        self.assertStatus(run, 0)
        self.assertEqual(self.imds_document_reads(), reads + 1)
        self.assertIn(f"- Use role arn:aws:iam::{ACCOUNT}:role/e2e-workflow for SSM access", run.log())
        self.assertEqual(self.requests().get("AssumeRole"), 1)
        with open(os.path.join(self.dir, self.KEY)) as f:
            self.assertEqual(f.read(), self.PEM)
        self.assertEqual(self.file_mode(self.KEY), 0o600)
        self.assertNotIn("MIIE-not-a-real-key", run.log() + run.stderr + run.stdout)
        # The key pair of --key_name is used as it is; the VPC gets none of its own.
        self.assertEqual([i[0]["KeyName"] for i in self.instances(vpc_id).values()], [self.KEY])
        self.assertNotIn("key_pairs", self.leftovers(vpc_id))
        # The bucket's copy of the log holds the whole run, up to the copy's own lines.
        copy = self.s3.get_object(Bucket=self.BUCKET, Key="backup/log/orvanta_benchkit.log")["Body"].read().decode()
        self.assertTrue(copy.endswith(f"  ./backup/log/orvanta_benchkit.log to {self.BUCKET}/backup/log/"
                                      "orvanta_benchkit.log\n"), copy[-300:])
        self.assertIn("private subnet IP: ", copy)

        # A revert with the same options opens no workflow session and copies nothing.
        self.bed.reset_proxy()
        revert = self.revert(config, "--workflow_account_role", "e2e-workflow", "--key_name", self.KEY,
                             "--s3_bucket", self.BUCKET)
        self.assertStatus(revert, 0)
        self.assertNotIn("AssumeRole", self.requests())
        self.assertNotIn("PUT", self.requests())
        self.assertEqual(self.imds_document_reads(), reads + 1)
        self.assertNotIn("Upload", revert.log())
        self.assertEqual(self.leftovers(vpc_id), {})

    def test_account_and_region_from_the_option_or_the_identity_document(self):
        cases = [
            # three items: both from the option, no identity document read
            ("e2e-workflow,210987654321,us-east-1", "210987654321", 0),
            # two items: too few, so account and region come from the identity document
            ("e2e-workflow,210987654321", ACCOUNT, 1),
        ]
        for role, account, document_reads in cases:
            with self.subTest(role):
                vpc_id, entries = self.vpc(pairs=1)
                config = self.write_config(entries)
                reads = self.imds_document_reads()
                run = self.deploy(config, "--workflow_account_role", role)
                self.assertStatus(run, 0)
                self.assertEqual(self.imds_document_reads(), reads + document_reads)
                self.assertIn(f"- Use role arn:aws:iam::{account}:role/e2e-workflow for SSM access", run.log())
                self.assertStatus(self.revert(config), 0)
                self.assertEqual(self.leftovers(vpc_id), {})

    def test_deployment_account_through_an_assumed_role(self):
        vpc_id, entries = self.vpc(pairs=1)
        config = self.write_config(entries)
        role = f"arn:aws:iam::{ACCOUNT}:role/e2e-deployer"
        for road in ("deploy", "revert"):
            with self.subTest(road):
                self.bed.reset_proxy()
                run = getattr(self, road)(config, "--assume_role", role)
                self.assertStatus(run, 0)
                self.assertEqual(self.requests().get("AssumeRole"), 1)
        self.assertEqual(self.leftovers(vpc_id), {})

    def test_dry_run_copies_nothing_to_the_bucket(self):
        vpc_id, entries = self.vpc(pairs=1)
        self.bed.reset_proxy()
        run = self.deploy(self.write_config(entries), "--dry_run", "--s3_bucket", self.BUCKET)
        self.assertStatus(run, 0)
        self.assertNotIn("PUT", self.requests())
        self.assertIn(f"to {self.BUCKET}/backup/log/orvanta_benchkit.log", run.log())
        self.assertEqual(self.leftovers(vpc_id), {})

    def test_failed_new_session_ends_the_run_before_any_client(self):
        # STS answers, but without the session token that a session needs.
        reply = ('<AssumeRoleResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/"><AssumeRoleResult>'
                 "<Credentials><AccessKeyId>ASIAEXAMPLE0000001</AccessKeyId>"
                 "<SecretAccessKey>e2eSecretOfTheRoleThatMustNotShow</SecretAccessKey>"
                 "<Expiration>2030-01-01T00:00:00Z</Expiration></Credentials>"
                 f"<AssumedRoleUser><Arn>arn:aws:sts::{ACCOUNT}:assumed-role/r/Orvanta_Workflow</Arn>"
                 "<AssumedRoleId>AROAEXAMPLE:Orvanta_Workflow</AssumedRoleId></AssumedRoleUser>"
                 "</AssumeRoleResult><ResponseMetadata><RequestId>e2e</RequestId></ResponseMetadata>"
                 "</AssumeRoleResponse>")
        vpc_id, entries = self.vpc(pairs=1)
        config = self.write_config(entries)
        for option, value in (("--assume_role", f"arn:aws:iam::{ACCOUNT}:role/e2e-deployer"),
                              ("--workflow_account_role", "e2e-workflow,210987654321,us-east-1")):
            with self.subTest(option):
                self.bed.reset_proxy()
                self.bed.fault("AssumeRole", "error", code="Unused", status=200, body=reply)
                run = self.deploy(config, option, value)
                self.assertStatus(run, 1)
                self.assertIn("  **Error** The AWS new session attempt has failed", run.log())
                self.assertEqual(self.requests(), {"AssumeRole": 1})
                self.assertNotIn("e2eSecretOfTheRoleThatMustNotShow", run.log() + run.stderr + run.stdout)
        self.assertEqual(self.leftovers(vpc_id), {})

if __name__ == "__main__":
    unittest.main()
