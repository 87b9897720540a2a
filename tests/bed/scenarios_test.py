"""The seeded scenarios, as boto3 sees them through the bed's proxy."""

import http.client
import json
import ssl
import unittest
import urllib.parse

import bed
import fakes
import scenarios
from bed_case import BedCase


def _name(tags):
    return {t["Key"]: t["Value"] for t in tags or []}.get("Name")


def _default_target(route_table):
    routes = [r for r in route_table["Routes"] if r.get("DestinationCidrBlock") == "0.0.0.0/0"]
    if not routes:
        return None
    return routes[0].get("NatGatewayId") or routes[0].get("GatewayId")


class ScenarioTest(BedCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.natgw = cls.bed.seed("natgw")
        cls.empty = cls.bed.seed("empty")
        cls.spoke = cls.bed.seed("spoke")
        cls.edges = cls.bed.seed("natgw_edges")
        cls.natgw30 = cls.bed.seed("natgw30")
        cls.ec2 = cls.bed.client("ec2", via_proxy=True)

    def vpc_filter(self, ids):
        return [{"Name": "vpc-id", "Values": [ids["vpc_id"]]}]

    def route_table_of(self, subnet_id):
        tables = self.ec2.describe_route_tables(
            Filters=[{"Name": "association.subnet-id", "Values": [subnet_id]}])["RouteTables"]
        self.assertLessEqual(len(tables), 1)
        if tables:
            return tables[0]
        main = self.ec2.describe_route_tables(Filters=[
            {"Name": "vpc-id", "Values": [self.subnet(subnet_id)["VpcId"]]},
            {"Name": "association.main", "Values": ["true"]}])["RouteTables"]
        return main[0]

    def subnet(self, subnet_id):
        return self.ec2.describe_subnets(SubnetIds=[subnet_id])["Subnets"][0]

    def test_natgw_nat_gateways(self):
        nats = self.ec2.describe_nat_gateways(Filters=self.vpc_filter(self.natgw))["NatGateways"]
        self.assertEqual(len(nats), 4)
        public = [n for n in nats if n.get("ConnectivityType") == "public"]
        private = [n for n in nats if n.get("ConnectivityType") == "private"]
        self.assertEqual(len(public), 3)
        self.assertEqual(len(private), 1)
        self.assertTrue(all(n["State"] == "available" for n in nats))
        zones = {self.subnet(n["SubnetId"])["AvailabilityZone"] for n in public}
        self.assertEqual(zones, {"us-east-1a", "us-east-1b", "us-east-1c"})
        addresses = {a["AllocationId"]: a["PublicIp"] for a in self.ec2.describe_addresses()["Addresses"]}
        for nat in public:
            [address] = nat["NatGatewayAddresses"]
            self.assertEqual(addresses[address["AllocationId"]], address["PublicIp"])
            self.assertRegex(_name(nat.get("Tags")), r"^bed-nat-[abc]$")
        self.assertEqual(private[0]["NatGatewayId"], self.natgw["private_nat_gateway_id"])
        self.assertNotIn("PublicIp", private[0]["NatGatewayAddresses"][0])

    def test_natgw_routes(self):
        igw = self.natgw["internet_gateway_id"]
        for zone, z in self.natgw["zones"].items():
            public_rt = self.route_table_of(z["public_subnet_id"])
            self.assertEqual(_default_target(public_rt), igw)
            self.assertEqual(_name(public_rt["Tags"]), "bed-public-rt")
            self.assertTrue(self.subnet(z["public_subnet_id"])["MapPublicIpOnLaunch"])
            nat = self.ec2.describe_nat_gateways(NatGatewayIds=[z["nat_gateway_id"]])["NatGateways"][0]
            self.assertEqual(nat["SubnetId"], z["public_subnet_id"])
            self.assertIn(len(z["private_subnet_ids"]), (1, 2))
            for subnet_id in z["private_subnet_ids"]:
                subnet = self.subnet(subnet_id)
                self.assertEqual(subnet["AvailabilityZone"], zone)
                self.assertFalse(subnet["MapPublicIpOnLaunch"])
                self.assertEqual(_default_target(self.route_table_of(subnet_id)), z["nat_gateway_id"])
        self.assertIsNone(_default_target(self.route_table_of(self.natgw["isolated_subnet_id"])))
        self.assertIsNone(_default_target(self.route_table_of(self.natgw["private_nat_subnet_id"])))
        subnets = self.ec2.describe_subnets(Filters=self.vpc_filter(self.natgw))["Subnets"]
        self.assertEqual(len(subnets), 3 + 5 + 2)
        self.assertTrue(all(_name(s.get("Tags")) for s in subnets))
        vpc = self.ec2.describe_vpcs(VpcIds=[self.natgw["vpc_id"]])["Vpcs"][0]
        self.assertEqual((vpc["CidrBlock"], _name(vpc["Tags"])), ("10.0.0.0/16", "bed-natgw-vpc"))

    def test_natgw_bucket(self):
        s3 = self.bed.client("s3", via_proxy=True, s3={"addressing_style": "path"})
        names = [b["Name"] for b in s3.list_buckets()["Buckets"]]
        self.assertIn(self.natgw["bucket"], names)
        s3.put_object(Bucket=self.natgw["bucket"], Key="probe.txt", Body=b"x" * 70000)
        body = s3.get_object(Bucket=self.natgw["bucket"], Key="probe.txt")["Body"].read()
        self.assertEqual(body, b"x" * 70000)

    def test_empty(self):
        subnets = self.ec2.describe_subnets(Filters=self.vpc_filter(self.empty))["Subnets"]
        self.assertEqual([s["SubnetId"] for s in subnets], [self.empty["public_subnet_id"]])
        self.assertEqual(_default_target(self.route_table_of(self.empty["public_subnet_id"])),
                         self.empty["internet_gateway_id"])
        self.assertEqual(self.ec2.describe_nat_gateways(Filters=self.vpc_filter(self.empty))["NatGateways"], [])

    def test_spoke_gateway_interfaces_carry_the_public_addresses(self):
        for name, g in self.spoke["gateways"].items():
            with self.subTest(gateway=name):
                enis = self.ec2.describe_network_interfaces(Filters=[
                    {"Name": "addresses.association.public-ip", "Values": [g["public_ip"]]}])["NetworkInterfaces"]
                self.assertEqual([e["NetworkInterfaceId"] for e in enis], [g["interface_id"]])
                self.assertEqual((enis[0]["SubnetId"], enis[0]["PrivateIpAddress"]), (g["subnet_id"], g["private_ip"]))
                self.assertEqual(self.subnet(g["subnet_id"])["CidrBlock"], g["subnet_cidr"])
                by_private = self.ec2.describe_network_interfaces(Filters=[
                    {"Name": "vpc-id", "Values": [self.spoke["vpc_id"]]},
                    {"Name": "addresses.private-ip-address", "Values": [g["private_ip"]]}])["NetworkInterfaces"]
                self.assertEqual([e["NetworkInterfaceId"] for e in by_private], [g["interface_id"]])
        self.assertEqual(self.ec2.describe_network_interfaces(Filters=[
            {"Name": "association.public-ip", "Values": ["192.0.2.1"]}])["NetworkInterfaces"], [])

    def test_spoke_private_subnets_route_through_the_interfaces(self):
        tables = self.ec2.describe_route_tables(Filters=self.vpc_filter(self.spoke))["RouteTables"]
        routed = {}
        for table in tables:
            for route in table["Routes"]:
                if "NetworkInterfaceId" in route:
                    routed.setdefault(route["NetworkInterfaceId"], []).extend(
                        a["SubnetId"] for a in table["Associations"] if "SubnetId" in a)
        expected = {g["interface_id"]: g["private_subnet_ids"] for g in self.spoke["gateways"].values()}
        self.assertEqual(routed, expected)
        for name, g in self.spoke["gateways"].items():
            cidrs = [self.subnet(s)["CidrBlock"] for s in g["private_subnet_ids"]]
            self.assertEqual(cidrs, scenarios.SPOKE_GATEWAYS[name][2])
            self.assertEqual(_default_target(self.route_table_of(g["subnet_id"])), self.spoke["internet_gateway_id"])

    def controller_summary(self, cid, name):
        query = urllib.parse.urlencode({"action": "list_vpcs_summary", "CID": cid, "gateway_name": name})
        status, body = self.controller("GET", "/v1/api?" + query)
        self.assertEqual(status, 200)
        return body

    def controller(self, method, path, body=None):
        ctx = ssl.create_default_context(cafile=self.bed.ca_bundle)
        host, port = self.bed.controller_address.split(":")
        c = http.client.HTTPSConnection(host, int(port), timeout=5, context=ctx)
        try:
            headers = {"Content-Type": "application/x-www-form-urlencoded"} if body else {}
            c.request(method, path, body=body, headers=headers)
            resp = c.getresponse()
            return resp.status, resp.read().decode()
        finally:
            c.close()

    def test_spoke_controller_knows_the_seeded_gateways(self):
        login = urllib.parse.urlencode({"action": "login", "username": fakes.CONTROLLER_USER,
                                        "password": fakes.CONTROLLER_PASSWORD})
        cid = json.loads(self.controller("POST", "/v1/api", login)[1])["CID"]
        gateways = self.spoke["gateways"]
        [primary] = json.loads(self.controller_summary(cid, "bed-spoke"))["results"]
        g = gateways["bed-spoke"]
        self.assertEqual({k: primary[k] for k in ("private_ip", "public_ip", "gw_subnet_id", "public_subnet")},
                         {"private_ip": g["private_ip"], "public_ip": g["public_ip"],
                          "gw_subnet_id": g["subnet_id"], "public_subnet": g["subnet_cidr"]})
        self.assertEqual(primary["transit_gw_name"], scenarios.SPOKE_TRANSIT)
        self.assertEqual(primary["hagw_details"]["public_ip"], gateways["bed-spoke-hagw"]["public_ip"])
        [peer] = json.loads(self.controller_summary(cid, "bed-spoke-hagw"))["results"]
        self.assertEqual(peer["gw_subnet_id"], gateways["bed-spoke-hagw"]["subnet_id"])
        self.assertEqual(json.loads(self.controller_summary(cid, "bed-spoke-lone-hagw"))["results"], [])
        [hs] = json.loads(self.controller_summary(cid, "bed-hs-spoke"))["results"]
        self.assertIsNone(hs["hagw_details"])
        self.assertEqual([m["public_ip"] for m in hs["hagw_details_list"]],
                         [gateways["bed-hs-spoke-1"]["public_ip"], gateways["bed-hs-spoke-2"]["public_ip"]])
        self.assertEqual(json.loads(self.controller_summary(cid, scenarios.SPOKE_REFUSED)),
                         {"return": False, "reason": scenarios.SPOKE_REFUSAL})
        with self.assertRaises(ValueError):
            json.loads(self.controller_summary(cid, scenarios.SPOKE_MALFORMED))
        self.assertEqual(self.bed.controller_stats()["logins"], 1)
        self.assertEqual(self.bed.state()["controller_address"], self.bed.controller_address)
        self.assertEqual(self.bed.env()["BED_CONTROLLER_ADDRESS"], self.bed.controller_address)

    def test_natgw_edges(self):
        shapes = self.edges["shapes"]
        nats = self.ec2.describe_nat_gateways(Filters=self.vpc_filter(shapes))["NatGateways"]
        self.assertEqual([n["NatGatewayId"] for n in nats],
                         [shapes["nat_gateways"][k]["nat_gateway_id"] for k in ("c1", "a", "b", "c2")])
        self.assertEqual(nats[0]["SubnetId"], nats[3]["SubnetId"])
        self.assertTrue(all(n["ConnectivityType"] == "public" for n in nats))
        ab = self.ec2.describe_route_tables(RouteTableIds=[shapes["route_table_ab"]])["RouteTables"][0]
        to_nat = {r["DestinationCidrBlock"]: r.get("NatGatewayId") for r in ab["Routes"]}
        a, b = (shapes["nat_gateways"][k]["nat_gateway_id"] for k in ("a", "b"))
        self.assertEqual(to_nat, {"10.4.0.0/16": None, "0.0.0.0/0": a, "192.168.0.0/16": a, "172.16.0.0/12": b})
        self.assertEqual([x["SubnetId"] for x in ab["Associations"]],
                         [shapes["private_subnets"][k]["subnet_id"] for k in ("b1", "a1", "a2")])
        tables = self.ec2.describe_route_tables(Filters=self.vpc_filter(shapes))["RouteTables"]
        self.assertEqual(len(tables), 1 + len(shapes["filler_route_table_ids"]) + 2)

        main_only = self.edges["main_table_only"]
        main = self.route_table_of(main_only["private_subnet_id"])
        self.assertTrue(main["Associations"][0]["Main"])
        self.assertEqual(_default_target(main), main_only["nat_gateway"]["nat_gateway_id"])

        other = self.edges["other_zone"]
        self.assertEqual(self.subnet(other["private_subnet_id"])["AvailabilityZone"], "us-east-1b")
        self.assertEqual(_default_target(self.route_table_of(other["private_subnet_id"])),
                         other["nat_gateway"]["nat_gateway_id"])

        private_only = self.edges["private_only"]
        nats = self.ec2.describe_nat_gateways(Filters=self.vpc_filter(private_only))["NatGateways"]
        self.assertEqual([(n["NatGatewayId"], n["ConnectivityType"]) for n in nats],
                         [(private_only["private_nat_gateway_id"], "private")])

    def test_natgw30_each_gateway_has_a_private_subnet_in_its_zone(self):
        nats = self.ec2.describe_nat_gateways(Filters=self.vpc_filter(self.natgw30))["NatGateways"]
        self.assertEqual(len(nats), 30)
        by_id = {n["NatGatewayId"]: n for n in nats}
        for g in self.natgw30["gateways"]:
            nat = by_id[g["nat_gateway_id"]]
            self.assertEqual((nat["State"], nat["ConnectivityType"], nat["SubnetId"]),
                             ("available", "public", g["public_subnet_id"]))
            self.assertEqual(nat["NatGatewayAddresses"][0]["PublicIp"], g["public_ip"])
            private = self.subnet(g["private_subnet_id"])
            self.assertEqual(private["AvailabilityZone"], self.subnet(g["public_subnet_id"])["AvailabilityZone"])
            self.assertEqual(_default_target(self.route_table_of(g["private_subnet_id"])), g["nat_gateway_id"])
        self.assertEqual(len({g["zone"] for g in self.natgw30["gateways"]}), 3)

    def test_unknown_scenario(self):
        with self.assertRaises(bed.BedError):
            self.bed.seed("no-such-scenario")


if __name__ == "__main__":
    unittest.main()
