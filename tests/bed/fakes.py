"""Small stand-ins for the services moto does not play, each an HTTP(S) server on 127.0.0.1.

MetadataService is the EC2 instance metadata service: the IMDSv2 token flow, the instance
identity document, instance-role credentials and a few meta-data leaves.
  modes: "v2"           tokens issued; a GET works with a valid token or with none
         "v2-required"  a GET without a token answers 401
         "v1-only"      the token PUT is refused (403, or `status`); GETs work without a token
         "down"         every meta-data GET answers 404 (or `status`); tokens still issued
  A GET with an unknown or expired token answers 401 in every mode.

EchoService answers the caller's public IP over HTTPS, like the public-IP echo services:
GET /?format=json -> {"ip": "203.0.113.7"}, GET / -> the address as text.
  modes: "ok", "garbage" (200 with a body that is not JSON), "bad-ip" (200, JSON whose ip is
         not an address), "500"

ControllerService plays the cloud-network controller's HTTPS API: the login (a POST of the form
fields action=login, username and password, answered {"return": true, "CID": ...} or
{"return": false, "reason": ...}) and the request "list_vpcs_summary" (a GET whose query holds the
payload), answered from the gateway summaries that scenarios seed, or with a refusal or a body
that is not JSON where a scenario asks for one.
  modes: "ok", "no-cid" (a granted login without "CID"), "garbage" (200 with HTML to everything)

All take control requests under /__bed/ (README.md): mode, config, stats, reset.
"""

import datetime
import json
import secrets
import string
import threading
import time
import urllib.parse

import httpd

CONTROL_PREFIX = "/__bed/"

IDENTITY_DEFAULTS = {
    "accountId": "123456789012",
    "architecture": "x86_64",
    "availabilityZone": "us-east-1a",
    "billingProducts": None,
    "devpayProductCodes": None,
    "marketplaceProductCodes": None,
    "imageId": "ami-0abcdef1234567890",
    "instanceId": "i-0b22a22eec53b9321",
    "instanceType": "t3.micro",
    "kernelId": None,
    "pendingTime": "2024-01-01T00:00:00Z",
    "privateIp": "10.0.11.10",
    "ramdiskId": None,
    "region": "us-east-1",
    "version": "2017-09-30",
}

_MAX_TOKEN_TTL = 21600


def _iso(t):
    return datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def _random_text(n, alphabet=string.ascii_letters + string.digits):
    return "".join(secrets.choice(alphabet) for _ in range(n))


class _FakeServer(httpd.Server):
    """A Server with a mode, request counters and the control endpoints the fakes share."""

    MODES = ()

    def __init__(self, handler_class, mode, port, ssl_context=None):
        if mode not in self.MODES:
            raise ValueError(f"mode must be one of {self.MODES}")
        self.lock = threading.Lock()
        self.initial_mode = mode
        self.mode = mode
        self.mode_status = None
        self.requests = {}
        super().__init__(handler_class, port, ssl_context)

    def count(self, key):
        with self.lock:
            self.requests[key] = self.requests.get(key, 0) + 1

    def set_mode(self, mode, status=None):
        if mode not in self.MODES:
            raise ValueError(f"mode must be one of {self.MODES}")
        if status is not None and (not isinstance(status, int) or not 100 <= status <= 599):
            raise ValueError("status must be an HTTP status code")
        with self.lock:
            self.mode = mode
            self.mode_status = status

    def configure(self, obj):
        raise ValueError("nothing to configure")

    def reset(self):
        with self.lock:
            self.mode = self.initial_mode
            self.mode_status = None
            self.requests.clear()

    def stats(self):
        with self.lock:
            return {"mode": self.mode, "requests": dict(self.requests)}


class _FakeHandler(httpd.Handler):
    def control(self, path):
        what = path[len(CONTROL_PREFIX):].strip("/")
        try:
            if what == "stats" and self.command == "GET":
                return self.send_json(200, self.server.stats())
            if what == "mode" and self.command == "POST":
                self.server.set_mode(**self.read_json())
                return self.send_json(200, self.server.stats())
            if what == "config" and self.command == "POST":
                self.server.configure(self.read_json())
                return self.send_json(200, self.server.stats())
            if what == "reset" and self.command == "POST":
                self.read_body()
                self.server.reset()
                return self.send_json(200, self.server.stats())
        except (ValueError, TypeError, AttributeError) as err:
            return self.send_json(400, {"error": str(err)})
        self.read_body()
        return self.send_json(404, {"error": f"no control endpoint {self.command} {path}"})

    def begin(self, counted_as=None):
        """Answers a control request and returns None; for any other request reads its body,
        counts it as `counted_as` followed by its path (when given) and returns (path, query)."""
        path, query = self.split_path()
        if path.startswith(CONTROL_PREFIX):
            self.control(path)
            return None
        self.read_body()
        if counted_as:
            self.server.count(f"{counted_as} {path}")
        return path, query

    def do_POST(self):
        if self.begin() is not None:
            self.send_bytes(405, "Method Not Allowed")


# --- instance metadata ---


class _Service:
    """What the public fakes share: their _FakeServer (`_server`), run on a thread named
    `_THREAD`, and its controls."""

    @property
    def url(self):
        return self._server.url()

    def start(self):
        self._server.start(name=self._THREAD)
        return self

    def stop(self):
        self._server.stop()

    def set_mode(self, mode, status=None):
        self._server.set_mode(mode, status)

    def configure(self, **settings):
        self._server.configure(settings)

    def reset(self):
        self._server.reset()

    def stats(self):
        return self._server.stats()


class _MetadataServer(_FakeServer):
    MODES = ("v2", "v2-required", "v1-only", "down")

    def __init__(self, mode, port, identity, role, expires_in):
        self.identity = dict(IDENTITY_DEFAULTS, **(identity or {}))
        self.initial_identity = dict(self.identity)
        self.role = role
        self.initial_role = role
        self.expires_in = expires_in
        self.initial_expires_in = expires_in
        self.expiration = None  # a fixed Expiration string, when configured
        self.credential_overrides = {}
        self.tokens = {}  # token -> expiry (monotonic)
        self.tokens_issued = 0
        self.credentials_issued = 0
        super().__init__(_MetadataHandler, mode, port)

    def configure(self, obj):
        """Accepts {"identity": {...merged...}, "role": str|null, "expires_in": seconds,
        "expiration": "ISO8601", "credentials": {field: value}}."""
        unknown = set(obj) - {"identity", "role", "expires_in", "expiration", "credentials"}
        if unknown:
            raise ValueError(f"unknown metadata settings: {sorted(unknown)}")
        with self.lock:
            if "identity" in obj:
                self.identity.update(obj["identity"])
            if "role" in obj:
                self.role = obj["role"]
            if "expires_in" in obj:
                self.expires_in = float(obj["expires_in"])
            if "expiration" in obj:
                self.expiration = obj["expiration"]
            if "credentials" in obj:
                self.credential_overrides.update(obj["credentials"])

    def reset(self):
        super().reset()
        with self.lock:
            self.identity = dict(self.initial_identity)
            self.role = self.initial_role
            self.expires_in = self.initial_expires_in
            self.expiration = None
            self.credential_overrides = {}
            self.tokens.clear()
            self.tokens_issued = 0
            self.credentials_issued = 0

    def stats(self):
        out = super().stats()
        with self.lock:
            out["tokens_issued"] = self.tokens_issued
            out["credentials_issued"] = self.credentials_issued
        return out

    def issue_token(self, ttl):
        token = secrets.token_urlsafe(40)
        with self.lock:
            self.tokens[token] = time.monotonic() + ttl
            self.tokens_issued += 1
        return token

    def token_valid(self, token):
        with self.lock:
            expiry = self.tokens.get(token)
        return expiry is not None and time.monotonic() < expiry

    def credentials(self):
        now = time.time()
        with self.lock:
            self.credentials_issued += 1
            serial = self.credentials_issued
            expiration = self.expiration or _iso(now + self.expires_in)
            overrides = dict(self.credential_overrides)
        # A new key pair on every fetch, so that a test can tell a refresh happened.
        creds = {
            "Code": "Success",
            "LastUpdated": _iso(now),
            "Type": "AWS-HMAC",
            "AccessKeyId": f"ASIABED{serial:013d}",
            "SecretAccessKey": _random_text(40),
            "Token": "IQoJb3JpZ2luX2VjE" + _random_text(200),
            "Expiration": expiration,
        }
        creds.update(overrides)
        return creds


class _MetadataHandler(_FakeHandler):
    def do_PUT(self):
        request = self.begin("PUT")
        if request is None:
            return None
        path, _ = request
        server = self.server
        if path != "/latest/api/token":
            return self.send_bytes(404, "Not Found")
        if server.mode == "v1-only":
            return self.send_bytes(server.mode_status or 403, "Forbidden")
        if "X-Forwarded-For" in self.headers:
            return self.send_bytes(403, "Forbidden")
        try:
            ttl = int(self.headers.get("X-aws-ec2-metadata-token-ttl-seconds", ""))
        except ValueError:
            ttl = 0
        if not 1 <= ttl <= _MAX_TOKEN_TTL:
            return self.send_bytes(400, "Bad Request")
        token = server.issue_token(ttl)
        return self.send_bytes(200, token, headers=[("X-aws-ec2-metadata-token-ttl-seconds", str(ttl))])

    def do_GET(self):
        request = self.begin("GET")
        if request is None:
            return None
        path, _ = request
        server = self.server
        token = self.headers.get("X-aws-ec2-metadata-token")
        if token is not None:
            if not server.token_valid(token):
                return self.send_bytes(401, "Unauthorized")
        elif server.mode == "v2-required":
            return self.send_bytes(401, "Unauthorized")
        if server.mode == "down":
            return self.send_bytes(server.mode_status or 404, "Not Found")
        body = self.metadata(path)
        if body is None:
            return self.send_bytes(404, "Not Found")
        return self.send_bytes(200, body)

    do_HEAD = do_GET

    def metadata(self, path):
        """Returns the text of a metadata path, or None when there is none."""
        server = self.server
        with server.lock:
            identity = dict(server.identity)
            role = server.role
        if path == "/latest/dynamic/instance-identity/document":
            return json.dumps(identity, indent=2)
        leaves = {
            "instance-id": identity.get("instanceId"),
            "instance-type": identity.get("instanceType"),
            "ami-id": identity.get("imageId"),
            "local-ipv4": identity.get("privateIp"),
            "placement/region": identity.get("region"),
            "placement/availability-zone": identity.get("availabilityZone"),
        }
        if path in ("/latest/meta-data", "/latest/meta-data/"):
            return "\n".join(["ami-id", "iam/", "instance-id", "instance-type", "local-ipv4", "placement/"])
        if path.startswith("/latest/meta-data/"):
            leaf = path[len("/latest/meta-data/"):].rstrip("/")  # IMDS takes "leaf/" too
            if leaf in leaves:
                return str(leaves[leaf])
        creds_prefix = "/latest/meta-data/iam/security-credentials"
        if role is None and path.startswith("/latest/meta-data/iam"):
            return None
        if path in (creds_prefix, creds_prefix + "/"):
            return role
        if path == creds_prefix + "/" + role:
            return json.dumps(server.credentials(), indent=2)
        if path == "/latest/meta-data/iam/info":
            account = identity.get("accountId")
            return json.dumps({
                "Code": "Success",
                "LastUpdated": _iso(time.time()),
                "InstanceProfileArn": f"arn:aws:iam::{account}:instance-profile/{role}",
                "InstanceProfileId": "AIPABEDINSTANCEPROFILE",
            }, indent=2)
        return None


class MetadataService(_Service):
    """The instance metadata fake, on its own thread. `url` is what
    AWS_EC2_METADATA_SERVICE_ENDPOINT takes (no trailing slash)."""

    MODES = _MetadataServer.MODES
    _THREAD = "bed-imds"

    def __init__(self, mode="v2", port=0, identity=None, role="bed-instance-role", expires_in=3600):
        self._server = _MetadataServer(mode, port, identity, role, expires_in)


# --- public-IP echo ---


class _EchoServer(_FakeServer):
    MODES = ("ok", "garbage", "bad-ip", "500")

    def __init__(self, mode, port, ssl_context, ip):
        self.ip = ip
        self.initial_ip = ip
        super().__init__(_EchoHandler, mode, port, ssl_context)

    def set_mode(self, mode, status=None, ip=None):
        super().set_mode(mode, status)
        if ip is not None:
            with self.lock:
                self.ip = ip

    def configure(self, obj):
        """Accepts {"ip": "198.51.100.1"}."""
        unknown = set(obj) - {"ip"}
        if unknown:
            raise ValueError(f"unknown echo settings: {sorted(unknown)}")
        if "ip" in obj:
            with self.lock:
                self.ip = str(obj["ip"])

    def reset(self):
        super().reset()
        with self.lock:
            self.ip = self.initial_ip

    def stats(self):
        out = super().stats()
        with self.lock:
            out["ip"] = self.ip
        return out


class _EchoHandler(_FakeHandler):
    def do_GET(self):
        request = self.begin("GET")
        if request is None:
            return None
        _, query = request
        server = self.server
        with server.lock:
            mode, ip, status = server.mode, server.ip, server.mode_status
        want_json = query.get("format") == "json"
        if mode == "500":
            return self.send_bytes(status or 500, "Internal Server Error\n")
        if mode == "garbage":
            return self.send_bytes(200, "<html><body>Service busy, come back later</body></html>\n",
                                   "text/html")
        if mode == "bad-ip":
            ip = "not-an-ip-address"
        if want_json:
            return self.send_json(200, {"ip": ip})
        return self.send_bytes(200, ip)

    do_HEAD = do_GET


class EchoService(_Service):
    """The public-IP echo fake over HTTPS with a certificate from `authority` (certs.Authority).
    `url` is the address clients ask: https://127.0.0.1:PORT/?format=json."""

    MODES = _EchoServer.MODES
    _THREAD = "bed-echo"

    def __init__(self, authority, ip="203.0.113.7", mode="ok", port=0):
        self.ca_cert = authority.ca_cert
        self._server = _EchoServer(mode, port, authority.server_context("echo"), ip)

    @property
    def base_url(self):
        return self._server.url()

    @property
    def url(self):
        return self._server.url("/?format=json")

    def set_mode(self, mode, status=None, ip=None):
        self._server.set_mode(mode, status, ip)


# --- controller ---

CONTROLLER_USER = "admin"
CONTROLLER_PASSWORD = "bed-Controller-pw1"
LOGIN_REFUSED = "Invalid username or password."
CID_REFUSED = "CID is invalid or expired."


class _ControllerServer(_FakeServer):
    MODES = ("ok", "no-cid", "garbage")

    def __init__(self, mode, port, ssl_context, users):
        self.users = dict(users)
        self.gateways = []  # GatewaySummary records, in the order seeded
        self.replies = {}  # gateway name -> {"refuse": reason} or {"status": n, "body": text}
        self.sessions = set()
        self.logins = 0
        super().__init__(_ControllerHandler, mode, port, ssl_context)

    def configure(self, obj):
        """Accepts {"users": {name: password}} (merged), {"gateways": [summary, ...]} (appended)
        and {"replies": {gateway name: {"refuse": reason} | {"status": n, "body": text}}}
        (merged)."""
        unknown = set(obj) - {"users", "gateways", "replies"}
        if unknown:
            raise ValueError(f"unknown controller settings: {sorted(unknown)}")
        gateways = obj.get("gateways", [])
        if not isinstance(gateways, list) or not all(isinstance(g, dict) and "gw_name" in g for g in gateways):
            raise ValueError("gateways must be a list of summaries with a gw_name")
        replies = obj.get("replies", {})
        for name, reply in replies.items():
            if not isinstance(reply, dict) or not ({"refuse"} == set(reply) or "body" in reply):
                raise ValueError(f"reply for {name!r} must hold refuse, or body (and status)")
        with self.lock:
            self.users.update(obj.get("users", {}))
            self.gateways.extend(gateways)
            self.replies.update(replies)

    def reset(self):
        super().reset()
        with self.lock:
            self.sessions.clear()
            self.logins = 0

    def stats(self):
        out = super().stats()
        with self.lock:
            out["logins"] = self.logins
            out["sessions"] = len(self.sessions)
        return out

    def login(self, fields):
        """The login reply for the form fields of a login request."""
        user, password = fields.get("username"), fields.get("password")
        with self.lock:
            granted = user is not None and password is not None and self.users.get(user) == password
            if not granted:
                return {"return": False, "reason": LOGIN_REFUSED}
            cid = secrets.token_urlsafe(18)
            self.sessions.add(cid)
            self.logins += 1
            mode = self.mode
        if mode == "no-cid":
            return {"return": True, "results": f"User {user} logged in"}
        return {"return": True, "CID": cid, "results": f"User {user} logged in"}

    def summary(self, query):
        """(status, body) of a list_vpcs_summary request: the gateways named `gateway_name`
        (all of them without one), a seeded refusal, or a seeded raw body."""
        with self.lock:
            if query.get("CID") not in self.sessions:
                return 200, {"return": False, "reason": CID_REFUSED}
            name = query.get("gateway_name")
            reply = self.replies.get(name)
            if reply is not None:
                if "refuse" in reply:
                    # "{CID}" in a seeded reason stands for the session id of the request.
                    reason = reply["refuse"].replace("{CID}", query.get("CID", ""))
                    return 200, {"return": False, "reason": reason}
                return reply.get("status", 200), reply["body"]
            results = [g for g in self.gateways if name is None or g["gw_name"] == name]
            return 200, {"return": True, "results": json.loads(json.dumps(results))}


class _ControllerHandler(_FakeHandler):
    API_PATHS = ("/v1/api", "/v2/api")

    def garbage(self):
        return self.send_bytes(200, "<html><body>Controller is upgrading</body></html>\n", "text/html")

    def do_POST(self):
        path, _ = self.split_path()
        if path.startswith(CONTROL_PREFIX):
            return self.control(path)
        body = self.read_body().decode(errors="replace")
        fields = {k: v[0] for k, v in urllib.parse.parse_qs(body, keep_blank_values=True).items()}
        action = fields.get("action", "")
        self.server.count(f"POST {path} {action}")
        if path not in self.API_PATHS:
            return self.send_bytes(404, "Not Found")
        if self.server.mode == "garbage":
            return self.garbage()
        if action != "login":
            return self.send_json(200, {"return": False, "reason": f"Unknown action {action}."})
        return self.send_json(200, self.server.login(fields))

    def do_GET(self):
        request = self.begin()
        if request is None:
            return None
        path, query = request
        action = query.get("action", "")
        self.server.count(f"GET {path} {action}")
        if path not in self.API_PATHS:
            return self.send_bytes(404, "Not Found")
        if self.server.mode == "garbage":
            return self.garbage()
        if action != "list_vpcs_summary":
            return self.send_json(200, {"return": False, "reason": f"Unknown action {action}."})
        status, body = self.server.summary(query)
        if isinstance(body, str):
            return self.send_bytes(status, body, "text/html")
        return self.send_json(status, body)


class ControllerService(_Service):
    """The controller fake over HTTPS with a certificate from `authority` (certs.Authority).
    `address` is what the finder takes as the controller's address (127.0.0.1:PORT), `url` the
    base of its API addresses."""

    MODES = _ControllerServer.MODES
    _THREAD = "bed-controller"

    def __init__(self, authority, users=None, mode="ok", port=0):
        self.ca_cert = authority.ca_cert
        users = {CONTROLLER_USER: CONTROLLER_PASSWORD} if users is None else users
        self._server = _ControllerServer(mode, port, authority.server_context("controller"), users)

    @property
    def address(self):
        return f"127.0.0.1:{self._server.port}"
