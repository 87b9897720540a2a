"""Prints botocore's endpoint for every region of the aws, aws-cn and aws-us-gov partitions and
each of our services, in each variant (plain, FIPS, dual-stack, both), as JSON lines:
  {"service", "region", "fips", "dualstack", "hostname", "signingRegion"} or {..., "error"}
botocore's resolver reads its own, untrimmed partition data, so the trimmed copy in sdk/models and
our reading of it are both checked against it.
"""
import json

from botocore.loaders import Loader
from botocore.regions import EndpointResolver

PARTITIONS = ["aws", "aws-cn", "aws-us-gov"]
SERVICES = ["ec2", "iam", "sts", "ssm", "s3"]


def main():
    data = Loader().load_data("endpoints")
    resolver = EndpointResolver(data)
    for partition in data["partitions"]:
        if partition["partition"] not in PARTITIONS:
            continue
        for region in sorted(partition["regions"]):
            for service in SERVICES:
                for fips, dualstack in ((False, False), (True, False), (False, True), (True, True)):
                    row = {"service": service, "region": region, "fips": fips,
                           "dualstack": dualstack}
                    try:
                        found = resolver.construct_endpoint(
                            service, region, use_fips_endpoint=fips,
                            use_dualstack_endpoint=dualstack)
                    except Exception as e:  # a variant that does not exist there
                        row["error"] = type(e).__name__
                    else:
                        if found is None:
                            row["error"] = "none"
                        else:
                            row["hostname"] = found["hostname"]
                            row["signingRegion"] = found.get("credentialScope", {}).get(
                                "region", region)
                    print(json.dumps(row))


if __name__ == "__main__":
    main()
