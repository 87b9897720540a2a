#!/usr/bin/env python3
"""Turns the AWS Signature Version 4 test suite (v4 cases) into the C++ table that
sdk/sigv4_test.cpp includes, so the tests carry the cases as literal data.

Usage: make_suite_cases.py SUITE_DIR > sdk/testdata/sigv4/suite_cases.inc

Only the header-signing form of each case is carried; the query-*.txt files describe presigned
URLs, which our signer does not produce.
"""
import calendar
import json
import os
import posixpath
import sys
import textwrap
import time
from urllib.parse import quote

# Cases left out, and why.
SKIPPED = {
    "post-sts-header-after": (
        "the session token is added after signing and left out of the signature; our signer "
        "always signs the token it adds"
    ),
}


def parse_http(text):
    """Request line, headers (obs-fold continuation lines unfolded) and body of one request."""
    head, _, body = text.partition("\n\n")
    lines = head.rstrip("\n").split("\n")
    request_line = lines[0]
    method, rest = request_line.split(" ", 1)
    target, version = rest.rsplit(" ", 1)
    assert version == "HTTP/1.1", request_line
    headers = []
    folded = False
    for line in lines[1:]:
        if line[:1] in (" ", "\t"):
            # An obs-fold continuation: HTTP/1.1 senders may not produce it, and a recipient
            # replaces the line break with a space. The header value keeps the rest.
            name, value = headers[-1]
            headers[-1] = (name, value + " " + line)
            folded = True
            continue
        name, _, value = line.partition(":")
        headers.append((name, value))
    return method, target, headers, body, folded


def c_string(s, indent):
    """A C++ string literal; multi-line text becomes adjacent literals, one per line."""
    data = s.encode("utf-8")
    pieces = []
    cur = ""
    prev_hex = False
    for b in data:
        ch = chr(b)
        if b >= 0x80 or b < 0x20 and ch != "\n":
            cur += "\\x%02x" % b
            prev_hex = True
            continue
        if prev_hex and ch in "0123456789abcdefABCDEF":
            cur += '" "'
        prev_hex = False
        if ch == "\\":
            cur += "\\\\"
        elif ch == '"':
            cur += '\\"'
        elif ch == "\n":
            cur += "\\n"
            pieces.append(cur)
            cur = ""
        else:
            cur += ch
        if (len(cur) >= 60 and ch in " ,;") or len(cur) >= 80:
            # Long lines are split into adjacent literals to keep the table readable.
            pieces.append(cur)
            cur = ""
            prev_hex = False
    if cur or not pieces:
        pieces.append(cur)
    if len(pieces) == 1:
        return '"%s"' % pieces[0]
    return ("\n" + " " * indent).join('"%s"' % p for p in pieces)


def c_headers(headers, indent):
    """A braced list of {name, value} pairs, one per line."""
    if not headers:
        return "{}"
    pad = " " * indent
    items = []
    for n, v in headers:
        one_line = "{%s, %s}" % (c_string(n, 0), c_string(v, 0))
        if "\n" not in one_line and len(pad) + len(one_line) + 3 <= 100:
            items.append(pad + one_line)
        else:
            items.append(pad + "{%s,\n%s %s}" % (c_string(n, 0), pad, c_string(v, indent + 1)))
    return "{" + ",\n".join(items)[len(pad):] + "}"


def comment(text, indent="", first="", hanging=""):
    """A // comment wrapped at 100 columns."""
    lines = textwrap.wrap(text, 97 - len(indent), initial_indent=first, subsequent_indent=hanging)
    return "\n".join(indent + "// " + line for line in lines)


def read(case_dir, name):
    with open(os.path.join(case_dir, name), encoding="utf-8") as f:
        return f.read()


def main():
    suite = sys.argv[1]
    full, path_only, skipped = [], [], []
    common = None
    for name in sorted(os.listdir(suite)):
        case_dir = os.path.join(suite, name)
        if not os.path.isdir(case_dir):
            continue
        context = json.loads(read(case_dir, "context.json"))
        creds = context["credentials"]
        this_common = (creds["access_key_id"], creds["secret_access_key"], context["region"],
                       context["service"], context["timestamp"])
        assert common is None or common == this_common, name
        common = this_common
        if name in SKIPPED:
            skipped.append((name, SKIPPED[name]))
            continue
        assert not context.get("omit_session_token", False), name
        method, target, headers, body, folded = parse_http(read(case_dir, "request.txt"))
        canonical = read(case_dir, "header-canonical-request.txt")
        case = {
            "name": name.replace("-", "_"),
            "method": method,
            "target": target,
            "headers": headers,
            "body": body,
            "token": creds.get("token", ""),
            "canonical": canonical,
            "notes": [],
        }
        if folded:
            case["notes"].append(
                "The request folds a header over three lines (obs-fold); here it is unfolded "
                "the way an HTTP/1.1 recipient does it, a space for each line break.")
        if not context["normalize"]:
            # Signing the path as it stands is S3 mode, which also adds the payload header.
            assert not context["sign_body"], name
            path, sep, query = target.partition("?")
            encoded = quote(path, safe="/~")
            if encoded != path:
                case["notes"].append(
                    "The request line holds the path before encoding; an S3 request carries it "
                    "encoded once, which S3 mode signs as it stands.")
            case["target"] = encoded + sep + query
            path_only.append(case)
            continue
        if context["sign_body"]:
            # The payload header is what S3 mode adds; the path must not need normalising then.
            path = target.partition("?")[0]
            assert posixpath.normpath(path) == path and quote(path, safe="/~") == path, name
            case["notes"].append(
                "The suite signs the payload hash as x-amz-content-sha256, which S3 mode adds; "
                "the path is '/', on which both modes agree.")
            case["s3"] = True
        else:
            case["s3"] = False
        case["stringToSign"] = read(case_dir, "header-string-to-sign.txt")
        case["signature"] = read(case_dir, "header-signature.txt").strip()
        _, _, signed_headers, _, _ = parse_http(read(case_dir, "header-signed-request.txt"))
        case["signedHeaders"] = signed_headers
        case["authorization"] = dict((n.lower(), v) for n, v in signed_headers)["authorization"]
        full.append(case)

    access_key, secret, region, service, timestamp = common
    epoch = calendar.timegm(time.strptime(timestamp, "%Y-%m-%dT%H:%M:%SZ"))
    out = []
    w = out.append
    w("// Generated by sdk/testdata/sigv4/make_suite_cases.py from the AWS Signature Version 4")
    w("// test suite (v4 cases, header signing). Do not edit by hand.")
    w("//")
    w("// The cases are Copyright Amazon.com, Inc. or its affiliates, under the Apache License 2.0")
    w("// (LICENSE and NOTICE in this directory). Changed here: converted into a C++ table, and the")
    w("// adaptations noted at each case.")
    w("//")
    w("// Left out:")
    w("//   query-*.txt of every case: presigned URLs, which our signer does not produce.")
    for name, why in skipped:
        w(comment("%s: %s." % (name, why), "", "  ", "    "))
    w("")
    w("const std::string kSuiteAccessKeyId = %s;" % c_string(access_key, 0))
    w("const std::string kSuiteSecretAccessKey = %s;" % c_string(secret, 0))
    w("const std::string kSuiteRegion = %s;" % c_string(region, 0))
    w("const std::string kSuiteService = %s;" % c_string(service, 0))
    w("// %s" % timestamp)
    w("const std::chrono::system_clock::time_point kSuiteTime{std::chrono::seconds(%d)};" % epoch)
    w("")
    def field(name, value, last=False):
        w("     .%s =\n         %s%s" % (name, value, "}," if last else ","))

    w("// Cases whose canonical request, string to sign, signature and signed request we match.")
    w("const std::vector<SuiteCase> kSuiteCases = {")
    for c in full:
        for note in c["notes"]:
            w(comment("%s: %s" % (c["name"], note), "    "))
        w("    {.name = %s," % c_string(c["name"], 0))
        w("     .method = %s," % c_string(c["method"], 0))
        w("     .target = %s," % c_string(c["target"], 0))
        field("headers", c_headers(c["headers"], 10))
        w("     .body = %s," % c_string(c["body"], 14))
        w("     .token = %s," % c_string(c["token"], 15))
        w("     .s3 = %s," % ("true" if c["s3"] else "false"))
        field("canonicalRequest", c_string(c["canonical"], 9))
        field("stringToSign", c_string(c["stringToSign"], 9))
        field("signature", c_string(c["signature"], 9))
        field("authorization", c_string(c["authorization"], 9))
        field("signedHeaders", c_headers(c["signedHeaders"], 10), last=True)
    w("};")
    w("")
    w("// Cases that sign the path as it stands, without normalising it. That is our S3 mode, which")
    w("// also adds the payload header; apart from that header the canonical request must match.")
    w("const std::vector<SuitePathCase> kSuitePathCases = {")
    for c in path_only:
        for note in c["notes"]:
            w(comment("%s: %s" % (c["name"], note), "    "))
        w("    {.name = %s," % c_string(c["name"], 0))
        w("     .method = %s," % c_string(c["method"], 0))
        w("     .target = %s," % c_string(c["target"], 0))
        field("headers", c_headers(c["headers"], 10))
        field("canonicalRequest", c_string(c["canonical"], 9), last=True)
    w("};")
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
