// AWS endpoints from the partition data (sdk/models/endpoints.json: the aws, aws-cn and
// aws-us-gov partitions), resolved the way botocore's endpoint resolver reads that data.
#pragma once

#include <optional>
#include <string>

namespace sdk {

struct PartitionEndpoint {
  std::string hostname;       // "ec2.cn-north-1.amazonaws.com.cn"
  std::string signingRegion;  // the credential scope's region, else the region asked for
  std::string partition;      // "aws", "aws-cn", "aws-us-gov"
};

// The endpoint of `service` in `region` (nothing: the service's partition-wide endpoint in the
// aws partition, for global services such as IAM), in its FIPS and/or dual-stack variant when
// asked. Returns nullopt when no partition knows the region. Throws sdk::Error when the service
// has no such variant there, or no region was given for a regional service.
std::optional<PartitionEndpoint> partitionEndpoint(const std::string& service,
                                                   const std::optional<std::string>& region,
                                                   bool fips = false, bool dualstack = false);

// The endpoint a client of `service` uses in `region`: partitionEndpoint(), except where
// botocore's clients follow the service's own endpoint rules rather than the partition data.
// IAM's partition-wide endpoint has FIPS and dual-stack hosts of their own there (the partition's
// host templates would put the endpoint's name, "aws-cn-global", in place of a region), and S3
// has no FIPS endpoint in China. Throws sdk::Error as partitionEndpoint() does, and for a variant
// those rules refuse.
std::optional<PartitionEndpoint> serviceEndpoint(const std::string& service,
                                                 const std::optional<std::string>& region,
                                                 bool fips = false, bool dualstack = false);

}  // namespace sdk
