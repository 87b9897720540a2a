"""Scenarios: what the bed creates in moto before a test runs.

A scenario is a function (client, region) -> dict, where client(service) returns a boto3 client
for moto and the dict lists the ids of what was made. Register new ones in SCENARIOS. Note that
moto also has its default VPC (172.31.0.0/16) with a default subnet in every zone, as a real
account does; scenarios leave it alone.
"""

ZONE_LETTERS = ("a", "b", "c")


def _tags(resource_type, name, scenario):
    return [{
        "ResourceType": resource_type,
        "Tags": [{"Key": "Name", "Value": name}, {"Key": "bed:scenario", "Value": scenario}],
    }]


class _Ec2Builder:
    """Creates EC2 resources with Name tags and remembers nothing but what it returns."""

    def __init__(self, ec2, scenario):
        self.ec2 = ec2
        self.scenario = scenario

    def vpc(self, cidr, name):
        vpc_id = self.ec2.create_vpc(CidrBlock=cidr, TagSpecifications=_tags("vpc", name, self.scenario))["Vpc"]["VpcId"]
        self.ec2.modify_vpc_attribute(VpcId=vpc_id, EnableDnsHostnames={"Value": True})
        return vpc_id

    def internet_gateway(self, vpc_id, name):
        igw = self.ec2.create_internet_gateway(TagSpecifications=_tags("internet-gateway", name, self.scenario))
        igw_id = igw["InternetGateway"]["InternetGatewayId"]
        self.ec2.attach_internet_gateway(InternetGatewayId=igw_id, VpcId=vpc_id)
        return igw_id

    def subnet(self, vpc_id, cidr, zone, name, public=False):
        subnet = self.ec2.create_subnet(
            VpcId=vpc_id, CidrBlock=cidr, AvailabilityZone=zone,
            TagSpecifications=_tags("subnet", name, self.scenario),
        )["Subnet"]["SubnetId"]
        if public:
            self.ec2.modify_subnet_attribute(SubnetId=subnet, MapPublicIpOnLaunch={"Value": True})
        return subnet

    def route_table(self, vpc_id, name, subnet_ids, **default_route):
        """Makes a route table for the subnets; default_route is e.g. GatewayId=igw-... and
        becomes the 0.0.0.0/0 route."""
        rt = self.ec2.create_route_table(VpcId=vpc_id, TagSpecifications=_tags("route-table", name, self.scenario))
        rt_id = rt["RouteTable"]["RouteTableId"]
        if default_route:
            self.ec2.create_route(RouteTableId=rt_id, DestinationCidrBlock="0.0.0.0/0", **default_route)
        for subnet_id in subnet_ids:
            self.ec2.associate_route_table(RouteTableId=rt_id, SubnetId=subnet_id)
        return rt_id

    def public_nat_gateway(self, subnet_id, name):
        eip = self.ec2.allocate_address(Domain="vpc", TagSpecifications=_tags("elastic-ip", name + "-eip", self.scenario))
        nat = self.ec2.create_nat_gateway(
            SubnetId=subnet_id, AllocationId=eip["AllocationId"], ConnectivityType="public",
            TagSpecifications=_tags("natgateway", name, self.scenario),
        )["NatGateway"]
        return nat["NatGatewayId"], eip["AllocationId"], eip["PublicIp"]

    def gateway_interface(self, subnet_id, private_ip, name):
        """A network interface with `private_ip` in the subnet and an Elastic IP associated with
        it, as a spoke gateway has; returns (interface id, public address)."""
        eni = self.ec2.create_network_interface(
            SubnetId=subnet_id, PrivateIpAddress=private_ip,
            TagSpecifications=_tags("network-interface", name, self.scenario),
        )["NetworkInterface"]["NetworkInterfaceId"]
        eip = self.ec2.allocate_address(Domain="vpc", TagSpecifications=_tags("elastic-ip", name + "-eip", self.scenario))
        self.ec2.associate_address(AllocationId=eip["AllocationId"], NetworkInterfaceId=eni)
        return eni, eip["PublicIp"]

    def private_nat_gateway(self, subnet_id, name):
        nat = self.ec2.create_nat_gateway(
            SubnetId=subnet_id, ConnectivityType="private",
            TagSpecifications=_tags("natgateway", name, self.scenario),
        )["NatGateway"]
        return nat["NatGatewayId"]


def natgw(client, region):
    """One VPC 10.0.0.0/16 over three zones. Per zone: a public subnet (10.0.1-3.0/24) routed
    to the internet gateway and holding an available public NAT gateway with an Elastic IP, and
    private subnets (10.0.11-13.0/24, plus 10.0.21-22.0/24 in the first two zones) whose route
    table sends 0.0.0.0/0 to that zone's NAT gateway. Also an isolated private subnet
    (10.0.31.0/24) with no default route, a private NAT gateway in its own subnet
    (10.0.41.0/24, main route table) and an S3 bucket."""
    b = _Ec2Builder(client("ec2"), "natgw")
    vpc_id = b.vpc("10.0.0.0/16", "bed-natgw-vpc")
    igw_id = b.internet_gateway(vpc_id, "bed-natgw-igw")
    zones = {}
    public_subnets = []
    for i, letter in enumerate(ZONE_LETTERS):
        zone = region + letter
        public = b.subnet(vpc_id, f"10.0.{1 + i}.0/24", zone, f"bed-public-{letter}", public=True)
        public_subnets.append(public)
        privates = [b.subnet(vpc_id, f"10.0.{11 + i}.0/24", zone, f"bed-private-{letter}1")]
        if i < 2:
            privates.append(b.subnet(vpc_id, f"10.0.{21 + i}.0/24", zone, f"bed-private-{letter}2"))
        zones[zone] = {"public_subnet_id": public, "private_subnet_ids": privates}
    public_rt = b.route_table(vpc_id, "bed-public-rt", public_subnets, GatewayId=igw_id)

    for zone, z in zones.items():
        letter = zone[-1]
        nat_id, allocation_id, public_ip = b.public_nat_gateway(z["public_subnet_id"], f"bed-nat-{letter}")
        z.update(nat_gateway_id=nat_id, allocation_id=allocation_id, public_ip=public_ip)
        z["private_route_table_id"] = b.route_table(
            vpc_id, f"bed-private-rt-{letter}", z["private_subnet_ids"], NatGatewayId=nat_id
        )

    first_zone = region + ZONE_LETTERS[0]
    isolated = b.subnet(vpc_id, "10.0.31.0/24", first_zone, "bed-isolated")
    isolated_rt = b.route_table(vpc_id, "bed-isolated-rt", [isolated])
    private_nat_subnet = b.subnet(vpc_id, "10.0.41.0/24", region + ZONE_LETTERS[1], "bed-private-nat")
    private_nat = b.private_nat_gateway(private_nat_subnet, "bed-private-nat")

    bucket = "bed-natgw-bucket"
    s3 = client("s3")
    if region == "us-east-1":
        s3.create_bucket(Bucket=bucket)
    else:
        s3.create_bucket(Bucket=bucket, CreateBucketConfiguration={"LocationConstraint": region})

    return {
        "vpc_id": vpc_id,
        "internet_gateway_id": igw_id,
        "public_route_table_id": public_rt,
        "zones": zones,
        "isolated_subnet_id": isolated,
        "isolated_route_table_id": isolated_rt,
        "private_nat_subnet_id": private_nat_subnet,
        "private_nat_gateway_id": private_nat,
        "bucket": bucket,
    }


def empty(client, region):
    """One VPC 10.1.0.0/16 with one public subnet (10.1.1.0/24, routed to an internet gateway)
    and nothing else: no NAT gateway, no private subnet, no bucket."""
    b = _Ec2Builder(client("ec2"), "empty")
    vpc_id = b.vpc("10.1.0.0/16", "bed-empty-vpc")
    igw_id = b.internet_gateway(vpc_id, "bed-empty-igw")
    subnet = b.subnet(vpc_id, "10.1.1.0/24", region + "a", "bed-empty-public", public=True)
    rt = b.route_table(vpc_id, "bed-empty-public-rt", [subnet], GatewayId=igw_id)
    return {"vpc_id": vpc_id, "internet_gateway_id": igw_id, "public_subnet_id": subnet, "public_route_table_id": rt}


# Spoke gateways of the "spoke" scenario: name -> (gateway subnet CIDR, zone letter, private
# subnet CIDRs routed through the gateway's interface). The gateway's own address is .10 of its
# subnet.
SPOKE_GATEWAYS = {
    "bed-spoke": ("10.2.1.0/24", "a", ["10.2.11.0/24", "10.2.12.0/24"]),
    "bed-spoke-hagw": ("10.2.2.0/24", "b", ["10.2.13.0/24"]),
    "bed-spoke-lone": ("10.2.3.0/24", "a", ["10.2.14.0/24"]),
    "bed-spoke-lone-hagw": ("10.2.4.0/24", "b", ["10.2.15.0/24"]),
    "bed-hs-spoke": ("10.2.5.0/24", "a", ["10.2.21.0/24"]),
    "bed-hs-spoke-1": ("10.2.6.0/24", "b", ["10.2.22.0/24"]),
    "bed-hs-spoke-2": ("10.2.7.0/24", "a", ["10.2.23.0/24"]),
}
SPOKE_TRANSIT = "bed-transit"
SPOKE_REFUSED = "bed-spoke-refused"
SPOKE_REFUSAL = "Gateway bed-spoke-refused does not belong to this account."
SPOKE_MALFORMED = "bed-spoke-malformed"


def spoke(client, region):
    """One VPC 10.2.0.0/16 with the spoke gateways of SPOKE_GATEWAYS: each has its own public
    subnet (routed to an internet gateway) holding a network interface with an Elastic IP, and
    private subnets whose route table sends 0.0.0.0/0 to that interface. The controller knows:
    - "bed-spoke", a classic spoke attached to "bed-transit" whose HA peer "bed-spoke-hagw" has
      a summary of its own;
    - "bed-spoke-lone", a classic spoke whose HA peer "bed-spoke-lone-hagw" is known only from
      the primary's "hagw_details" (no subnet);
    - "bed-hs-spoke", a horizontally scaled spoke (attached to "bed-transit") with the members
      "bed-hs-spoke-1" and "bed-hs-spoke-2" (not attached);
    - a summary request for "bed-spoke-refused" is refused ("return" false with a reason), one
      for "bed-spoke-malformed" is answered with a body that is not JSON."""
    b = _Ec2Builder(client("ec2"), "spoke")
    vpc_id = b.vpc("10.2.0.0/16", "bed-spoke-vpc")
    igw_id = b.internet_gateway(vpc_id, "bed-spoke-igw")
    gateways = {}
    for name, (cidr, letter, private_cidrs) in SPOKE_GATEWAYS.items():
        zone = region + letter
        subnet_id = b.subnet(vpc_id, cidr, zone, name + "-subnet", public=True)
        private_ip = cidr.rsplit(".", 1)[0] + ".10"
        interface_id, public_ip = b.gateway_interface(subnet_id, private_ip, name + "-eni")
        private_ids = [b.subnet(vpc_id, p, zone, f"{name}-private-{i + 1}") for i, p in enumerate(private_cidrs)]
        gateways[name] = {
            "subnet_id": subnet_id, "subnet_cidr": cidr, "zone": zone, "private_ip": private_ip,
            "interface_id": interface_id, "public_ip": public_ip,
            "private_subnet_ids": private_ids, "private_subnet_cidrs": list(private_cidrs),
            "route_table_id": b.route_table(vpc_id, name + "-rt", private_ids, NetworkInterfaceId=interface_id),
        }
    public_rt = b.route_table(vpc_id, "bed-spoke-public-rt", [g["subnet_id"] for g in gateways.values()],
                              GatewayId=igw_id)

    def summary(name, transit, **more):
        g = gateways[name]
        return {"gw_name": name, "vpc_id": vpc_id, "private_ip": g["private_ip"], "public_ip": g["public_ip"],
                "gw_subnet_id": g["subnet_id"], "public_subnet": g["subnet_cidr"],
                "transit_gw_name": transit, **more}

    def peer(name):
        g = gateways[name]
        return {"gw_name": name, "private_ip": g["private_ip"], "public_ip": g["public_ip"]}

    summaries = [
        summary("bed-spoke", SPOKE_TRANSIT, hagw_details=peer("bed-spoke-hagw")),
        summary("bed-spoke-hagw", SPOKE_TRANSIT, hagw_details=None),
        summary("bed-spoke-lone", SPOKE_TRANSIT, hagw_details=peer("bed-spoke-lone-hagw")),
        summary("bed-hs-spoke", SPOKE_TRANSIT, hagw_details=None, hagw_details_list=[
            summary("bed-hs-spoke-1", None), summary("bed-hs-spoke-2", None)]),
    ]
    return {
        "vpc_id": vpc_id,
        "internet_gateway_id": igw_id,
        "public_route_table_id": public_rt,
        "gateways": gateways,
        "controller": {
            "gateways": summaries,
            "replies": {
                SPOKE_REFUSED: {"refuse": SPOKE_REFUSAL},
                SPOKE_MALFORMED: {"status": 200, "body": "<html><body>502 Bad Gateway</body></html>\n"},
            },
        },
    }
def natgw_edges(client, region):
    """Four more VPCs for NAT gateway discovery, each with one shape that the "natgw" scenario
    lacks. Every NAT gateway is available; zones are <region>a, b, c.

    - "shapes" (10.4.0.0/16): public subnets 10.4.1-3.0/24 (zones a, b, c). Public NAT gateways
      made in this order: "c1" in zone c, "a" in zone a, "b" in zone b, "c2" in zone c (so two
      in one subnet). Private subnets made in this order: a1 10.4.11.0/24 and a2 10.4.21.0/24
      (zone a), b1 10.4.12.0/24 (zone b), c1 10.4.13.16/28 (zone c). First six route tables
      without any route or subnet ("fillers"), then table "ab" with 0.0.0.0/0 and
      192.168.0.0/16 to gateway "a" and 172.16.0.0/12 to gateway "b", associated with b1, a1,
      a2 in that order, then table "c" with 0.0.0.0/0 to gateway "c2", associated with c1.
    - "main_table_only" (10.2.0.0/16): a public NAT gateway in 10.2.1.0/24 (zone a); the private
      subnet 10.2.11.0/24 (zone a) has no route table of its own, and the VPC's main table
      sends 0.0.0.0/0 to the gateway.
    - "other_zone" (10.3.0.0/16): a public NAT gateway in 10.3.1.0/24 (zone a); its only routed
      subnet, 10.3.12.0/24, is in zone b.
    - "private_only" (10.5.0.0/16): one private NAT gateway in 10.5.1.0/24, nothing public.
    """
    ec2 = client("ec2")
    b = _Ec2Builder(ec2, "natgw_edges")
    zone = {letter: region + letter for letter in ZONE_LETTERS}

    def main_table(vpc_id):
        return ec2.describe_route_tables(Filters=[
            {"Name": "vpc-id", "Values": [vpc_id]},
            {"Name": "association.main", "Values": ["true"]},
        ])["RouteTables"][0]["RouteTableId"]

    def nat_entry(subnet_id, name):
        nat_id, _, public_ip = b.public_nat_gateway(subnet_id, name)
        return {"nat_gateway_id": nat_id, "public_ip": public_ip, "subnet_id": subnet_id}

    # shapes
    vpc = b.vpc("10.4.0.0/16", "bed-edges-shapes-vpc")
    public = {letter: b.subnet(vpc, f"10.4.{1 + i}.0/24", zone[letter], f"bed-edges-public-{letter}", public=True)
              for i, letter in enumerate(ZONE_LETTERS)}
    nats = {}
    for key, letter in (("c1", "c"), ("a", "a"), ("b", "b"), ("c2", "c")):
        nats[key] = nat_entry(public[letter], f"bed-edges-nat-{key}")
    private = {}
    for key, cidr, letter in (("a1", "10.4.11.0/24", "a"), ("a2", "10.4.21.0/24", "a"),
                              ("b1", "10.4.12.0/24", "b"), ("c1", "10.4.13.16/28", "c")):
        private[key] = {"subnet_id": b.subnet(vpc, cidr, zone[letter], f"bed-edges-private-{key}"), "cidr": cidr}
    fillers = [b.route_table(vpc, f"bed-edges-filler-{i}", []) for i in range(6)]
    table_ab = b.route_table(vpc, "bed-edges-rt-ab",
                             [private[k]["subnet_id"] for k in ("b1", "a1", "a2")],
                             NatGatewayId=nats["a"]["nat_gateway_id"])
    ec2.create_route(RouteTableId=table_ab, DestinationCidrBlock="192.168.0.0/16", NatGatewayId=nats["a"]["nat_gateway_id"])
    ec2.create_route(RouteTableId=table_ab, DestinationCidrBlock="172.16.0.0/12", NatGatewayId=nats["b"]["nat_gateway_id"])
    table_c = b.route_table(vpc, "bed-edges-rt-c", [private["c1"]["subnet_id"]],
                            NatGatewayId=nats["c2"]["nat_gateway_id"])
    shapes = {"vpc_id": vpc, "public_subnet_ids": public, "nat_gateways": nats, "private_subnets": private,
              "filler_route_table_ids": fillers, "route_table_ab": table_ab, "route_table_c": table_c}

    # main_table_only
    vpc = b.vpc("10.2.0.0/16", "bed-edges-main-table-vpc")
    nat = nat_entry(b.subnet(vpc, "10.2.1.0/24", zone["a"], "bed-edges-main-table-public", public=True),
                    "bed-edges-main-table-nat")
    implicit = b.subnet(vpc, "10.2.11.0/24", zone["a"], "bed-edges-main-table-private")
    ec2.create_route(RouteTableId=main_table(vpc), DestinationCidrBlock="0.0.0.0/0", NatGatewayId=nat["nat_gateway_id"])
    main_table_only = {"vpc_id": vpc, "nat_gateway": nat, "private_subnet_id": implicit}

    # other_zone
    vpc = b.vpc("10.3.0.0/16", "bed-edges-other-zone-vpc")
    nat = nat_entry(b.subnet(vpc, "10.3.1.0/24", zone["a"], "bed-edges-other-zone-public", public=True),
                    "bed-edges-other-zone-nat")
    elsewhere = b.subnet(vpc, "10.3.12.0/24", zone["b"], "bed-edges-other-zone-private")
    b.route_table(vpc, "bed-edges-other-zone-rt", [elsewhere], NatGatewayId=nat["nat_gateway_id"])
    other_zone = {"vpc_id": vpc, "nat_gateway": nat, "private_subnet_id": elsewhere}

    # private_only
    vpc = b.vpc("10.5.0.0/16", "bed-edges-private-only-vpc")
    private_nat = b.private_nat_gateway(b.subnet(vpc, "10.5.1.0/24", zone["a"], "bed-edges-private-only"),
                                        "bed-edges-private-only-nat")
    private_only = {"vpc_id": vpc, "private_nat_gateway_id": private_nat}

    return {"shapes": shapes, "main_table_only": main_table_only, "other_zone": other_zone,
            "private_only": private_only}


def natgw30(client, region):
    """One VPC 10.6.0.0/16 with 30 available public NAT gateways, ten per zone (<region>a, b, c
    in turn). Gateway i (1-30) has an Elastic IP and sits in its own public subnet 10.6.i.0/24,
    routed to the internet gateway; its private subnet 10.6.(100 + i).0/24, in the same zone, has
    a route table of its own sending 0.0.0.0/0 to it. For discovery at scale."""
    b = _Ec2Builder(client("ec2"), "natgw30")
    vpc_id = b.vpc("10.6.0.0/16", "bed-natgw30-vpc")
    igw_id = b.internet_gateway(vpc_id, "bed-natgw30-igw")
    gateways = []
    for i in range(1, 31):
        zone = region + ZONE_LETTERS[(i - 1) % len(ZONE_LETTERS)]
        public = b.subnet(vpc_id, f"10.6.{i}.0/24", zone, f"bed-natgw30-public-{i}", public=True)
        private = b.subnet(vpc_id, f"10.6.{100 + i}.0/24", zone, f"bed-natgw30-private-{i}")
        gateways.append({"zone": zone, "public_subnet_id": public, "private_subnet_id": private})
    public_rt = b.route_table(vpc_id, "bed-natgw30-public-rt", [g["public_subnet_id"] for g in gateways],
                              GatewayId=igw_id)
    for i, g in enumerate(gateways, start=1):
        nat_id, allocation_id, public_ip = b.public_nat_gateway(g["public_subnet_id"], f"bed-natgw30-nat-{i}")
        g.update(nat_gateway_id=nat_id, allocation_id=allocation_id, public_ip=public_ip)
        g["private_route_table_id"] = b.route_table(vpc_id, f"bed-natgw30-private-rt-{i}", [g["private_subnet_id"]],
                                                    NatGatewayId=nat_id)
    return {"vpc_id": vpc_id, "internet_gateway_id": igw_id, "public_route_table_id": public_rt,
            "gateways": gateways}


SCENARIOS = {
    "natgw": natgw,
    "empty": empty,
    "spoke": spoke,
    "natgw_edges": natgw_edges,
    "natgw30": natgw30,
}
