"""A fault-injecting HTTP proxy between the AWS clients under test and moto.

Every request is forwarded to the upstream unchanged (method, target, headers, body) except for
the hop-by-hop headers, and the upstream's answer comes back the same way. Connections from
clients are kept alive, so a test can count how many a client opened.

Each request is filed under an operation key:
  - the X-Amz-Target header of a JSON request ("AmazonSSM.GetParameter"),
  - the Action of a Query or EC2 request, from the query string or the form body ("RunInstances"),
  - otherwise (S3 and other REST calls) the HTTP method ("PUT", "GET", "DELETE", ...).

Faults are matched by key, in the order they were added; a fault with a count applies to that
many matching calls and then steps aside. A fault with `every` N applies to one in N of the
calls that reach it (the N-th, 2N-th, ...) and lets the others go on to the next fault; with
`once_per_request` a request that the fault has answered once (same key, target and body, as an
SDK's retry of it sends) passes the next time. Kinds:
  throttle  the protocol's throttling error (ec2 RequestLimitExceeded 503, query Throttling 400,
            json ThrottlingException 400, S3 SlowDown 503)
  status    a server error, HTTP `status` (default 500), in the protocol's wire format, or the
            literal `body` if one is given
  error     error `code` with HTTP `status` (default 400) in the protocol's wire format
  latency   waits `seconds`, then forwards
  drop      reads the request, then closes the connection without a reply (`reset`: with RST)
  hang      reads the request and never answers; the connection is closed when the client gives
            up, when the proxy stops, or after `seconds` if given

The control API lives under /__bed/ on the same port; README.md describes it.
"""

import dataclasses
import hashlib
import http.client
import json
import select
import socket
import struct
import threading
import time
import urllib.parse
import uuid
from xml.sax.saxutils import escape

import httpd

CONTROL_PREFIX = "/__bed/"
# How many of the latest requests the proxy keeps for GET /__bed/calls.
MAX_CALLS = 2000
KINDS = ("throttle", "status", "error", "latency", "drop", "hang")

# Headers that belong to one connection and are never passed along.
_HOP_BY_HOP = {
    "connection", "keep-alive", "proxy-connection", "proxy-authenticate", "proxy-authorization",
    "te", "trailer", "trailers", "transfer-encoding", "upgrade", "expect", "content-length",
}

# XML namespaces of the Query services' error documents.
_QUERY_NAMESPACES = {
    "iam": "https://iam.amazonaws.com/doc/2010-05-08/",
    "sts": "https://sts.amazonaws.com/doc/2011-06-15/",
}

_EC2_API_VERSION = "2016-11-15"


@dataclasses.dataclass
class Call:
    key: str  # operation key, as counted and matched
    protocol: str  # "ec2", "query", "json" or "rest-xml"
    service: str | None  # from the signature's credential scope, when signed


def _credential_of_authorization(value):
    # "AWS4-HMAC-SHA256 Credential=AKID/20240101/us-east-1/ec2/aws4_request, SignedHeaders=..."
    marker = "Credential="
    at = value.find(marker)
    if at < 0:
        return []
    return value[at + len(marker):].split(",", 1)[0].strip().split("/")


def _service_from_authorization(value):
    scope = _credential_of_authorization(value)
    return scope[3] if len(scope) >= 5 else None


def access_key_of(headers):
    """The access key id that signed a request, or None when it is not signed."""
    scope = _credential_of_authorization(headers.get("Authorization", ""))
    return scope[0] if len(scope) >= 5 else None


def classify(method, target, headers, body):
    """Works out the operation key and wire protocol of one request."""
    service = _service_from_authorization(headers.get("Authorization", ""))
    amz_target = headers.get("X-Amz-Target")
    if amz_target:
        return Call(amz_target, "json", service)
    query = urllib.parse.urlsplit(target).query
    params = urllib.parse.parse_qs(query, keep_blank_values=True)
    if "Action" not in params and method == "POST" and headers.get("Content-Type", "").startswith(
        "application/x-www-form-urlencoded"
    ):
        params = urllib.parse.parse_qs(body.decode("utf-8", "replace"), keep_blank_values=True)
    if "Action" in params:
        version = params.get("Version", [""])[0]
        if service is not None:
            protocol = "ec2" if service == "ec2" else "query"
        else:
            protocol = "ec2" if version == _EC2_API_VERSION else "query"
        return Call(params["Action"][0], protocol, service)
    return Call(method, "rest-xml", service or "s3")


# Default code, HTTP status and message per (kind, protocol).
_THROTTLE = {
    "ec2": ("RequestLimitExceeded", 503, "Request limit exceeded."),
    "query": ("Throttling", 400, "Rate exceeded"),
    "json": ("ThrottlingException", 400, "Rate exceeded"),
    "rest-xml": ("SlowDown", 503, "Please reduce your request rate."),
}


def _server_error_code(protocol, status):
    unavailable = status == 503
    if protocol == "ec2":
        return "Unavailable" if unavailable else "InternalError"
    if protocol == "rest-xml":
        return "ServiceUnavailable" if unavailable else "InternalError"
    return "ServiceUnavailable" if unavailable else "InternalFailure"


def error_reply(call, code, message, status, request_content_type=None):
    """Builds (status, headers, body) of an error in the wire format of the call's protocol."""
    request_id = str(uuid.uuid4())
    code_x, message_x = escape(code), escape(message)
    if call.protocol == "json":
        content_type = request_content_type or "application/x-amz-json-1.1"
        body = json.dumps({"__type": code, "message": message})
        return status, [("Content-Type", content_type), ("x-amzn-RequestId", request_id)], body
    if call.protocol == "ec2":
        body = (
            '<?xml version="1.0" encoding="UTF-8"?>\n'
            f"<Response><Errors><Error><Code>{code_x}</Code><Message>{message_x}</Message>"
            f"</Error></Errors><RequestID>{request_id}</RequestID></Response>"
        )
        return status, [("Content-Type", "text/xml;charset=UTF-8")], body
    if call.protocol == "query":
        namespace = _QUERY_NAMESPACES.get(call.service or "")
        xmlns = f' xmlns="{namespace}"' if namespace else ""
        kind = "Sender" if status < 500 else "Receiver"
        body = (
            f"<ErrorResponse{xmlns}><Error><Type>{kind}</Type><Code>{code_x}</Code>"
            f"<Message>{message_x}</Message></Error><RequestId>{request_id}</RequestId>"
            "</ErrorResponse>\n"
        )
        return status, [("Content-Type", "text/xml"), ("x-amzn-RequestId", request_id)], body
    body = (
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        f"<Error><Code>{code_x}</Code><Message>{message_x}</Message>"
        f"<RequestId>{request_id}</RequestId><HostId>bed</HostId></Error>"
    )
    headers = [("Content-Type", "application/xml"), ("x-amz-request-id", request_id)]
    return status, headers, body


@dataclasses.dataclass
class Fault:
    op: str
    kind: str
    count: int | None = None  # None: every matching call
    every: int | None = None  # None: each call; N: the N-th, 2N-th, ... call that reaches it
    once_per_request: bool = False  # a request answered once passes the next time
    code: str | None = None
    message: str | None = None
    status: int | None = None
    seconds: float | None = None
    body: str | None = None
    reset: bool = False
    hits: int = 0
    seen: int = 0
    answered: set = dataclasses.field(default_factory=set, repr=False)

    def matches(self, key):
        # "GetParameter" also matches the JSON key "AmazonSSM.GetParameter"; "*" matches all.
        return self.op in ("*", key) or key.endswith("." + self.op)

    def spent(self):
        return self.count is not None and self.hits >= self.count

    @staticmethod
    def from_json(obj):
        """Validates a fault as sent to the control API; raises ValueError with the reason."""
        if not isinstance(obj, dict):
            raise ValueError("a fault is a JSON object")
        known = {f.name for f in dataclasses.fields(Fault)} - {"hits", "seen", "answered"}
        unknown = set(obj) - known
        if unknown:
            raise ValueError(f"unknown fault fields: {sorted(unknown)}")
        fault = Fault(**obj)
        if not isinstance(fault.op, str) or not fault.op:
            raise ValueError("op must be a non-empty string")
        if fault.kind not in KINDS:
            raise ValueError(f"kind must be one of {KINDS}")
        if fault.count is not None and (not isinstance(fault.count, int) or fault.count < 0):
            raise ValueError("count must be a non-negative integer")
        if fault.every is not None and (not isinstance(fault.every, int) or fault.every < 1):
            raise ValueError("every must be a positive integer")
        if not isinstance(fault.once_per_request, bool):
            raise ValueError("once_per_request must be true or false")
        if fault.status is not None and (not isinstance(fault.status, int) or not 100 <= fault.status <= 599):
            raise ValueError("status must be an HTTP status code")
        if fault.seconds is not None and (not isinstance(fault.seconds, (int, float)) or fault.seconds < 0):
            raise ValueError("seconds must be a non-negative number")
        if fault.kind == "error" and not fault.code:
            raise ValueError("an error fault needs a code")
        if fault.kind == "latency" and fault.seconds is None:
            raise ValueError("a latency fault needs seconds")
        if fault.kind == "status" and fault.status is not None and fault.status < 500:
            raise ValueError("a status fault answers a 5xx status")
        return fault

    def takes(self, key, fingerprint):
        """Whether this fault answers the call; counts it. The caller holds the proxy's lock."""
        if not self.matches(key) or self.spent():
            return False
        if self.once_per_request and fingerprint in self.answered:
            return False
        self.seen += 1
        if self.every is not None and self.seen % self.every != 0:
            return False
        if self.once_per_request:
            self.answered.add(fingerprint)
        self.hits += 1
        return True

    def to_json(self):
        return {k: v for k, v in dataclasses.asdict(self).items() if k != "answered"}


class _ProxyServer(httpd.Server):
    def __init__(self, upstream_url, port, upstream_timeout, max_calls=MAX_CALLS):
        self.max_calls = max_calls
        parts = urllib.parse.urlsplit(upstream_url)
        self.upstream = (parts.hostname, parts.port or 80)
        self.upstream_timeout = upstream_timeout
        self.lock = threading.Lock()
        self.faults = []
        self.requests = {}
        self.injected = {}
        self.calls = []  # the latest max_calls requests, oldest first
        self.connections = 0
        self.epoch = 0  # bumped by reset, so a kept-alive connection is counted again after it
        super().__init__(_ProxyHandler, port)

    def note(self, handler, key, body):
        with self.lock:
            self.requests[key] = self.requests.get(key, 0) + 1
            self.calls.append({"op": key, "method": handler.command, "path": handler.path,
                               "body": body.decode("utf-8", "replace"),
                               "access_key": access_key_of(handler.headers)})
            del self.calls[:-self.max_calls]
            if handler.counted_epoch != self.epoch:
                handler.counted_epoch = self.epoch
                self.connections += 1

    def take_fault(self, key, fingerprint):
        with self.lock:
            for fault in self.faults:
                if fault.takes(key, fingerprint):
                    self.injected[key] = self.injected.get(key, 0) + 1
                    return dataclasses.replace(fault, answered=set())
        return None

    def add_faults(self, faults):
        with self.lock:
            self.faults.extend(faults)

    def clear_faults(self):
        with self.lock:
            self.faults.clear()

    def reset(self):
        with self.lock:
            self.faults.clear()
            self.requests.clear()
            self.injected.clear()
            self.calls.clear()
            self.connections = 0
            self.epoch += 1
            self.accepted = 0

    def stats(self):
        with self.lock:
            return {
                "requests": dict(self.requests),
                "injected": dict(self.injected),
                "connections": self.connections,
                "accepted": self.accepted,
            }

    def call_list(self, op=None):
        with self.lock:
            return [dict(c) for c in self.calls if op is None or c["op"] == op]

    def fault_list(self):
        with self.lock:
            return [f.to_json() for f in self.faults]


class _ProxyHandler(httpd.Handler):
    counted_epoch = None

    def do_request(self):
        if self.path.startswith(CONTROL_PREFIX):
            return self.control()
        body = self.read_body()
        call = classify(self.command, self.path, self.headers, body)
        self.server.note(self, call.key, body)
        fault = self.server.take_fault(call.key, (call.key, self.path, hashlib.sha256(body).hexdigest()))
        if fault is None:
            return self.forward(body)
        if fault.kind == "latency":
            if self.server.stopping.wait(fault.seconds):
                self.close_connection = True
                return None
            return self.forward(body)
        if fault.kind == "drop":
            return self.drop(fault.reset)
        if fault.kind == "hang":
            return self.hang(fault.seconds)
        return self.inject(call, fault)

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = do_OPTIONS = do_request

    # --- what happens to a call ---

    def forward(self, body):
        host, port = self.server.upstream
        conn = http.client.HTTPConnection(host, port, timeout=self.server.upstream_timeout)
        try:
            conn.putrequest(self.command, self.path, skip_host=True, skip_accept_encoding=True)
            if "Host" not in self.headers:
                conn.putheader("Host", f"{host}:{port}")
            for name, value in self.headers.items():
                if name.lower() not in _HOP_BY_HOP:
                    conn.putheader(name, value)
            if body or "Content-Length" in self.headers or self.command in ("POST", "PUT", "PATCH"):
                conn.putheader("Content-Length", str(len(body)))
            conn.endheaders(body or None)
            resp = conn.getresponse()
            data = resp.read()
        except OSError as err:
            return self.send_bytes(502, f"bed proxy: upstream failed: {err}\n")
        finally:
            conn.close()

        self.log_request(resp.status)
        self.send_response_only(resp.status, resp.reason)
        for name, value in resp.getheaders():
            if name.lower() not in _HOP_BY_HOP:
                self.send_header(name, value)
        no_body = self.command == "HEAD" or resp.status in (204, 304) or resp.status < 200
        if no_body:
            length = resp.getheader("Content-Length")
            if length is not None:
                self.send_header("Content-Length", length)
        else:
            self.send_header("Content-Length", str(len(data)))
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()
        if not no_body:
            self.wfile.write(data)
        return None

    def inject(self, call, fault):
        if fault.kind == "throttle":
            code, status, message = _THROTTLE[call.protocol]
            status = fault.status or status
        elif fault.kind == "status":
            status = fault.status or 500
            code = _server_error_code(call.protocol, status)
            message = "We encountered an internal error. Please try again."
        else:
            code, status, message = fault.code, fault.status or 400, ""
        code = fault.code or code
        message = fault.message if fault.message is not None else (message or f"{code} (test bed)")
        if fault.body is not None:
            reply = (status, [("Content-Type", "text/plain")], fault.body)
        else:
            reply = error_reply(call, code, message, status, self.headers.get("Content-Type"))
        status, headers, body = reply
        self.send_bytes(status, body, content_type=headers[0][1], headers=headers[1:])

    def drop(self, reset):
        self.close_connection = True
        self.log_message('"%s" dropped', self.requestline)
        if reset:
            # Closing with a zero linger time sends RST instead of FIN. The socket is detached
            # first so that the server's usual shutdown(SHUT_WR) cannot send a FIN before it.
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            socket.socket(fileno=self.connection.detach()).close()
        else:
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def hang(self, seconds):
        self.close_connection = True
        self.log_message('"%s" hanging', self.requestline)
        deadline = time.monotonic() + (seconds if seconds is not None else 3600)
        sock = self.connection
        while not self.server.stopping.is_set() and time.monotonic() < deadline:
            readable, _, _ = select.select([sock], [], [], 0.05)
            if not readable:
                continue
            try:
                if not sock.recv(1, socket.MSG_PEEK):
                    return  # the client gave up and closed its end
            except OSError:
                return
            time.sleep(0.05)  # the client sent more; it gets no answer either

    # --- control API ---

    def control(self):
        path, query = self.split_path()
        what = path[len(CONTROL_PREFIX):].strip("/")
        try:
            if what == "stats" and self.command == "GET":
                return self.send_json(200, self.server.stats())
            if what == "calls" and self.command == "GET":
                self.read_body()
                return self.send_json(200, {"calls": self.server.call_list(query.get("op"))})
            if what == "faults" and self.command == "GET":
                return self.send_json(200, {"faults": self.server.fault_list()})
            if what == "faults" and self.command == "POST":
                obj = self.read_json()
                faults = [Fault.from_json(o) for o in (obj if isinstance(obj, list) else [obj])]
                self.server.add_faults(faults)
                return self.send_json(200, {"faults": self.server.fault_list()})
            if what == "faults" and self.command == "DELETE":
                self.read_body()
                self.server.clear_faults()
                return self.send_json(200, {"faults": []})
            if what == "reset" and self.command == "POST":
                self.read_body()
                self.server.reset()
                return self.send_json(200, self.server.stats())
        except (ValueError, TypeError) as err:
            return self.send_json(400, {"error": str(err)})
        self.read_body()
        return self.send_json(404, {"error": f"no control endpoint {self.command} {path}"})


class FaultProxy:
    """The proxy, in this process, on its own thread."""

    def __init__(self, upstream_url, port=0, upstream_timeout=60, max_calls=MAX_CALLS):
        self._server = _ProxyServer(upstream_url, port, upstream_timeout, max_calls)

    @property
    def port(self):
        return self._server.port

    @property
    def url(self):
        return self._server.url()

    def start(self):
        self._server.start(name="bed-fault-proxy")
        return self

    def stop(self):
        self._server.stop()

    def add_fault(self, op, kind, **fields):
        self._server.add_faults([Fault.from_json({"op": op, "kind": kind, **fields})])

    def clear_faults(self):
        self._server.clear_faults()

    def reset(self):
        self._server.reset()

    def stats(self):
        return self._server.stats()

    def calls(self, op=None):
        return self._server.call_list(op)

