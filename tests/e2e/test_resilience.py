"""What a user's CI meets: a large deployment on a service that throttles and fails now and then,
and a deployment killed part-way, run again and reverted."""

import time
import unittest

from e2e import BedTestCase, kill

# A share of all calls answered with throttling or a 5xx; each request at most once by each, so
# the SDK's three attempts always get a call through.
FLAKY = [
    {"op": "*", "kind": "throttle", "every": 5, "once_per_request": True},
    {"op": "*", "kind": "status", "status": 503, "every": 7, "once_per_request": True},
]


class FlakyServiceTest(BedTestCase):
    def test_sixteen_entries_deployed_and_reverted_through_throttling_and_server_errors(self):
        vpc_id, entries = self.vpc(pairs=16)
        config = self.write_config(entries)
        tag = ("case", "flaky16")
        for fault in FLAKY:
            self.bed.fault(fault["op"], fault["kind"], **{k: v for k, v in fault.items() if k not in ("op", "kind")})
        run = self.deploy(config, "--eip", "--tag_resource", ",".join(tag))
        self.assertStatus(run, 0)
        output = self.read_json("test.out.config")
        self.assertDeployed(entries, output)
        self.assertEqual(len({e["ec2_ip"] for e in output}), 16)
        made = self.instances(vpc_id)
        self.assertEqual(sorted(made), sorted(e["gw_subnet_id"] for e in entries))
        self.assertTrue(all(len(v) == 1 for v in made.values()), made)
        injected = sum(self.bed.proxy_stats()["injected"].values())
        self.assertGreater(injected, 16, self.bed.proxy_stats())

        revert = self.revert(config, "--eip")
        self.assertStatus(revert, 0)
        self.assertGreater(sum(self.bed.proxy_stats()["injected"].values()), injected)
        self.assertEqual(self.leftovers(vpc_id, tag), {})


class KilledDeploymentTest(BedTestCase):
    def wait_for_calls(self, proc, op, count, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.requests().get(op, 0) >= count:
                return True
            if proc.poll() is not None:
                return False
            time.sleep(0.01)
        return False

    def test_deployment_killed_part_way_then_run_again_then_reverted(self):
        # Moments of the kill: the first k calls of an operation go through, the next ones are
        # held at the proxy (never reaching moto) until the program is killed. Instances being
        # launched; second interfaces being made; second interfaces made but being attached.
        # The last column: test interfaces that the kill leaves detached (made, never attached),
        # at least.
        moments = [("RunInstances", 2, 0), ("CreateNetworkInterface", 1, 0), ("AttachNetworkInterface", 3, 1)]
        for op, passed, detached in moments:
            with self.subTest(kill_after=f"{passed} x {op}"):
                self.bed.reset_proxy()
                vpc_id, entries = self.vpc(pairs=6)
                config = self.write_config(entries, name=f"{op}.config")
                self.bed.fault(op, "latency", seconds=0, count=passed)
                self.bed.fault(op, "hang")
                proc = self.start_probeyard("--test_config", config, "--output_test_config", f"{op}.out",
                                            "--backup_folder", "backup")
                reached = self.wait_for_calls(proc, op, passed + 1)
                kill(proc)
                self.assertTrue(reached, f"the run ended before {passed + 1} x {op}")
                self.assertEqual(proc.returncode, -9)
                self.assertGreaterEqual(len(self.ec2.describe_network_interfaces(Filters=[
                    {"Name": "vpc-id", "Values": [vpc_id]}, {"Name": "status", "Values": ["available"]},
                    {"Name": "tag:Name", "Values": ["orvanta-test-ec2-network-interface"]}])["NetworkInterfaces"]),
                    detached)

                self.bed.reset_proxy()
                again = self.deploy(config, output=f"{op}.out")
                self.assertStatus(again, 0)
                self.assertDeployed(entries, self.read_json(f"{op}.out"))
                made = self.instances(vpc_id)
                self.assertTrue(all(len(v) == 1 for v in made.values()), made)
                self.assertEqual(len(made), 6)

                self.assertStatus(self.revert(config), 0)
                self.assertEqual(self.leftovers(vpc_id), {})

if __name__ == "__main__":
    unittest.main()
