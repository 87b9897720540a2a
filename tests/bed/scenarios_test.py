"""The seeded scenarios, as boto3 sees them through the bed's proxy."""

import unittest

import bed


def _name(tags):
    return {t["Key"]: t["Value"] for t in tags or []}.get("Name")


def _default_target(route_table):
    routes = [r for r in route_table["Routes"] if r.get("DestinationCidrBlock") == "0.0.0.0/0"]
    if not routes:
        return None
    return routes[0].get("NatGatewayId") or routes[0].get("GatewayId")


class ScenarioTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.bed = bed.Bed().start()
        try:
            cls.natgw = cls.bed.seed("natgw")
            cls.empty = cls.bed.seed("empty")
            cls.ec2 = cls.bed.client("ec2", via_proxy=True)
        except BaseException:
            cls.bed.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.bed.stop()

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

    def test_unknown_scenario(self):
        with self.assertRaises(bed.BedError):
            self.bed.seed("no-such-scenario")


if __name__ == "__main__":
    unittest.main()
