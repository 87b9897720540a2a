"""Where moto answers differently from EC2 in a way the tests depend on, the bed makes it answer
as EC2 does. apply() is called in the process that runs moto before it serves anyone, and may be
called again.

- An Elastic IP associated with the primary network interface of an instance (AssociateAddress
  with NetworkInterfaceId) belongs to that instance, as when it is associated by InstanceId:
  DescribeAddresses shows its InstanceId and its "instance-id" filter finds it. moto records the
  instance only for an association by InstanceId.
- DescribeNetworkInterfaces filters by the public address associated with an interface
  ("association.public-ip", "addresses.association.public-ip"), which moto lacks.
"""

_MARK = "_bed_patched"


def _patch_eip_instance_of_primary_interface():
    from moto.ec2.models.elastic_ip_addresses import ElasticAddressBackend

    original = ElasticAddressBackend.associate_address
    if getattr(original, _MARK, False):
        return

    def associate_address(self, instance=None, eni=None, address=None, allocation_id=None,
                          reassociate=False):
        eip = original(self, instance=instance, eni=eni, address=address,
                       allocation_id=allocation_id, reassociate=reassociate)
        owner = getattr(eni, "instance", None) if eni is not None else None
        if instance is None and owner is not None and getattr(eni, "device_index", None) == 0:
            eip.instance = owner
        return eip

    setattr(associate_address, _MARK, True)
    ElasticAddressBackend.associate_address = associate_address


def _patch_eni_public_ip_filter():
    from moto.ec2.models.elastic_network_interfaces import NetworkInterface

    plain = NetworkInterface.get_filter_value
    if getattr(plain, _MARK, False):
        return

    def get_filter_value(self, filter_name, method_name=None):
        if filter_name in ("association.public-ip", "addresses.association.public-ip"):
            return self.public_ip
        return plain(self, filter_name, method_name)

    setattr(get_filter_value, _MARK, True)
    NetworkInterface.get_filter_value = get_filter_value


def apply():
    _patch_eip_instance_of_primary_interface()
    _patch_eni_public_ip_filter()
