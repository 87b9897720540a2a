"""The Bed as a whole: boto3 through the proxy to moto with faults, and the serve/run commands,
which must start, answer and go away without leaving a process behind."""

import json
import os
import select
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

import boto3
import botocore.exceptions

import bed
import httpd
from bed_case import BedCase

BED_PY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bed.py")
# How long a test waits for a bed it started itself: longer than the bed's own deadline, so that
# a slow start ends with the bed's own account of it.
SERVE_WAIT = bed.START_TIMEOUT + 60


def pid_gone(pid):
    """True when no process has this pid any more (a zombie waiting to be reaped counts as gone)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


def kill_if_alive(pid):
    if pid and not pid_gone(pid):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


class BedFaultTest(BedCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.ids = cls.bed.seed("natgw")

    def setUp(self):
        self.bed.reset_proxy()

    def ec2(self, attempts=1, **config):
        return self.bed.client("ec2", via_proxy=True,
                               retries={"total_max_attempts": attempts, "mode": "standard"}, **config)

    def test_env_points_at_the_bed(self):
        env = self.bed.env()
        self.assertEqual(env["AWS_ENDPOINT_URL"], self.bed.proxy_endpoint)
        self.assertEqual(self.bed.env(via_proxy=False)["AWS_ENDPOINT_URL"], self.bed.endpoint)
        for url in (env["AWS_ENDPOINT_URL"], env["AWS_EC2_METADATA_SERVICE_ENDPOINT"], env["ORVANTA_ECHO_URL"]):
            self.assertRegex(url, r"^https?://127\.0\.0\.1:\d+(/|$)")
        self.assertTrue(env["ORVANTA_ECHO_URL"].endswith("/?format=json"))
        self.assertEqual(env["AWS_REGION"], "us-east-1")
        self.assertTrue(os.path.isfile(env["AWS_CA_BUNDLE"]))
        self.assertEqual(env["ORVANTA_CA_BUNDLE"], env["AWS_CA_BUNDLE"])
        with open(env["AWS_CONFIG_FILE"]) as f:
            self.assertEqual(f.read().strip(), "[default]")
        self.assertFalse(os.path.exists(env["AWS_SHARED_CREDENTIALS_FILE"]))

    def test_error_for_first_calls_then_instance_runs(self):
        ec2 = self.ec2()
        image = ec2.describe_images(Owners=["amazon"], MaxResults=5)["Images"][0]["ImageId"]
        subnet = self.ids["zones"]["us-east-1a"]["private_subnet_ids"][0]
        self.bed.fault("RunInstances", "error", code="InvalidParameterValue", count=2,
                       message="Value (bed-profile) for parameter iamInstanceProfile.name is invalid.")
        run = lambda: ec2.run_instances(ImageId=image, MinCount=1, MaxCount=1, SubnetId=subnet,
                                        InstanceType="t3.micro")
        for _ in range(2):
            with self.assertRaises(botocore.exceptions.ClientError) as caught:
                run()
            self.assertEqual(caught.exception.response["Error"]["Code"], "InvalidParameterValue")
        instance = run()["Instances"][0]
        self.assertEqual(instance["SubnetId"], subnet)
        stats = self.bed.proxy_stats()
        self.assertEqual(stats["requests"]["RunInstances"], 3)
        self.assertEqual(stats["injected"], {"RunInstances": 2})

    def test_throttle_is_retried_by_standard_mode(self):
        self.bed.fault("DescribeNatGateways", "throttle", count=1)
        reply = self.ec2(attempts=3).describe_nat_gateways()
        self.assertEqual(reply["ResponseMetadata"]["RetryAttempts"], 1)
        self.assertEqual(len(reply["NatGateways"]), 4)

    def test_connection_is_reused(self):
        ec2 = self.ec2()
        for _ in range(5):
            ec2.describe_vpcs()
        stats = self.bed.proxy_stats()
        self.assertEqual(stats["requests"], {"DescribeVpcs": 5})
        self.assertEqual(stats["connections"], 1)

    def test_s3_through_the_proxy(self):
        s3 = self.bed.client("s3", via_proxy=True, s3={"addressing_style": "path"},
                             retries={"total_max_attempts": 1})
        big = os.urandom(2 * 1024 * 1024 + 5)  # big enough for an Expect: 100-continue upload
        s3.put_object(Bucket=self.ids["bucket"], Key="big.bin", Body=big)
        self.assertEqual(s3.get_object(Bucket=self.ids["bucket"], Key="big.bin")["Body"].read(), big)
        self.bed.fault("GET", "throttle", count=1)
        with self.assertRaises(botocore.exceptions.ClientError) as caught:
            s3.get_object(Bucket=self.ids["bucket"], Key="big.bin")
        self.assertEqual(caught.exception.response["Error"]["Code"], "SlowDown")
        self.bed.fault("DELETE", "drop", count=1)
        with self.assertRaises(botocore.exceptions.ConnectionClosedError):
            s3.delete_object(Bucket=self.ids["bucket"], Key="big.bin")
        s3.head_object(Bucket=self.ids["bucket"], Key="big.bin")  # the dropped delete never arrived
        self.assertEqual(self.bed.proxy_stats()["requests"], {"PUT": 1, "GET": 2, "DELETE": 1, "HEAD": 1})

    def test_latency_and_hang(self):
        self.bed.fault("DescribeSubnets", "latency", seconds=0.5, count=1)
        start = time.monotonic()
        self.ec2().describe_subnets()
        self.assertGreaterEqual(time.monotonic() - start, 0.5)
        self.bed.fault("DescribeRouteTables", "hang", count=1)
        with self.assertRaises(botocore.exceptions.ReadTimeoutError):
            self.ec2(read_timeout=0.5).describe_route_tables()
        self.assertGreater(len(self.ec2().describe_route_tables()["RouteTables"]), 0)

    def test_server_error(self):
        self.bed.fault("DescribeVpcs", "status", status=503, count=1)
        with self.assertRaises(botocore.exceptions.ClientError) as caught:
            self.ec2().describe_vpcs()
        self.assertEqual(caught.exception.response["ResponseMetadata"]["HTTPStatusCode"], 503)
        self.assertEqual(self.ec2().describe_vpcs()["ResponseMetadata"]["HTTPStatusCode"], 200)

    def test_fakes_are_up(self):
        self.assertEqual(self.bed.imds_mode("v2-required")["mode"], "v2-required")
        self.assertEqual(self.bed.imds_stats()["mode"], "v2-required")
        self.bed.imds_mode("v2")
        self.assertEqual(self.bed.echo_mode("ok")["ip"], "203.0.113.7")
        self.assertEqual(self.bed.echo_stats()["requests"], {})


# A client written as an e2e test would be: it knows only the environment the bed gives it.
_CLIENT = textwrap.dedent("""
    import json, os, sys, boto3
    state = json.load(open(os.environ["BED_STATE"]))
    ec2 = boto3.client("ec2")  # endpoint, region and credentials all from the environment
    nats = ec2.describe_nat_gateways()["NatGateways"]
    out = {"nats": len(nats), "pids": [state["pid"], state["moto_pid"]],
           "endpoint": os.environ["AWS_ENDPOINT_URL"], "profile": os.environ.get("AWS_PROFILE"),
           "ca": os.path.isfile(os.environ["ORVANTA_CA_BUNDLE"])}
    json.dump(out, open(sys.argv[1], "w"))
    sys.exit(int(sys.argv[2]))
""")


class _CommandTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="bed-cli-test-")
        self.addCleanup(self.tmp.cleanup)
        self.pids = []
        self.addCleanup(lambda: [kill_if_alive(p) for p in self.pids])

    def serve(self, *extra, stdin=subprocess.PIPE):
        state_file = os.path.join(self.tmp.name, "state.json")
        proc = subprocess.Popen([sys.executable, BED_PY, "serve", "--state-file", state_file, *extra],
                                stdin=stdin, stdout=subprocess.PIPE, text=True)
        self.pids.append(proc.pid)
        self.addCleanup(proc.stdout.close)
        self.addCleanup(proc.wait, 10)
        self.addCleanup(kill_if_alive, proc.pid)
        ready, _, _ = select.select([proc.stdout], [], [], SERVE_WAIT)
        self.assertTrue(ready, "serve did not get ready")
        line = proc.stdout.readline()
        self.assertEqual(line.strip(), f"ready {state_file}")
        with open(state_file) as f:
            state = json.load(f)
        self.pids.append(state["moto_pid"])
        self.assertEqual(state["pid"], proc.pid)
        return proc, state, state_file


class ServeCommandTest(_CommandTest):
    def test_serve_answers_and_stops_on_sigterm(self):
        proc, state, state_file = self.serve("--scenario", "natgw")
        self.assertIn("natgw", state["seeded"])
        env = state["env"]
        ec2 = boto3.client("ec2", endpoint_url=env["AWS_ENDPOINT_URL"], region_name=env["AWS_REGION"],
                           aws_access_key_id=env["AWS_ACCESS_KEY_ID"],
                           aws_secret_access_key=env["AWS_SECRET_ACCESS_KEY"])
        nats = ec2.describe_nat_gateways()["NatGateways"]
        self.assertEqual(sum(1 for n in nats if n.get("ConnectivityType") != "private"), 3)
        self.assertFalse(pid_gone(state["moto_pid"]))
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(10), 0)
        wait_until(lambda: pid_gone(state["moto_pid"]), 5, "moto to stop")
        self.assertFalse(os.path.exists(state_file))
        self.assertFalse(os.path.exists(state["run_dir"]))

    def test_serve_seeds_the_controller_over_verified_tls(self):
        proc, state, _ = self.serve("--scenario", "spoke")
        base = state["controller_endpoint"]
        self.assertEqual(base, "https://" + state["controller_address"])
        stats = httpd.control_request(base, "GET", "/__bed/stats", cafile=state["ca_bundle"])
        self.assertEqual(stats["mode"], "ok")
        names = [g["gw_name"] for g in state["seeded"]["spoke"]["controller"]["gateways"]]
        self.assertEqual(names, ["bed-spoke", "bed-spoke-hagw", "bed-spoke-lone", "bed-hs-spoke"])
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(10), 0)

    def test_serve_stops_when_stdin_closes(self):
        proc, state, _ = self.serve("--imds-mode", "v1-only", "--echo-mode", "garbage")
        imds = httpd.control_request(state["imds_endpoint"], "GET", "/__bed/stats")
        echo = httpd.control_request(state["echo_endpoint"], "GET", "/__bed/stats", cafile=state["ca_bundle"])
        self.assertEqual((imds["mode"], echo["mode"]), ("v1-only", "garbage"))
        proc.stdin.close()
        self.assertEqual(proc.wait(10), 0)
        wait_until(lambda: pid_gone(state["moto_pid"]), 5, "moto to stop")


class ServeLifetimeTest(_CommandTest):
    def test_serve_stops_when_its_parent_dies(self):
        # A parent that starts serve (stdin not a pipe, so only the parent watch can tell) and
        # is then killed outright.
        pid_file = os.path.join(self.tmp.name, "pids")
        state_file = os.path.join(self.tmp.name, "state.json")
        parent = subprocess.Popen([sys.executable, "-c", textwrap.dedent(f"""
            import subprocess, sys, time
            p = subprocess.Popen([sys.executable, {BED_PY!r}, "serve", "--state-file", {state_file!r}],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
            p.stdout.readline()
            open({pid_file!r}, "w").write(str(p.pid))
            time.sleep(60)
        """)])
        self.pids.append(parent.pid)
        self.addCleanup(parent.wait, 10)
        wait_until(lambda: os.path.exists(pid_file) and os.path.getsize(pid_file) > 0, SERVE_WAIT, "serve to start")
        with open(pid_file) as f:
            serve_pid = int(f.read())
        with open(state_file) as f:
            state = json.load(f)
        self.pids += [serve_pid, state["moto_pid"]]
        parent.kill()
        wait_until(lambda: pid_gone(serve_pid), 10, "serve to notice its parent died")
        wait_until(lambda: pid_gone(state["moto_pid"]), 5, "moto to stop")
        self.assertFalse(os.path.exists(state["run_dir"]))
        self.assertFalse(os.path.exists(state_file))

    def test_moto_stops_when_serve_is_killed(self):
        proc, state, _ = self.serve(stdin=subprocess.DEVNULL)
        proc.kill()
        proc.wait(5)
        wait_until(lambda: pid_gone(state["moto_pid"]), 5, "moto to notice the bed died")
        wait_until(lambda: not os.path.exists(state["run_dir"]), 5, "the run dir to be removed")


class RunCommandTest(_CommandTest):
    def test_run_passes_environment_and_status(self):
        out = os.path.join(self.tmp.name, "out.json")
        script = os.path.join(self.tmp.name, "client.py")
        with open(script, "w") as f:
            f.write(_CLIENT)
        env = dict(os.environ, AWS_PROFILE="must-not-leak", AWS_ENDPOINT_URL_EC2="http://192.0.2.1:9")
        status = subprocess.run([sys.executable, BED_PY, "run", "--scenario", "natgw", "--",
                                 sys.executable, script, out, "3"], env=env, timeout=60).returncode
        self.assertEqual(status, 3)
        with open(out) as f:
            seen = json.load(f)
        self.assertEqual(seen["nats"], 4)
        self.assertIsNone(seen["profile"])
        self.assertTrue(seen["ca"])
        self.assertRegex(seen["endpoint"], r"^http://127\.0\.0\.1:\d+$")
        self.pids += seen["pids"]
        for pid in seen["pids"]:
            wait_until(lambda: pid_gone(pid), 5, f"pid {pid} to be gone")

    def test_run_passes_sigterm_on(self):
        marker = os.path.join(self.tmp.name, "started")
        proc = subprocess.Popen([sys.executable, BED_PY, "run", "--", sys.executable, "-c",
                                 f"import time, json, os; s = json.load(open(os.environ['BED_STATE']));"
                                 f"open({marker!r}, 'w').write(json.dumps([s['pid'], s['moto_pid']]));"
                                 f"time.sleep(60)"])
        self.pids.append(proc.pid)
        self.addCleanup(proc.wait, 10)
        wait_until(lambda: os.path.exists(marker) and os.path.getsize(marker) > 0, SERVE_WAIT, "the command to start")
        with open(marker) as f:
            pids = json.load(f)
        self.pids += pids
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(10), 128 + signal.SIGTERM)
        for pid in pids:
            wait_until(lambda: pid_gone(pid), 5, f"pid {pid} to be gone")

    def test_run_without_command(self):
        result = subprocess.run([sys.executable, BED_PY, "run"], capture_output=True, text=True, timeout=30)
        self.assertEqual(result.returncode, 2)


if __name__ == "__main__":
    unittest.main()
