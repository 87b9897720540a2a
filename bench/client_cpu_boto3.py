#!/usr/bin/env python3
"""The boto3 side of bench/client_cpu_bench: DescribeSubnets through a botocore client whose HTTP
layer is replaced by one that answers every request with the same canned reply of 10 or 100
subnets, byte for byte the reply client_cpu_bench uses. No socket, no server: what is measured is
botocore serialising the request, signing it (SigV4) and parsing the reply.

Prints one line per reply size: subnets, reply bytes, calls, and the median and spread of the
CPU microseconds per call over the repetitions. Run it with the python3 that has boto3
(scripts/find-python):
  "$(scripts/find-python)" bench/client_cpu_boto3.py [--seconds 2] [--repetitions 5]
"""
import argparse
import statistics
import time

import boto3
from botocore.awsrequest import AWSResponse
from botocore.config import Config

VPC_ID = "vpc-0a1b2c3d4e5f60718"

# The same subnet item as client_cpu_bench.cpp's kSubnetItem.
SUBNET_ITEM = """
        <item>
            <subnetId>subnet-{id}</subnetId>
            <subnetArn>arn:aws:ec2:us-east-1:123456789012:subnet/subnet-{id}</subnetArn>
            <state>available</state>
            <ownerId>123456789012</ownerId>
            <vpcId>vpc-0a1b2c3d4e5f60718</vpcId>
            <cidrBlock>10.0.{octet}.0/24</cidrBlock>
            <ipv6CidrBlockAssociationSet/>
            <availableIpAddressCount>249</availableIpAddressCount>
            <availabilityZone>us-east-1{az}</availabilityZone>
            <availabilityZoneId>{azid}</availabilityZoneId>
            <defaultForAz>false</defaultForAz>
            <mapPublicIpOnLaunch>false</mapPublicIpOnLaunch>
            <assignIpv6AddressOnCreation>false</assignIpv6AddressOnCreation>
            <tagSet>
                <item>
                    <key>Name</key>
                    <value>bench-private-{az}-{octet}</value>
                </item>
                <item>
                    <key>bed:scenario</key>
                    <value>natgw</value>
                </item>
                <item>
                    <key>team</key>
                    <value>network-tests</value>
                </item>
            </tagSet>
            <privateDnsNameOptionsOnLaunch>
                <hostnameType>ip-name</hostnameType>
                <enableResourceNameDnsARecord>false</enableResourceNameDnsARecord>
                <enableResourceNameDnsAAAARecord>false</enableResourceNameDnsAAAARecord>
            </privateDnsNameOptionsOnLaunch>
            <mapCustomerOwnedIpOnLaunch>false</mapCustomerOwnedIpOnLaunch>
            <enableDns64>false</enableDns64>
            <ipv6Native>false</ipv6Native>
            <blockPublicAccessStates>
                <internetGatewayBlockMode>off</internetGatewayBlockMode>
            </blockPublicAccessStates>
        </item>"""

ZONES = [("a", "use1-az6"), ("b", "use1-az1"), ("c", "use1-az2")]


def reply(count):
    body = ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<DescribeSubnetsResponse xmlns="http://ec2.amazonaws.com/doc/2016-11-15/">\n'
            "    <requestId>7a62c49f-347e-4fc4-9331-6e8eEXAMPLE</requestId>\n"
            "    <subnetSet>")
    for i in range(count):
        item = SUBNET_ITEM.replace("{id}", "0%016x" % (0x5a1000 + i))
        item = item.replace("{azid}", ZONES[i % 3][1]).replace("{az}", ZONES[i % 3][0])
        body += item.replace("{octet}", str(i % 250 + 1))
    body += "\n    </subnetSet>\n</DescribeSubnetsResponse>\n"
    return body.encode()


class CannedRaw:
    def __init__(self, body):
        self.body = body

    def stream(self, *args, **kwargs):
        yield self.body


class CannedSession:
    """Stands in for botocore's URLLib3Session: answers every prepared request at once."""

    def __init__(self, body):
        self.body = body
        self.headers = {"Content-Type": "text/xml;charset=UTF-8",
                        "Content-Length": str(len(body)),
                        "x-amzn-RequestId": "7a62c49f-347e-4fc4-9331-6e8eEXAMPLE",
                        "Server": "AmazonEC2"}
        self.last = None

    def send(self, request):
        self.last = request
        return AWSResponse(request.url, 200, self.headers, CannedRaw(self.body))

    def close(self):
        pass


def make_client(body):
    client = boto3.session.Session().client(
        "ec2", region_name="us-east-1", aws_access_key_id="AKIDEXAMPLE",
        aws_secret_access_key="wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
        endpoint_url="https://ec2.us-east-1.amazonaws.com",
        config=Config(retries={"max_attempts": 1, "mode": "standard"}))
    session = CannedSession(body)
    client._endpoint.http_session = session
    return client, session


def measure(count, seconds, repetitions):
    body = reply(count)
    client, session = make_client(body)
    params = {"Filters": [{"Name": "vpc-id", "Values": [VPC_ID]}]}
    out = client.describe_subnets(**params)  # checked once, as the C++ side does
    subnets = out["Subnets"]
    if (len(subnets) != count or subnets[0]["CidrBlock"] != "10.0.1.0/24"
            or subnets[0]["AvailableIpAddressCount"] != 249 or len(subnets[0]["Tags"]) != 3):
        raise SystemExit("the canned reply did not parse into the expected subnets")
    sent = session.last
    if (sent.method != "POST" or "Action=DescribeSubnets" not in str(sent.body)
            or "Authorization" not in sent.headers):
        raise SystemExit("the request was not a signed DescribeSubnets POST")
    for _ in range(20):  # warm-up
        client.describe_subnets(**params)
    per_call = []
    calls = 0
    for _ in range(repetitions):
        n = 0
        start = time.process_time()
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            client.describe_subnets(**params)
            n += 1
        per_call.append((time.process_time() - start) / n * 1e6)
        calls += n
    print("subnets=%d reply_bytes=%d calls=%d cpu_us_per_call_median=%.0f min=%.0f max=%.0f" %
          (count, len(body), calls, statistics.median(per_call), min(per_call), max(per_call)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=2.0)
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--subnets", default="10,100")
    args = parser.parse_args()
    for count in (int(c) for c in args.subnets.split(",")):
        measure(count, args.seconds, args.repetitions)


if __name__ == "__main__":
    main()
