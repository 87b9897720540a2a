"""Threaded HTTP/1.1 servers on 127.0.0.1, shared by the bed's fault proxy and fakes.

A Server binds 127.0.0.1 only, on a port the kernel picks unless one is given, serves each
connection on its own daemon thread with keep-alive, optionally speaks TLS, and on stop() closes
every connection still open so that no handler thread outlives it for long.
"""

import http.client
import http.server
import json
import os
import socket
import socketserver
import ssl
import sys
import threading
import urllib.parse

# Set BED_VERBOSE=1 to see every request the bed's servers answer on stderr.
VERBOSE = os.environ.get("BED_VERBOSE", "") not in ("", "0")

# Errors a client causes by going away or by failing a TLS handshake; not worth a traceback.
_QUIET_ERRORS = (ConnectionError, TimeoutError, ssl.SSLError, socket.timeout, BrokenPipeError)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False
    request_queue_size = 64

    def __init__(self, handler_class, port=0, ssl_context=None):
        self.ssl_context = ssl_context
        self.stopping = threading.Event()
        self.accepted = 0
        self._open = set()
        self._open_lock = threading.Lock()
        self._thread = None
        super().__init__(("127.0.0.1", port), handler_class)

    def server_bind(self):
        # HTTPServer.server_bind would resolve the host name in DNS, which can stall offline.
        socketserver.TCPServer.server_bind(self)
        self.server_name = "127.0.0.1"
        self.server_port = self.server_address[1]

    @property
    def port(self):
        return self.server_address[1]

    def url(self, path=""):
        scheme = "https" if self.ssl_context else "http"
        return f"{scheme}://127.0.0.1:{self.port}{path}"

    def start(self, name="bed-httpd"):
        self._thread = threading.Thread(
            target=self.serve_forever, kwargs={"poll_interval": 0.05}, name=name, daemon=True
        )
        self._thread.start()
        return self

    def stop(self):
        """Stops accepting, wakes handlers that wait on `stopping`, closes open connections."""
        self.stopping.set()
        if self._thread is not None:
            self.shutdown()
            self._thread.join(timeout=5)
            self._thread = None
        self.server_close()
        with self._open_lock:
            still_open = list(self._open)
        for sock in still_open:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def process_request(self, request, client_address):
        with self._open_lock:
            self.accepted += 1
        super().process_request(request, client_address)

    def track(self, sock):
        with self._open_lock:
            self._open.add(sock)

    def untrack(self, sock):
        with self._open_lock:
            self._open.discard(sock)

    def handle_error(self, request, client_address):
        err = sys.exc_info()[1]
        if isinstance(err, _QUIET_ERRORS) and not VERBOSE:
            return
        super().handle_error(request, client_address)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # An idle keep-alive connection is closed after this many seconds.
    timeout = 60
    server_version = "bed"

    def setup(self):
        ctx = self.server.ssl_context
        if ctx is not None:
            # The handshake runs here, on the connection's own thread, so a client that never
            # completes it holds up nobody else.
            self.request.settimeout(10)
            self.request = ctx.wrap_socket(self.request, server_side=True)
        super().setup()
        self.server.track(self.connection)

    def finish(self):
        try:
            super().finish()
        finally:
            self.server.untrack(self.connection)
            if self.server.ssl_context is not None:
                try:
                    self.connection.close()
                except OSError:
                    pass

    def log_message(self, format, *args):
        if VERBOSE:
            sys.stderr.write(f"[{type(self).__name__}:{self.server.port}] {format % args}\n")

    # --- helpers for handlers ---

    def split_path(self):
        """Returns (path, {name: first value}) of the request target."""
        parts = urllib.parse.urlsplit(self.path)
        query = {k: v[0] for k, v in urllib.parse.parse_qs(parts.query, keep_blank_values=True).items()}
        return parts.path, query

    def read_body(self):
        """Reads the request body whether sent with Content-Length or chunked; returns bytes."""
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            chunks = []
            while True:
                line = self.rfile.readline(65537)
                if not line:
                    raise ConnectionError("client closed inside a chunked body")
                size = int(line.split(b";", 1)[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline(65537) not in (b"\r\n", b"\n", b""):
                        pass  # trailers, if any, are dropped
                    return b"".join(chunks)
                chunks.append(self.rfile.read(size))
                self.rfile.readline(3)
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def send_bytes(self, status, body, content_type="text/plain", headers=()):
        if isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def send_json(self, status, obj, headers=()):
        self.send_bytes(status, json.dumps(obj, indent=1) + "\n", "application/json", headers)

    def read_json(self):
        """Parses the body as a JSON object; an empty body is {}. Raises ValueError otherwise."""
        body = self.read_body()
        if not body.strip():
            return {}
        return json.loads(body)


def control_request(base_url, method, path, obj=None, cafile=None, timeout=10):
    """Sends one request to a bed server's control API and returns the decoded JSON reply.

    Raises RuntimeError when the reply is not 2xx, with the server's explanation.
    """
    parts = urllib.parse.urlsplit(base_url)
    if parts.scheme == "https":
        ctx = ssl.create_default_context(cafile=cafile)
        conn = http.client.HTTPSConnection(parts.hostname, parts.port, timeout=timeout, context=ctx)
    else:
        conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=timeout)
    try:
        body = None if obj is None else json.dumps(obj).encode()
        headers = {"Content-Type": "application/json"} if body is not None else {}
        conn.request(method, path, body=body, headers=headers)
        resp = conn.getresponse()
        data = resp.read()
    finally:
        conn.close()
    if not 200 <= resp.status < 300:
        raise RuntimeError(f"{method} {base_url}{path}: {resp.status} {data.decode(errors='replace')}")
    return json.loads(data) if data.strip() else {}
