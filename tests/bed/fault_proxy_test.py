"""The fault proxy against a stub upstream that echoes what it receives, and botocore as the
judge of the error wire formats."""

import base64
import http.client
import json
import socket
import threading
import time
import unittest

import botocore.config
import botocore.exceptions
import botocore.session

import fault_proxy
import httpd


# One session for all clients, so that each service model is loaded once.
_SESSION = botocore.session.get_session()


class _EchoUpstream(httpd.Handler):
    """Answers every request with a JSON description of it, and a header of its own."""

    def do_any(self):
        body = self.read_body()
        self.server.seen.append(self.path)
        reply = {
            "method": self.command,
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": base64.b64encode(body).decode(),
        }
        status = 404 if self.path.startswith("/missing") else 200
        self.send_json(status, reply, headers=[("x-upstream", "stub"), ("x-upstream", "twice")])

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_any


class ProxyTestBase(unittest.TestCase):
    def setUp(self):
        self.upstream = httpd.Server(_EchoUpstream)
        self.upstream.seen = []
        self.upstream.start()
        self.proxy = fault_proxy.FaultProxy(self.upstream.url()).start()
        self.addCleanup(self.upstream.stop)
        self.addCleanup(self.proxy.stop)

    def conn(self, timeout=5):
        c = http.client.HTTPConnection("127.0.0.1", self.proxy.port, timeout=timeout)
        self.addCleanup(c.close)
        return c

    def control(self, method, path, obj=None):
        return httpd.control_request(self.proxy.url, method, path, obj)

    def botocore_client(self, service, attempts=1, **config):
        return _SESSION.create_client(
            service, region_name="us-east-1", endpoint_url=self.proxy.url,
            aws_access_key_id="testing", aws_secret_access_key="testing",
            config=botocore.config.Config(
                retries={"total_max_attempts": attempts, "mode": "standard"}, **config),
        )


class ForwardingTest(ProxyTestBase):
    def test_request_and_reply_pass_unchanged(self):
        body = bytes(range(256)) * 3
        c = self.conn()
        c.putrequest("POST", "/some/path?x=1&y=%2F", skip_host=True, skip_accept_encoding=True)
        c.putheader("Host", "bucket.s3.example:1234")
        c.putheader("X-Amz-Meta-Color", "blue")
        c.putheader("X-Amz-Meta-Color", "green")
        c.putheader("Content-Length", str(len(body)))
        c.endheaders(body)
        resp = c.getresponse()
        echoed = json.loads(resp.read())
        self.assertEqual(resp.status, 200)
        self.assertEqual(resp.headers.get_all("x-upstream"), ["stub", "twice"])
        self.assertEqual(echoed["method"], "POST")
        self.assertEqual(echoed["path"], "/some/path?x=1&y=%2F")
        self.assertEqual(base64.b64decode(echoed["body"]), body)
        headers = echoed["headers"]
        self.assertIn(["Host", "bucket.s3.example:1234"], headers)
        self.assertEqual([v for k, v in headers if k == "X-Amz-Meta-Color"], ["blue", "green"])
        self.assertIn(["Content-Length", str(len(body))], headers)

    def test_error_status_of_upstream_passes_through(self):
        c = self.conn()
        c.request("GET", "/missing/key")
        resp = c.getresponse()
        resp.read()
        self.assertEqual(resp.status, 404)

    def test_chunked_body_is_forwarded_whole(self):
        c = self.conn()
        c.request("PUT", "/bucket/key", body=iter([b"hello ", b"chunked ", b"world"]),
                  encode_chunked=True, headers={"Transfer-Encoding": "chunked"})
        echoed = json.loads(c.getresponse().read())
        self.assertEqual(base64.b64decode(echoed["body"]), b"hello chunked world")
        names = [k.lower() for k, _ in echoed["headers"]]
        self.assertNotIn("transfer-encoding", names)
        self.assertIn(["Content-Length", "19"], echoed["headers"])

    def test_keep_alive_and_counts(self):
        c = self.conn()
        for _ in range(3):
            c.request("GET", "/a")
            c.getresponse().read()
        c2 = self.conn()
        c2.request("POST", "/", body="Action=DescribeVpcs&Version=2016-11-15",
                   headers={"Content-Type": "application/x-www-form-urlencoded; charset=utf-8"})
        c2.getresponse().read()
        c2.request("POST", "/", body="{}", headers={"X-Amz-Target": "AmazonSSM.GetParameter",
                                                    "Content-Type": "application/x-amz-json-1.1"})
        c2.getresponse().read()
        c2.request("GET", "/?Action=GetCallerIdentity&Version=2011-06-15")
        c2.getresponse().read()
        stats = self.control("GET", "/__bed/stats")
        self.assertEqual(stats["requests"], {"GET": 3, "DescribeVpcs": 1, "AmazonSSM.GetParameter": 1,
                                             "GetCallerIdentity": 1})
        self.assertEqual(stats["connections"], 2)
        self.assertGreaterEqual(stats["accepted"], 3)  # the two above and the control request

        self.control("POST", "/__bed/reset")
        c.request("DELETE", "/a")  # a connection already open counts again after a reset
        c.getresponse().read()
        stats = self.control("GET", "/__bed/stats")
        self.assertEqual(stats["requests"], {"DELETE": 1})
        self.assertEqual(stats["connections"], 1)

    def test_classify(self):
        ec2 = fault_proxy.classify("POST", "/", {
            "Authorization": "AWS4-HMAC-SHA256 Credential=testing/20240101/us-east-1/ec2/aws4_request, "
                             "SignedHeaders=host, Signature=00",
            "Content-Type": "application/x-www-form-urlencoded; charset=utf-8"},
            b"Action=RunInstances&Version=2016-11-15&MinCount=1")
        self.assertEqual((ec2.key, ec2.protocol, ec2.service), ("RunInstances", "ec2", "ec2"))
        iam = fault_proxy.classify("POST", "/", {"Content-Type": "application/x-www-form-urlencoded"},
                                   b"Action=ListRoles&Version=2010-05-08")
        self.assertEqual((iam.key, iam.protocol), ("ListRoles", "query"))
        s3 = fault_proxy.classify("DELETE", "/bucket/key?versionId=1", {}, b"")
        self.assertEqual((s3.key, s3.protocol), ("DELETE", "rest-xml"))


class FaultTest(ProxyTestBase):
    def expect_client_error(self, call, code, status):
        with self.assertRaises(botocore.exceptions.ClientError) as caught:
            call()
        err = caught.exception.response
        self.assertEqual(err["Error"]["Code"], code)
        self.assertEqual(err["ResponseMetadata"]["HTTPStatusCode"], status)
        return err

    def test_throttle_in_each_protocol(self):
        for op in ("DescribeVpcs", "ListRoles", "GetCallerIdentity", "GetParameter", "PUT"):
            self.control("POST", "/__bed/faults", {"op": op, "kind": "throttle"})
        ec2 = self.botocore_client("ec2")
        self.expect_client_error(ec2.describe_vpcs, "RequestLimitExceeded", 503)
        self.expect_client_error(self.botocore_client("iam").list_roles, "Throttling", 400)
        self.expect_client_error(self.botocore_client("sts").get_caller_identity, "Throttling", 400)
        ssm = self.botocore_client("ssm")
        self.expect_client_error(lambda: ssm.get_parameter(Name="/x"), "ThrottlingException", 400)
        s3 = self.botocore_client("s3", s3={"addressing_style": "path"})
        self.expect_client_error(lambda: s3.put_object(Bucket="b", Key="k", Body=b"x"), "SlowDown", 503)
        self.assertEqual(self.upstream.seen, [])  # none of them reached the upstream
        stats = self.control("GET", "/__bed/stats")
        self.assertEqual(stats["injected"], {"DescribeVpcs": 1, "ListRoles": 1, "GetCallerIdentity": 1,
                                             "AmazonSSM.GetParameter": 1, "PUT": 1})

    def test_standard_retries_see_throttling_as_retryable(self):
        self.control("POST", "/__bed/faults", {"op": "DescribeVpcs", "kind": "throttle"})
        ec2 = self.botocore_client("ec2", attempts=2)
        err = self.expect_client_error(ec2.describe_vpcs, "RequestLimitExceeded", 503)
        self.assertEqual(err["ResponseMetadata"]["RetryAttempts"], 1)
        self.assertEqual(self.control("GET", "/__bed/stats")["requests"], {"DescribeVpcs": 2})

    def test_server_errors(self):
        self.control("POST", "/__bed/faults", [
            {"op": "DescribeSubnets", "kind": "status"},
            {"op": "GetParameter", "kind": "status", "status": 503},
            {"op": "GET", "kind": "status", "status": 502, "body": "<html>Bad Gateway</html>"},
        ])
        self.expect_client_error(self.botocore_client("ec2").describe_subnets, "InternalError", 500)
        ssm = self.botocore_client("ssm")
        self.expect_client_error(lambda: ssm.get_parameter(Name="/x"), "ServiceUnavailable", 503)
        c = self.conn()
        c.request("GET", "/bucket/key")
        resp = c.getresponse()
        self.assertEqual((resp.status, resp.read()), (502, b"<html>Bad Gateway</html>"))

    def test_error_for_first_n_calls_then_pass_through(self):
        self.control("POST", "/__bed/faults", {"op": "RunInstances", "kind": "error",
                                                "code": "InvalidParameterValue", "count": 2,
                                                "message": "Value (bed-profile) for parameter "
                                                           "iamInstanceProfile.name is invalid."})
        ec2 = self.botocore_client("ec2")
        for _ in range(2):
            err = self.expect_client_error(
                lambda: ec2.run_instances(ImageId="ami-1", MinCount=1, MaxCount=1), "InvalidParameterValue", 400)
            self.assertIn("iamInstanceProfile.name is invalid", err["Error"]["Message"])
        self.assertEqual(self.upstream.seen, [])
        c = self.conn()
        c.request("POST", "/", body="Action=RunInstances&Version=2016-11-15",
                  headers={"Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual(c.getresponse().status, 200)
        self.assertEqual(self.upstream.seen, ["/"])
        faults = self.control("GET", "/__bed/faults")["faults"]
        self.assertEqual([(f["op"], f["hits"]) for f in faults], [("RunInstances", 2)])

    def test_faults_apply_in_order_and_wildcard(self):
        self.control("POST", "/__bed/faults", [
            {"op": "GET", "kind": "error", "code": "First", "status": 409, "count": 1},
            {"op": "*", "kind": "error", "code": "Any", "status": 418, "count": 2},
        ])
        statuses = []
        c = self.conn()
        for method in ("GET", "GET", "PUT", "GET"):
            c.request(method, "/b/k", body=b"" if method == "GET" else b"v")
            resp = c.getresponse()
            resp.read()
            statuses.append(resp.status)
        self.assertEqual(statuses, [409, 418, 418, 200])

    def test_every_nth_call_and_the_rest_go_on(self):
        self.control("POST", "/__bed/faults", [
            {"op": "*", "kind": "error", "code": "Third", "status": 409, "every": 3},
            {"op": "*", "kind": "error", "code": "Second", "status": 418, "every": 2},
        ])
        statuses = []
        c = self.conn()
        for i in range(9):
            c.request("PUT", f"/b/k{i}", body=b"v")
            resp = c.getresponse()
            resp.read()
            statuses.append(resp.status)
        # Calls 3, 6, 9 meet the first fault; of the six others, every second meets the second.
        self.assertEqual(statuses, [200, 418, 409, 200, 418, 409, 200, 418, 409])
        faults = self.control("GET", "/__bed/faults")["faults"]
        self.assertEqual([(f["hits"], f["seen"]) for f in faults], [(3, 9), (3, 6)])

    def test_once_per_request_lets_the_retry_through(self):
        self.control("POST", "/__bed/faults", {"op": "*", "kind": "throttle", "once_per_request": True})
        c = self.conn()

        def put(path, body):
            c.request("PUT", path, body=body)
            resp = c.getresponse()
            resp.read()
            return resp.status

        # The same request again passes; another body or another target is a new request.
        self.assertEqual([put("/b/k", b"v"), put("/b/k", b"v"), put("/b/k", b"w"), put("/b/j", b"v"),
                          put("/b/k", b"w")], [503, 200, 503, 503, 200])
        self.assertEqual(self.upstream.seen, ["/b/k", "/b/k"])

    def test_a_share_of_calls_each_passes_by_its_third_attempt(self):
        # Two faults, each answering one request at most once: a client that makes three
        # attempts (the SDKs' standard mode) gets every call through.
        self.control("POST", "/__bed/faults", [
            {"op": "*", "kind": "throttle", "every": 2, "once_per_request": True},
            {"op": "*", "kind": "status", "status": 503, "every": 2, "once_per_request": True},
        ])
        c = self.conn()
        attempts = []
        for i in range(12):
            for attempt in range(1, 4):
                c.request("PUT", f"/b/k{i}", body=b"v")
                resp = c.getresponse()
                resp.read()
                if resp.status == 200:
                    break
            attempts.append(attempt if resp.status == 200 else None)
        self.assertNotIn(None, attempts)
        self.assertGreater(max(attempts), 1)
        self.assertEqual(len(self.upstream.seen), 12)

    def test_latency(self):
        self.control("POST", "/__bed/faults", {"op": "GET", "kind": "latency", "seconds": 0.5, "count": 1})
        c = self.conn()
        start = time.monotonic()
        c.request("GET", "/slow")
        resp = c.getresponse()
        resp.read()
        slow = time.monotonic() - start
        start = time.monotonic()
        c.request("GET", "/fast")
        c.getresponse().read()
        fast = time.monotonic() - start
        self.assertEqual(resp.status, 200)
        self.assertGreaterEqual(slow, 0.5)
        self.assertGreater(slow - fast, 0.3)  # only the first call was held back
        self.assertEqual(self.upstream.seen, ["/slow", "/fast"])

    def test_drop_closes_without_reply(self):
        self.control("POST", "/__bed/faults", [{"op": "GET", "kind": "drop", "count": 1},
                                               {"op": "GET", "kind": "drop", "count": 1, "reset": True}])
        c = self.conn()
        c.request("GET", "/x")
        with self.assertRaises(http.client.RemoteDisconnected):
            c.getresponse()
        c = self.conn()
        c.request("GET", "/x")
        with self.assertRaises(ConnectionResetError):
            c.getresponse()
        ec2 = self.botocore_client("ec2")
        self.control("POST", "/__bed/faults", {"op": "DescribeVpcs", "kind": "drop"})
        with self.assertRaises(botocore.exceptions.ConnectionClosedError):
            ec2.describe_vpcs()
        self.assertEqual(self.upstream.seen, [])
        self.assertEqual(self.control("GET", "/__bed/stats")["connections"], 3)

    def test_hang_until_client_gives_up(self):
        self.control("POST", "/__bed/faults", {"op": "GET", "kind": "hang", "count": 1})
        c = self.conn(timeout=0.5)
        start = time.monotonic()
        c.request("GET", "/x")
        with self.assertRaises(TimeoutError):
            c.getresponse()
        self.assertGreaterEqual(time.monotonic() - start, 0.5)
        c.close()
        # Other connections are served meanwhile, and the hung one is let go.
        c2 = self.conn()
        c2.request("GET", "/y")
        self.assertEqual(c2.getresponse().status, 200)
        self.assertEqual(self.upstream.seen, ["/y"])

    def test_hang_for_given_seconds_then_close(self):
        self.control("POST", "/__bed/faults", {"op": "GET", "kind": "hang", "seconds": 0.3})
        c = self.conn(timeout=5)
        start = time.monotonic()
        c.request("GET", "/x")
        with self.assertRaises(http.client.RemoteDisconnected):
            c.getresponse()
        self.assertGreaterEqual(time.monotonic() - start, 0.3)

    def test_stop_releases_a_hanging_client(self):
        self.control("POST", "/__bed/faults", {"op": "GET", "kind": "hang"})
        c = self.conn(timeout=10)
        c.request("GET", "/x")
        outcome = []

        def wait():
            try:
                c.getresponse()
                outcome.append("answered")
            except (ConnectionError, http.client.HTTPException, TimeoutError) as err:
                outcome.append(type(err).__name__)

        waiter = threading.Thread(target=wait)
        waiter.start()
        deadline = time.monotonic() + 5
        while not self.proxy.stats()["injected"] and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertEqual(self.proxy.stats()["injected"], {"GET": 1}, "the proxy holds the request")
        start = time.monotonic()
        self.proxy.stop()
        waiter.join(5)
        self.assertLess(time.monotonic() - start, 3)
        self.assertEqual(len(outcome), 1)
        self.assertNotIn(outcome[0], ("answered", "TimeoutError"))
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", self.proxy.port), timeout=1)


class ControlTest(ProxyTestBase):
    def test_rejects_bad_faults(self):
        for bad in ({"op": "X", "kind": "explode"}, {"op": "X", "kind": "error"},
                    {"op": "X", "kind": "latency"}, {"op": "X", "kind": "status", "status": 404},
                    {"op": "X", "kind": "throttle", "count": -1}, {"kind": "throttle"},
                    {"op": "X", "kind": "throttle", "every": 0}, {"op": "X", "kind": "throttle", "once_per_request": 1},
                    {"op": "X", "kind": "throttle", "colour": "red"}):
            with self.assertRaises(RuntimeError, msg=bad) as caught:
                self.control("POST", "/__bed/faults", bad)
            self.assertIn(": 400 ", str(caught.exception))
        self.assertEqual(self.control("GET", "/__bed/faults"), {"faults": []})
        with self.assertRaises(RuntimeError) as caught:
            self.control("GET", "/__bed/nothing")
        self.assertIn(": 404 ", str(caught.exception))

    def test_clear_and_reset(self):
        self.control("POST", "/__bed/faults", {"op": "GET", "kind": "status"})
        c = self.conn()
        c.request("GET", "/x")
        c.getresponse().read()
        self.control("DELETE", "/__bed/faults")
        c.request("GET", "/x")
        self.assertEqual(c.getresponse().status, 200)
        self.assertEqual(self.control("GET", "/__bed/stats")["requests"], {"GET": 2})
        after = self.control("POST", "/__bed/reset")
        self.assertEqual((after["requests"], after["injected"], after["connections"]), ({}, {}, 0))

    def test_calls_keep_each_request_injected_or_not(self):
        self.control("POST", "/__bed/faults", {"op": "RunInstances", "kind": "error",
                                               "code": "InvalidParameterValue", "count": 1})
        c = self.conn()
        form = {"Content-Type": "application/x-www-form-urlencoded"}
        for body in (b"Action=RunInstances&Version=2016-11-15&ImageId=ami-1",
                     b"Action=DescribeVpcs&Version=2016-11-15",
                     b"Action=RunInstances&Version=2016-11-15&ImageId=ami-2&KeyName=k%20ey"):
            c.request("POST", "/", body=body, headers=form)
            c.getresponse().read()
        c.request("PUT", "/bucket/key", body=b"data")
        c.getresponse().read()

        runs = self.control("GET", "/__bed/calls?op=RunInstances")["calls"]
        self.assertEqual([(r["method"], r["path"], r["body"]) for r in runs], [
            ("POST", "/", "Action=RunInstances&Version=2016-11-15&ImageId=ami-1"),
            ("POST", "/", "Action=RunInstances&Version=2016-11-15&ImageId=ami-2&KeyName=k%20ey"),
        ])
        every = self.control("GET", "/__bed/calls")["calls"]
        self.assertEqual([r["op"] for r in every], ["RunInstances", "DescribeVpcs", "RunInstances", "PUT"])
        self.assertEqual(self.control("GET", "/__bed/calls?op=GetParameter"), {"calls": []})
        self.control("POST", "/__bed/reset")
        self.assertEqual(self.control("GET", "/__bed/calls"), {"calls": []})

    def test_calls_name_the_access_key_that_signed_them(self):
        c = self.conn()
        signed = {"Content-Type": "application/x-www-form-urlencoded",
                  "Authorization": "AWS4-HMAC-SHA256 Credential=ASIAROLE/20240101/us-east-1/ec2/aws4_request, "
                                   "SignedHeaders=host, Signature=0"}
        c.request("POST", "/", body=b"Action=DescribeVpcs&Version=2016-11-15", headers=signed)
        c.getresponse().read()
        c.request("PUT", "/bucket/key", body=b"data", headers={
            "Authorization": "AWS4-HMAC-SHA256 Credential=testing/20240101/us-east-1/s3/aws4_request, "
                             "SignedHeaders=host, Signature=0"})
        c.getresponse().read()
        c.request("GET", "/bucket/key")
        c.getresponse().read()
        every = self.control("GET", "/__bed/calls")["calls"]
        self.assertEqual([(r["op"], r["access_key"]) for r in every],
                         [("DescribeVpcs", "ASIAROLE"), ("PUT", "testing"), ("GET", None)])

    def test_calls_keep_only_the_latest(self):
        proxy = fault_proxy.FaultProxy(self.upstream.url(), max_calls=4).start()
        self.addCleanup(proxy.stop)
        c = http.client.HTTPConnection("127.0.0.1", proxy.port, timeout=5)
        self.addCleanup(c.close)
        for n in range(7):
            c.request("GET", f"/k{n}")
            c.getresponse().read()
        self.assertEqual([r["path"] for r in proxy.calls()], ["/k3", "/k4", "/k5", "/k6"])


if __name__ == "__main__":
    unittest.main()
