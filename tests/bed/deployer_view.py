#!/usr/bin/env python3
"""What probeyard leaves in an account, and test configurations for it to deploy.

As a library (boto3 clients of the bed or of a real account):
    natgw_test_config(ec2, vpc_id)      one entry per available public NAT gateway of the VPC,
                                        with the first private subnet routed through it
    pair_vpc(ec2, pairs, second_octet)  a new VPC 10.<second_octet>.0.0/16 with `pairs` gateway
                                        subnets and as many private subnets; returns
                                        (vpc_id, entries)
    write_test_config(path, entries)    the test configuration's text form
    leftovers(ec2, iam, vpc_id, tag)    the resources of the deployer that are still there

As a command:
    deployer_view.py natgw-config --state STATE --out FILE
    deployer_view.py show (--state STATE | [--region R] [--profile P]) (--vpc VPC | --config FILE)
                          [--tag K=V] [--expect-none]
`show` prints what is left; with --expect-none it ends with status 1 when anything is.
"""

import argparse
import ipaddress
import json
import sys

INSTANCE_NAME = "orvanta-test-ec2"
GROUP_NAMES = ["orvanta-test-ec2-sg", "orvanta-test-ec2-private-interface-sg"]
INTERFACE_NAME = "orvanta-test-ec2-network-interface"
EIP_NAME = "orvanta-test-ec2-eip"
KEY_PAIR_PREFIX = "orvanta-test-ec2-key-pair-"
IAM_POLICY = "orvanta-test-ec2-policy"
IAM_ROLE = "orvanta-test-ec2-role"
IAM_PROFILE = "orvanta-test-ec2-instance-profile"
LIVE_STATES = ["pending", "running", "shutting-down", "stopping", "stopped"]


def write_test_config(path, entries):
    """The writer's text form: two-blank indent, ASCII escapes, one final newline."""
    with open(path, "w", encoding="ascii") as f:
        f.write(json.dumps(entries, indent=2) + "\n")


def _subnet(ec2, subnet_id):
    return ec2.describe_subnets(SubnetIds=[subnet_id])["Subnets"][0]


def _router(cidr):
    return str(ipaddress.ip_network(cidr).network_address + 1)


def natgw_test_config(ec2, vpc_id):
    """What NAT discovery writes for the VPC: per available public NAT gateway, in the order the
    service lists them, the gateway's subnet and the first private subnet whose route table sends
    0.0.0.0/0 to it."""
    gateways = ec2.describe_nat_gateways(
        Filters=[{"Name": "vpc-id", "Values": [vpc_id]}, {"Name": "state", "Values": ["available"]}]
    )["NatGateways"]
    tables = ec2.describe_route_tables(Filters=[{"Name": "vpc-id", "Values": [vpc_id]}])["RouteTables"]
    entries = []
    for gw in gateways:
        if gw.get("ConnectivityType", "public") != "public":
            continue
        private = None
        for table in tables:
            routes = table.get("Routes", [])
            if any(r.get("DestinationCidrBlock") == "0.0.0.0/0" and r.get("NatGatewayId") == gw["NatGatewayId"]
                   for r in routes):
                subnets = [a["SubnetId"] for a in table.get("Associations", []) if a.get("SubnetId")]
                if subnets:
                    private = _subnet(ec2, subnets[0])
                    break
        if private is None:
            continue
        address = gw["NatGatewayAddresses"][0]
        gw_subnet = _subnet(ec2, gw["SubnetId"])
        entries.append({
            "nat_gw_id": gw["NatGatewayId"],
            "gw_private_ip": address.get("PrivateIp"),
            "gw_public_ip": address.get("PublicIp"),
            "gw_subnet_id": gw["SubnetId"],
            "gw_subnet_cidr": gw_subnet["CidrBlock"],
            "private_subnet_id": private["SubnetId"],
            "private_subnet_cidr": private["CidrBlock"],
            "private_subnet_gw_ip": _router(private["CidrBlock"]),
        })
    return entries


def pair_vpc(ec2, pairs, second_octet, zone="us-east-1a"):
    """A fresh VPC with `pairs` (gateway subnet, private subnet) pairs and NAT-shaped entries
    for them (the gateway's address is the subnet's fourth address)."""
    vpc_id = ec2.create_vpc(CidrBlock=f"10.{second_octet}.0.0/16")["Vpc"]["VpcId"]
    igw = ec2.create_internet_gateway()["InternetGateway"]["InternetGatewayId"]
    ec2.attach_internet_gateway(InternetGatewayId=igw, VpcId=vpc_id)
    entries = []
    for i in range(pairs):
        gw_cidr = f"10.{second_octet}.{i}.0/24"
        private_cidr = f"10.{second_octet}.{100 + i}.0/24"
        gw_subnet = ec2.create_subnet(VpcId=vpc_id, CidrBlock=gw_cidr, AvailabilityZone=zone)["Subnet"]["SubnetId"]
        private = ec2.create_subnet(VpcId=vpc_id, CidrBlock=private_cidr, AvailabilityZone=zone)["Subnet"]["SubnetId"]
        entries.append({
            "nat_gw_id": f"nat-{second_octet:03d}{i:014d}",
            "gw_private_ip": str(ipaddress.ip_network(gw_cidr).network_address + 4),
            "gw_public_ip": f"198.51.100.{i + 1}",
            "gw_subnet_id": gw_subnet,
            "gw_subnet_cidr": gw_cidr,
            "private_subnet_id": private,
            "private_subnet_cidr": private_cidr,
            "private_subnet_gw_ip": _router(private_cidr),
        })
    return vpc_id, entries


def leftovers(ec2, iam, vpc_id, tag=None):
    """The deployer's resources that are still there: the VPC's live test instances, its two
    security groups, its test interfaces, its key pair, the Elastic IPs named by the deployer
    (with `tag` (key, value) only those that also carry that tag), and the IAM chain (iam: None
    leaves it out). A dict of non-empty lists of ids."""
    found = {}
    reservations = ec2.describe_instances(Filters=[
        {"Name": "tag:Name", "Values": [INSTANCE_NAME]}, {"Name": "vpc-id", "Values": [vpc_id]},
        {"Name": "instance-state-name", "Values": LIVE_STATES}])["Reservations"]
    found["instances"] = [i["InstanceId"] for r in reservations for i in r["Instances"]]
    found["security_groups"] = [g["GroupId"] for g in ec2.describe_security_groups(Filters=[
        {"Name": "vpc-id", "Values": [vpc_id]}, {"Name": "group-name", "Values": GROUP_NAMES}])["SecurityGroups"]]
    interfaces = ec2.describe_network_interfaces(Filters=[
        {"Name": "vpc-id", "Values": [vpc_id]}, {"Name": "tag:Name", "Values": [INTERFACE_NAME]}])["NetworkInterfaces"]
    # moto keeps the primary interface of a terminated instance attached to it; EC2 deletes it
    # with the instance. Such an interface is not a leftover of the deployer.
    attached_to = {n["Attachment"]["InstanceId"] for n in interfaces if n.get("Attachment", {}).get("InstanceId")}
    terminated = set()
    if attached_to:
        for r in ec2.describe_instances(InstanceIds=sorted(attached_to))["Reservations"]:
            terminated |= {i["InstanceId"] for i in r["Instances"] if i["State"]["Name"] == "terminated"}
    found["network_interfaces"] = [n["NetworkInterfaceId"] for n in interfaces
                                   if n.get("Attachment", {}).get("InstanceId") not in terminated
                                   or n["Attachment"].get("DeviceIndex") != 0]
    found["key_pairs"] = [k["KeyName"] for k in ec2.describe_key_pairs(Filters=[
        {"Name": "key-name", "Values": [KEY_PAIR_PREFIX + vpc_id]}])["KeyPairs"]]
    address_filters = [{"Name": "tag:Name", "Values": [EIP_NAME]}]
    if tag:
        address_filters.append({"Name": f"tag:{tag[0]}", "Values": [tag[1]]})
    found["elastic_ips"] = [a["AllocationId"] for a in ec2.describe_addresses(Filters=address_filters)["Addresses"]]
    if iam is not None:
        names = []
        if any(p["PolicyName"] == IAM_POLICY for p in iam.list_policies(Scope="Local")["Policies"]):
            names.append(IAM_POLICY)
        if any(r["RoleName"] == IAM_ROLE for r in iam.list_roles()["Roles"]):
            names.append(IAM_ROLE)
        if any(p["InstanceProfileName"] == IAM_PROFILE for p in iam.list_instance_profiles()["InstanceProfiles"]):
            names.append(IAM_PROFILE)
        found["iam"] = names
    return {kind: ids for kind, ids in found.items() if ids}


def _clients(args):
    import boto3

    if args.state:
        with open(args.state) as f:
            state = json.load(f)
        session = boto3.session.Session(aws_access_key_id="testing", aws_secret_access_key="testing",
                                        region_name=state["region"])
        return (session.client("ec2", endpoint_url=state["endpoint"]),
                session.client("iam", endpoint_url=state["endpoint"]), state)
    session = boto3.session.Session(profile_name=args.profile, region_name=args.region)
    return session.client("ec2"), session.client("iam"), None


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="command", required=True)
    config = sub.add_parser("natgw-config", help="write the natgw scenario's test configuration")
    config.add_argument("--state", required=True, help="state file of `bed.py serve`")
    config.add_argument("--out", required=True)
    show = sub.add_parser("show", help="list what the deployer left for a VPC")
    show.add_argument("--state", help="state file of `bed.py serve` (else a real account)")
    show.add_argument("--region")
    show.add_argument("--profile")
    where = show.add_mutually_exclusive_group(required=True)
    where.add_argument("--vpc")
    where.add_argument("--config", help="a test configuration: the VPC of its first entry's gw_subnet_id")
    show.add_argument("--tag", help="KEY=VALUE: count only Elastic IPs that carry it")
    show.add_argument("--expect-none", action="store_true", help="status 1 when anything is left")
    args = parser.parse_args(argv)

    ec2, iam, state = _clients(args)
    if args.command == "natgw-config":
        vpc_id = state["seeded"]["natgw"]["vpc_id"]
        entries = natgw_test_config(ec2, vpc_id)
        write_test_config(args.out, entries)
        print(f"{args.out}: {len(entries)} entries for {vpc_id}")
        return 0
    vpc_id = args.vpc
    if vpc_id is None:
        with open(args.config) as f:
            vpc_id = _subnet(ec2, json.load(f)[0]["gw_subnet_id"])["VpcId"]
    tag = tuple(args.tag.split("=", 1)) if args.tag else None
    found = leftovers(ec2, iam, vpc_id, tag)
    if not found:
        print(f"nothing of the deployer is left in {vpc_id}")
        return 0
    print(f"in {vpc_id}:")
    for kind, ids in found.items():
        print(f"{kind:20} {' '.join(ids)}")
    return 1 if args.expect_none else 0


if __name__ == "__main__":
    sys.exit(main())
