#!/usr/bin/env python3
"""DescribeSubnets round trips per second through boto3 against a live endpoint (moto on
127.0.0.1 under the test bed; see bench/run-roundtrip). The same measurement as
roundtrip_bench.cpp: one client shared by --threads threads, a warm-up, then --seconds of calls;
prints one line of key=value pairs in the same format.

Endpoint, region and credentials come from the environment (AWS_ENDPOINT_URL, AWS_REGION,
AWS_ACCESS_KEY_ID, ...). Run it with the python3 that has boto3 (scripts/find-python).
"""
import argparse
import os
import resource
import sys
import threading
import time

import boto3
from botocore.config import Config


def cpu_seconds():
    """User + system CPU time of the whole process (every thread)."""
    u = resource.getrusage(resource.RUSAGE_SELF)
    return u.ru_utime + u.ru_stime


def run_phase(ec2, params, expected, threads, seconds, record):
    results = [{"lat": [], "errors": 0, "first_error": None} for _ in range(threads)]
    end = time.monotonic() + seconds

    def loop(r):
        while True:
            start = time.monotonic()
            if start >= end:
                return
            try:
                out = ec2.describe_subnets(**params)
                if len(out["Subnets"]) != expected:
                    raise RuntimeError("subnet count changed")
                if record:
                    r["lat"].append((time.monotonic() - start) * 1000.0)
            except Exception as e:  # counted, like the C++ one
                if r["errors"] == 0:
                    r["first_error"] = repr(e)
                r["errors"] += 1

    workers = [threading.Thread(target=loop, args=(r,)) for r in results]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    return results


def percentile(sorted_values, p):
    if not sorted_values:
        return 0.0
    at = int(p * (len(sorted_values) - 1) + 0.5)
    return sorted_values[min(at, len(sorted_values) - 1)]


def main():
    ap = argparse.ArgumentParser(description="DescribeSubnets round trips per second with boto3")
    ap.add_argument("--seconds", type=float, default=10.0)
    ap.add_argument("--warmup", type=float, default=1.0)
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--vpc", help="filter by this VPC id")
    args = ap.parse_args()
    if args.seconds <= 0 or args.warmup < 0 or args.threads < 1:
        ap.error("out-of-range value")

    config = Config(retries={"total_max_attempts": 1},  # an error is counted, not retried
                    max_pool_connections=max(10, args.threads))
    ec2 = boto3.session.Session().client(
        "ec2", endpoint_url=os.environ.get("AWS_ENDPOINT_URL"), config=config)
    params = {"Filters": [{"Name": "vpc-id", "Values": [args.vpc]}]} if args.vpc else {}

    expected = len(ec2.describe_subnets(**params)["Subnets"])
    if args.warmup > 0:
        run_phase(ec2, params, expected, args.threads, args.warmup, False)

    cpu0 = cpu_seconds()
    t0 = time.monotonic()
    results = run_phase(ec2, params, expected, args.threads, args.seconds, True)
    wall = time.monotonic() - t0
    cpu = cpu_seconds() - cpu0

    lat = sorted(x for r in results for x in r["lat"])
    errors = sum(r["errors"] for r in results)
    calls = len(lat)
    print(f"client=boto3 threads={args.threads} subnets={expected} calls={calls} errors={errors} "
          f"seconds={wall:.2f} calls_per_s={calls / wall:.1f} p50_ms={percentile(lat, 0.50):.3f} "
          f"p99_ms={percentile(lat, 0.99):.3f} "
          f"cpu_us_per_call={(cpu / calls * 1e6) if calls else 0.0:.1f}", flush=True)
    if errors:
        first = next(r["first_error"] for r in results if r["errors"])
        print(f"roundtrip_boto3: {errors} failed calls; first: {first}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
