"""The bed's moto, started as the bed starts it, answers as EC2 does where moto_patches says."""

import unittest

from bed_case import BedCase


class EipOfPrimaryInterfaceTest(BedCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.ec2 = cls.bed.client("ec2", via_proxy=True)
        vpc = cls.ec2.create_vpc(CidrBlock="10.77.0.0/16")["Vpc"]["VpcId"]
        cls.subnet = cls.ec2.create_subnet(VpcId=vpc, CidrBlock="10.77.1.0/24")["Subnet"]["SubnetId"]
        cls.image = cls.ec2.describe_images(Owners=["amazon"])["Images"][0]["ImageId"]

    def launch(self):
        instance = self.ec2.run_instances(ImageId=self.image, MinCount=1, MaxCount=1,
                                          SubnetId=self.subnet)["Instances"][0]
        return instance["InstanceId"], instance["NetworkInterfaces"][0]["NetworkInterfaceId"]

    def second_interface(self, instance_id):
        eni = self.ec2.create_network_interface(SubnetId=self.subnet)["NetworkInterface"]["NetworkInterfaceId"]
        self.ec2.attach_network_interface(DeviceIndex=1, InstanceId=instance_id, NetworkInterfaceId=eni)
        return eni

    def address(self, allocation_id):
        return self.ec2.describe_addresses(AllocationIds=[allocation_id])["Addresses"][0]

    def by_instance(self, instance_id, public_ip):
        return self.ec2.describe_addresses(Filters=[{"Name": "instance-id", "Values": [instance_id]}],
                                           PublicIps=[public_ip])["Addresses"]

    def test_associations(self):
        cases = [
            # (name, associate with, instance recorded)
            ("primary interface", "primary", True),
            ("instance id", "instance", True),
            ("second interface", "second", False),
            ("unattached interface", "loose", False),
        ]
        for name, target, recorded in cases:
            with self.subTest(name):
                instance_id, primary = self.launch()
                params = {
                    "primary": {"NetworkInterfaceId": primary},
                    "instance": {"InstanceId": instance_id},
                    "second": {"NetworkInterfaceId": self.second_interface(instance_id)},
                    "loose": {"NetworkInterfaceId": self.ec2.create_network_interface(
                        SubnetId=self.subnet)["NetworkInterface"]["NetworkInterfaceId"]},
                }[target]
                allocated = self.ec2.allocate_address(Domain="vpc")
                self.ec2.associate_address(AllocationId=allocated["AllocationId"], **params)
                address = self.address(allocated["AllocationId"])
                self.assertEqual(address.get("InstanceId") == instance_id, recorded, address)
                found = self.by_instance(instance_id, allocated["PublicIp"])
                self.assertEqual([a["AllocationId"] for a in found],
                                 [allocated["AllocationId"]] if recorded else [])
                if target != "loose":
                    self.assertEqual(address["NetworkInterfaceId"], params.get("NetworkInterfaceId", primary))

    def test_disassociation_forgets_the_instance(self):
        instance_id, primary = self.launch()
        allocated = self.ec2.allocate_address(Domain="vpc")
        association = self.ec2.associate_address(AllocationId=allocated["AllocationId"],
                                                 NetworkInterfaceId=primary)["AssociationId"]
        self.ec2.disassociate_address(AssociationId=association)
        self.assertEqual(self.address(allocated["AllocationId"]).get("InstanceId", ""), "")
        self.assertEqual(self.by_instance(instance_id, allocated["PublicIp"]), [])

    def test_apply_twice_patches_once(self):
        import moto_patches
        from moto.ec2.models.elastic_ip_addresses import ElasticAddressBackend

        moto_patches.apply()
        first = ElasticAddressBackend.associate_address
        moto_patches.apply()
        self.assertIs(ElasticAddressBackend.associate_address, first)


if __name__ == "__main__":
    unittest.main()
