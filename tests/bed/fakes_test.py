"""The metadata, echo and controller fakes, judged by raw HTTP(S), by botocore's own IMDS client
and by curl."""

import datetime
import http.client
import ipaddress
import json
import shutil
import ssl
import subprocess
import tempfile
import time
import types
import unittest
import urllib.parse
from unittest import mock

import botocore.utils

import certs
import fakes
import httpd


def _parse_iso(text):
    return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=datetime.timezone.utc)


class MetadataTest(unittest.TestCase):
    def setUp(self):
        self.imds = fakes.MetadataService().start()
        self.addCleanup(self.imds.stop)

    def request(self, method, path, headers=None):
        parts = urllib.parse.urlsplit(self.imds.url)
        c = http.client.HTTPConnection(parts.hostname, parts.port, timeout=5)
        try:
            c.request(method, path, headers=headers or {})
            resp = c.getresponse()
            return resp.status, resp.read().decode(), resp.headers
        finally:
            c.close()

    def token(self, ttl="21600"):
        status, token, headers = self.request("PUT", "/latest/api/token",
                                              {"X-aws-ec2-metadata-token-ttl-seconds": ttl})
        self.assertEqual(status, 200)
        self.assertEqual(headers["X-aws-ec2-metadata-token-ttl-seconds"], ttl)
        self.assertGreater(len(token), 20)
        return token

    def control(self, method, path, obj=None):
        return httpd.control_request(self.imds.url, method, path, obj)

    def test_v2_flow_gives_identity_document(self):
        token = self.token()
        status, body, _ = self.request("GET", "/latest/dynamic/instance-identity/document",
                                       {"X-aws-ec2-metadata-token": token})
        self.assertEqual(status, 200)
        doc = json.loads(body)
        self.assertEqual(doc["accountId"], "123456789012")
        self.assertEqual(doc["region"], "us-east-1")
        self.assertTrue(doc["instanceId"].startswith("i-"))
        self.assertEqual(doc["availabilityZone"], "us-east-1a")
        # In mode v2 a GET without a token works too, one with a bad token does not.
        self.assertEqual(self.request("GET", "/latest/meta-data/instance-id")[:2], (200, doc["instanceId"]))
        self.assertEqual(self.request("GET", "/latest/meta-data/instance-id",
                                      {"X-aws-ec2-metadata-token": "forged"})[0], 401)

    def test_token_ttl_is_checked_and_enforced(self):
        self.assertEqual(self.request("PUT", "/latest/api/token")[0], 400)
        self.assertEqual(self.request("PUT", "/latest/api/token",
                                      {"X-aws-ec2-metadata-token-ttl-seconds": "21601"})[0], 400)
        # The fake's clock stands still but for the steps the test makes.
        now = [time.monotonic()]
        with mock.patch.object(fakes, "time", types.SimpleNamespace(monotonic=lambda: now[0], time=time.time)):
            token = self.token("2")
            path = "/latest/meta-data/placement/region"
            self.assertEqual(self.request("GET", path, {"X-aws-ec2-metadata-token": token})[:2], (200, "us-east-1"))
            now[0] += 1.9
            self.assertEqual(self.request("GET", path, {"X-aws-ec2-metadata-token": token})[0], 200)
            now[0] += 0.2
            self.assertEqual(self.request("GET", path, {"X-aws-ec2-metadata-token": token})[0], 401)

    def test_v2_required_refuses_get_without_token(self):
        self.control("POST", "/__bed/mode", {"mode": "v2-required"})
        doc = "/latest/dynamic/instance-identity/document"
        self.assertEqual(self.request("GET", doc)[0], 401)
        self.assertEqual(self.request("GET", doc, {"X-aws-ec2-metadata-token": self.token()})[0], 200)

    def test_v1_only_refuses_tokens(self):
        self.imds.set_mode("v1-only")
        self.assertEqual(self.request("PUT", "/latest/api/token",
                                      {"X-aws-ec2-metadata-token-ttl-seconds": "60"})[0], 403)
        status, body, _ = self.request("GET", "/latest/dynamic/instance-identity/document")
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body)["accountId"], "123456789012")
        self.control("POST", "/__bed/mode", {"mode": "v1-only", "status": 405})
        self.assertEqual(self.request("PUT", "/latest/api/token",
                                      {"X-aws-ec2-metadata-token-ttl-seconds": "60"})[0], 405)

    def test_down(self):
        token = self.token()
        doc = "/latest/dynamic/instance-identity/document"
        self.control("POST", "/__bed/mode", {"mode": "down"})
        self.assertEqual(self.request("GET", doc, {"X-aws-ec2-metadata-token": token})[0], 404)
        self.control("POST", "/__bed/mode", {"mode": "down", "status": 500})
        self.assertEqual(self.request("GET", doc, {"X-aws-ec2-metadata-token": token})[0], 500)
        self.control("POST", "/__bed/reset")
        self.assertEqual(self.request("GET", doc, {"X-aws-ec2-metadata-token": token})[0], 401)  # tokens forgotten
        self.assertEqual(self.request("GET", doc)[0], 200)

    def test_role_credentials(self):
        token = {"X-aws-ec2-metadata-token": self.token()}
        status, role, _ = self.request("GET", "/latest/meta-data/iam/security-credentials/", token)
        self.assertEqual((status, role), (200, "bed-instance-role"))
        before = datetime.datetime.now(datetime.timezone.utc)
        status, body, _ = self.request("GET", f"/latest/meta-data/iam/security-credentials/{role}", token)
        self.assertEqual(status, 200)
        first = json.loads(body)
        self.assertEqual(first["Code"], "Success")
        self.assertTrue(first["AccessKeyId"].startswith("ASIA"))
        self.assertEqual(len(first["SecretAccessKey"]), 40)
        self.assertTrue(first["Token"])
        left = (_parse_iso(first["Expiration"]) - before).total_seconds()
        self.assertTrue(3590 <= left <= 3610, left)
        self.assertEqual(self.request("GET", "/latest/meta-data/iam/security-credentials/other", token)[0], 404)

        self.control("POST", "/__bed/config", {"expires_in": 120, "identity": {"region": "eu-west-1"}})
        second = json.loads(self.request("GET", f"/latest/meta-data/iam/security-credentials/{role}", token)[1])
        self.assertNotEqual(second["AccessKeyId"], first["AccessKeyId"])
        left = (_parse_iso(second["Expiration"]) - before).total_seconds()
        self.assertTrue(110 <= left <= 130, left)
        doc = json.loads(self.request("GET", "/latest/dynamic/instance-identity/document", token)[1])
        self.assertEqual(doc["region"], "eu-west-1")
        stats = self.control("GET", "/__bed/stats")
        self.assertEqual(stats["credentials_issued"], 2)
        self.assertEqual(stats["tokens_issued"], 1)
        self.assertEqual(stats["requests"]["GET /latest/meta-data/iam/security-credentials/bed-instance-role"], 2)

    def test_no_role(self):
        self.imds.configure(role=None)
        self.assertEqual(self.request("GET", "/latest/meta-data/iam/security-credentials/")[0], 404)

    def test_botocore_fetches_credentials_and_region(self):
        where = {"base_url": self.imds.url + "/", "env": {}, "timeout": 2}
        for mode in ("v2-required", "v1-only"):
            self.imds.reset()
            self.imds.set_mode(mode)
            creds = botocore.utils.InstanceMetadataFetcher(**where).retrieve_iam_role_credentials()
            self.assertEqual(creds["role_name"], "bed-instance-role", mode)
            self.assertTrue(creds["access_key"].startswith("ASIABED"), mode)
            self.assertTrue(creds["token"], mode)
            region = botocore.utils.InstanceMetadataRegionFetcher(**where).retrieve_region()
            self.assertEqual(region, "us-east-1", mode)
            tokens = self.imds.stats()["tokens_issued"]
            self.assertEqual(tokens > 0, mode == "v2-required", mode)


class TlsFakeTest(unittest.TestCase):
    """A certificate authority of the class's own, in a folder whose name starts with PREFIX, and
    the HTTPS fakes it signs for."""

    PREFIX = None

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory(prefix=cls.PREFIX)
        cls.authority = certs.Authority(cls.dir.name)

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def start(self, service):
        """A `service` of the class's authority, started for this test and stopped after it."""
        fake = service(self.authority).start()
        self.addCleanup(fake.stop)
        return fake


class EchoTest(TlsFakeTest):
    PREFIX = "bed-echo-test-"

    def setUp(self):
        self.echo = self.start(fakes.EchoService)

    def get(self, url=None, cafile=None):
        parts = urllib.parse.urlsplit(url or self.echo.url)
        ctx = ssl.create_default_context(cafile=cafile or self.authority.ca_cert)
        c = http.client.HTTPSConnection(parts.hostname, parts.port, timeout=5, context=ctx)
        try:
            c.request("GET", parts.path + ("?" + parts.query if parts.query else ""))
            resp = c.getresponse()
            return resp.status, resp.read().decode()
        finally:
            c.close()

    def test_answers_ip_over_verified_tls(self):
        status, body = self.get()
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body), {"ip": "203.0.113.7"})
        self.assertEqual(self.get(self.echo.base_url + "/"), (200, "203.0.113.7"))
        self.assertEqual(self.get(self.echo.url.replace("127.0.0.1", "localhost"))[0], 200)
        self.assertEqual(self.echo.stats()["requests"], {"GET /": 3})

    def test_certificate_is_not_trusted_without_the_ca(self):
        other = tempfile.TemporaryDirectory(prefix="bed-other-ca-")
        self.addCleanup(other.cleanup)
        stranger = certs.Authority(other.name)
        with self.assertRaises(ssl.SSLCertVerificationError):
            self.get(cafile=stranger.ca_cert)

    @unittest.skipUnless(shutil.which("curl"), "curl is not installed")
    def test_curl_verifies_against_the_ca(self):
        out = subprocess.run(["curl", "-sS", "--noproxy", "*", "--cacert", self.authority.ca_cert, self.echo.url],
                             capture_output=True, text=True, timeout=10)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(json.loads(out.stdout), {"ip": "203.0.113.7"})
        out = subprocess.run(["curl", "-sS", "--noproxy", "*", "--cacert", "/dev/null", self.echo.url],
                             capture_output=True, text=True, timeout=10)
        self.assertNotEqual(out.returncode, 0)

    def test_modes(self):
        control = lambda obj: httpd.control_request(self.echo.base_url, "POST", "/__bed/mode", obj,
                                                    cafile=self.authority.ca_cert)
        control({"mode": "garbage"})
        status, body = self.get()
        self.assertEqual(status, 200)
        with self.assertRaises(ValueError):
            json.loads(body)
        control({"mode": "bad-ip"})
        status, body = self.get()
        self.assertEqual(status, 200)
        with self.assertRaises(ValueError):
            ipaddress.ip_address(json.loads(body)["ip"])
        control({"mode": "500"})
        self.assertEqual(self.get()[0], 500)
        control({"mode": "ok", "ip": "198.51.100.23"})
        self.assertEqual(self.get(), (200, json.dumps({"ip": "198.51.100.23"}, indent=1) + "\n"))
        with self.assertRaises(RuntimeError):
            control({"mode": "sideways"})


class ControllerTest(TlsFakeTest):
    PREFIX = "bed-controller-test-"

    def setUp(self):
        self.controller = self.start(fakes.ControllerService)
        self.controller.configure(
            gateways=[{"gw_name": "gw-a", "private_ip": "10.9.1.10"}, {"gw_name": "gw-b", "private_ip": "10.9.2.10"},
                      {"gw_name": "gw-a", "private_ip": "10.9.3.10"}],
            replies={"gw-refused": {"refuse": "not yours"}, "gw-broken": {"status": 502, "body": "<html>"}})

    def exchange(self, method, path, form=None, cafile=None):
        parts = urllib.parse.urlsplit(self.controller.url)
        ctx = ssl.create_default_context(cafile=cafile or self.authority.ca_cert)
        c = http.client.HTTPSConnection(parts.hostname, parts.port, timeout=5, context=ctx)
        try:
            body = urllib.parse.urlencode(form) if form is not None else None
            headers = {"Content-Type": "application/x-www-form-urlencoded"} if body is not None else {}
            c.request(method, path, body=body, headers=headers)
            resp = c.getresponse()
            return resp.status, resp.read().decode()
        finally:
            c.close()

    def login(self, username=fakes.CONTROLLER_USER, password=fakes.CONTROLLER_PASSWORD, path="/v1/api"):
        form = {"action": "login"}
        if username is not None:
            form["username"] = username
        if password is not None:
            form["password"] = password
        status, body = self.exchange("POST", path, form)
        self.assertEqual(status, 200)
        return json.loads(body)

    def summary(self, cid, name=None, path="/v1/api"):
        query = {"action": "list_vpcs_summary", "CID": cid, "account_name": "", "kly_gw_only": "no"}
        if name is not None:
            query["gateway_name"] = name
        return self.exchange("GET", path + "?" + urllib.parse.urlencode(query))

    def test_login_grants_a_new_session_only_for_the_right_password(self):
        first, second = self.login(), self.login(path="/v2/api")
        self.assertIs(first["return"], True)
        self.assertGreater(len(first["CID"]), 16)
        self.assertNotEqual(first["CID"], second["CID"])
        refusals = [("admin", "wrong"), ("admin", ""), ("nobody", fakes.CONTROLLER_PASSWORD), (None, None),
                    ("admin", None), (None, fakes.CONTROLLER_PASSWORD)]
        for user, password in refusals:
            with self.subTest(user=user, password=password):
                self.assertEqual(self.login(user, password), {"return": False, "reason": fakes.LOGIN_REFUSED})
        self.assertEqual(self.controller.stats()["logins"], 2)
        self.assertEqual(self.controller.stats()["requests"]["POST /v1/api login"], 1 + len(refusals))

    def test_summary_answers_the_named_gateways_to_a_session(self):
        cid = self.login()["CID"]
        table = [
            ("gw-a", 200, {"return": True, "results": [{"gw_name": "gw-a", "private_ip": "10.9.1.10"},
                                                       {"gw_name": "gw-a", "private_ip": "10.9.3.10"}]}),
            ("gw-b", 200, {"return": True, "results": [{"gw_name": "gw-b", "private_ip": "10.9.2.10"}]}),
            ("GW-B", 200, {"return": True, "results": []}),
            (None, 200, {"return": True, "results": [{"gw_name": "gw-a", "private_ip": "10.9.1.10"},
                                                     {"gw_name": "gw-b", "private_ip": "10.9.2.10"},
                                                     {"gw_name": "gw-a", "private_ip": "10.9.3.10"}]}),
            ("gw-refused", 200, {"return": False, "reason": "not yours"}),
        ]
        for name, status, reply in table:
            with self.subTest(name=name):
                got_status, body = self.summary(cid, name)
                self.assertEqual((got_status, json.loads(body)), (status, reply))
        status, body = self.summary(cid, "gw-broken", path="/v2/api")
        self.assertEqual((status, body), (502, "<html>"))
        self.assertEqual(json.loads(self.summary("forged", "gw-a")[1]), {"return": False, "reason": fakes.CID_REFUSED})
        self.controller.reset()
        self.assertEqual(json.loads(self.summary(cid, "gw-a")[1]), {"return": False, "reason": fakes.CID_REFUSED})

    def test_modes(self):
        self.controller.set_mode("no-cid")
        reply = self.login()
        self.assertIs(reply["return"], True)
        self.assertNotIn("CID", reply)
        self.controller.set_mode("garbage")
        for status, body in (self.exchange("POST", "/v1/api", {"action": "login"}), self.summary("x", "gw-a")):
            self.assertEqual(status, 200)
            with self.assertRaises(ValueError):
                json.loads(body)
        with self.assertRaises(RuntimeError):
            httpd.control_request(self.controller.url, "POST", "/__bed/mode", {"mode": "sideways"},
                                  cafile=self.authority.ca_cert)

    def test_unknown_paths_and_actions(self):
        self.assertEqual(self.exchange("GET", "/v3/api?action=list_vpcs_summary")[0], 404)
        self.assertEqual(json.loads(self.exchange("GET", "/v1/api?action=delete_everything")[1])["return"], False)
        self.assertEqual(json.loads(self.exchange("POST", "/v1/api", {"action": "logout"})[1])["return"], False)

    def test_bad_settings_are_refused(self):
        for settings in ({"gateways": [{"name": "x"}]}, {"replies": {"x": {"say": "y"}}}, {"colour": "red"}):
            with self.subTest(settings=settings):
                with self.assertRaises(ValueError):
                    self.controller.configure(**settings)

    def test_certificate_is_not_trusted_without_the_ca(self):
        other = tempfile.TemporaryDirectory(prefix="bed-other-ca-")
        self.addCleanup(other.cleanup)
        with self.assertRaises(ssl.SSLCertVerificationError):
            self.exchange("GET", "/v1/api", cafile=certs.Authority(other.name).ca_cert)


if __name__ == "__main__":
    unittest.main()
