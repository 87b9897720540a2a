#!/usr/bin/env python3
"""Signs requests with botocore's SigV4 signer, as an oracle for sdk/sigv4_test.cpp.

Reads JSON from stdin: one request object, or an array of them. Each request:
  method, url          the URL as it goes on the wire (path and query already percent-encoded)
  headers              [[name, value], ...] in order; repeated names allowed
  body                 the body text (UTF-8)
  accessKeyId, secretAccessKey, sessionToken ("" for none)
  region, service
  timestamp            signing time, "YYYYMMDDTHHMMSSZ" (UTC)
  s3                   true: botocore's S3 signer (path as it stands, x-amz-content-sha256)
  payloadHash          optional: "" (hash the body) or "UNSIGNED-PAYLOAD" (S3 only)
Writes JSON to stdout, an object (or array of them, matching the input) with:
  authorization, canonicalRequest, stringToSign, headers ([[name, value], ...] after signing).

Nothing here touches the network.
"""
import datetime
import json
import sys
import types
from urllib.parse import parse_qsl, urlsplit, urlunsplit

import botocore.auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials


def sign(case):
    when = datetime.datetime.strptime(case["timestamp"], "%Y%m%dT%H%M%SZ")
    # The signer reads the clock through this module attribute.
    botocore.auth.get_current_datetime = lambda *args, **kwargs: when

    # botocore signs query parameters it is given (decoded) and encodes them itself; a query left
    # in the URL would be signed verbatim. Hand it the parameters as a server reads them from the
    # wire: %XX decoded, '+' a space.
    parts = urlsplit(case["url"])
    params = parse_qsl(parts.query, keep_blank_values=True, strict_parsing=False)
    url = urlunsplit((parts.scheme, parts.netloc, parts.path, "", ""))

    request = AWSRequest(
        method=case["method"], url=url, data=case.get("body", "").encode("utf-8"), params=params
    )
    for name, value in case.get("headers", []):
        request.headers[name] = value  # appends; repeated names stay repeated

    payload_hash = case.get("payloadHash", "")
    if payload_hash == "UNSIGNED-PAYLOAD":
        if not case["s3"]:
            raise SystemExit("UNSIGNED-PAYLOAD is only supported for S3 requests")
        request.context["client_config"] = types.SimpleNamespace(
            s3={"payload_signing_enabled": False}
        )
    elif payload_hash:
        raise SystemExit("payloadHash must be empty or UNSIGNED-PAYLOAD")

    credentials = Credentials(
        case["accessKeyId"], case["secretAccessKey"], case.get("sessionToken") or None
    )
    signer_class = botocore.auth.S3SigV4Auth if case["s3"] else botocore.auth.SigV4Auth
    signer = signer_class(credentials, case["service"], case["region"])

    captured = {}
    canonical_request = signer.canonical_request
    string_to_sign = signer.string_to_sign

    def capture_canonical_request(req):
        captured["canonicalRequest"] = canonical_request(req)
        return captured["canonicalRequest"]

    def capture_string_to_sign(req, canonical):
        captured["stringToSign"] = string_to_sign(req, canonical)
        return captured["stringToSign"]

    signer.canonical_request = capture_canonical_request
    signer.string_to_sign = capture_string_to_sign
    signer.add_auth(request)

    return {
        "authorization": request.headers["Authorization"],
        "canonicalRequest": captured["canonicalRequest"],
        "stringToSign": captured["stringToSign"],
        "headers": [[name, value] for name, value in request.headers.items()],
    }


def main():
    # ASCII both ways (non-ASCII as \u escapes), whatever the locale says.
    data = json.loads(sys.stdin.buffer.read().decode("utf-8"))
    result = [sign(c) for c in data] if isinstance(data, list) else sign(data)
    json.dump(result, sys.stdout, ensure_ascii=True, indent=1)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
