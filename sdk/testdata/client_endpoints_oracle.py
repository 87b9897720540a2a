"""Prints the endpoint that botocore's clients use for IAM and S3 in every region of the aws,
aws-cn and aws-us-gov partitions, in the FIPS and dual-stack variants, as JSON lines:
  {"service", "region", "fips", "dualstack", "hostname", "signingRegion"} or {..., "error"}
A client follows the service's own endpoint rules, which differ from the partition data there.
Each request is stopped before it is sent: nothing leaves the machine.
"""
import json

import botocore.session
from botocore.config import Config
from botocore.loaders import Loader

PARTITIONS = ["aws", "aws-cn", "aws-us-gov"]
CALLS = {"iam": ("list_roles", {}), "s3": ("list_objects_v2", {"Bucket": "bucket"})}


class Stopped(Exception):
    pass


def stop(request, **_):
    scope = request.headers["Authorization"].decode().split("Credential=")[1].split("/")
    raise Stopped(request.url.split("/")[2], scope[2])


def main():
    session = botocore.session.get_session()
    for partition in Loader().load_data("endpoints")["partitions"]:
        if partition["partition"] not in PARTITIONS:
            continue
        for region in sorted(partition["regions"]):
            for service, (operation, params) in CALLS.items():
                for fips, dualstack in ((True, False), (False, True), (True, True)):
                    row = {"service": service, "region": region, "fips": fips,
                           "dualstack": dualstack}
                    try:
                        client = session.create_client(
                            service, region_name=region, aws_access_key_id="k",
                            aws_secret_access_key="s",
                            config=Config(use_fips_endpoint=fips,
                                          use_dualstack_endpoint=dualstack,
                                          s3={"addressing_style": "path"},
                                          retries={"max_attempts": 0}))
                        client.meta.events.register("before-send", stop)
                        getattr(client, operation)(**params)
                        row["error"] = "sent"
                    except Stopped as e:
                        row["hostname"], row["signingRegion"] = e.args
                    except Exception as e:  # a variant that does not exist there
                        row["error"] = type(e).__name__
                    print(json.dumps(row))


if __name__ == "__main__":
    main()
