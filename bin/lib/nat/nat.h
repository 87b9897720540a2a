// NAT gateway discovery: the public NAT gateways of a VPC, the private subnets routed through
// them, the virtual NAT gateways of the history file, and the test configuration they make.
//
// Every operation logs through "orvanta_benchkit.bin.lib.nat" and keeps nothing between calls.
// A stop (orvanta::stopWithStatus(1), which throws orvanta::Stop) is logged at error level, and
// the log is flushed before it.
// Errors of the services, of the file system and of the bucket copies are not caught here: they
// reach the caller.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bin/core/finder_args.h"
#include "bin/core/test_config.h"
#include "sdk/client.h"
#include "sdk/json.h"

// One NAT gateway, real or virtual, and the private subnet chosen to test it.
class NatGwInfo {
 public:
  // The third parameter becomes nat_gw_public_ip, the fourth nat_gw_ip; nothing is checked.
  // A virtual gateway's subnet and address are the history's values as they stand, text or not.
  NatGwInfo(std::string nat_gw_id, sdk::Json subnet_id, sdk::Json public_ip,
            std::optional<std::string> private_ip);

  // The entry of the test configuration, with exactly these keys in this order: "nat_gw_id",
  // "gw_private_ip", "gw_public_ip", "gw_subnet_id", "gw_subnet_cidr", "private_subnet_id",
  // "private_subnet_cidr", "private_subnet_gw_ip". nullopt and null fields become null.
  TestSubnetEntry toDict() const;

  std::string nat_gw_id;
  std::optional<std::string> nat_gw_ip;  // none for a virtual NAT gateway
  sdk::Json nat_gw_public_ip;
  sdk::Json subnet_id;    // the gateway's own (public) subnet
  sdk::Json subnet_cidr;  // null until its subnet is known
  std::string private_subnet_id;
  std::vector<std::string> private_subnets;  // routed to this gateway, in order found, repeats kept
  std::string private_subnet_cidr;
  std::string private_subnet_gw_ip;
  sdk::Json az = "";  // a real gateway's zone, or a virtual one's history value
};

// NAT gateway id -> record, in insertion order. Storing an id that is already there replaces
// the record and keeps the id at its first place. Records are shared between the maps that the
// operations hand on.
using NatGwMap = nlohmann::ordered_map<std::string, std::shared_ptr<NatGwInfo>>;

// The operations of the library; never instantiated.
class Nat {
 public:
  Nat() = delete;

  // The available NAT gateways of `vpc` in EC2's shape and order (every page), narrowed to
  // those tagged key=value when `nat_gw_tag` is "key:value" (further ":" parts unused; empty
  // counts as none). Throws std::invalid_argument, after logging the tag, when the tag has no
  // ":".
  static sdk::Json get_existing_natgws(sdk::Client& ec2_client,
                                       const std::optional<std::string>& nat_gw_tag,
                                       const std::string& vpc);

  // The available public NAT gateways of `vpc`, keyed by gateway id, with their subnet's CIDR
  // block and zone; one record per gateway subnet (the last gateway listed for it, at the place
  // of the first). Stops when there is none.
  static NatGwMap get_natgw_infos(sdk::Client& ec2_client, const std::string& vpc);

  // The gateways of `natGwInfos` whose subnet the history file (backup folder +
  // "/history.json") lists, preceded by the virtual NAT gateways it lists (ids beginning with
  // Globals::VIRTUAL_NATGW), each virtual id once, at its first place, with its last entry's
  // values, taken over as they stand (only "nat_gw_id" has to be text; a "subnet_id" that is not
  // text matches no gateway). `natGwInfos` is not changed. A file that is not in the history's
  // shape stops the run after an error line that names the file and the fault; a file that cannot
  // be opened or read throws std::system_error.
  static NatGwMap filterBySubnetInHistory(const FinderArgs& args, const NatGwMap& natGwInfos);

  // Finds a private subnet in its own zone for every public NAT gateway of `args.vpc` (and a
  // routed subnet of its zone for every virtual one), writes the test configuration to
  // Globals::TEST_CONFIG, then, when `args.s3_bucket` is a non-empty name, copies it and the run
  // log to the bucket, in that order. Stops, before anything is written or copied, when a
  // gateway has no fitting private subnet.
  static void findNatGws(const FinderArgs& args, sdk::Client& ec2_client, sdk::Client* s3_client);
};
