#include "bin/lib/nat/nat.h"

#include <filesystem>
#include <set>
#include <stdexcept>
#include <utility>

#include "bin/core/Globals.h"
#include "bin/core/ipv4.h"
#include "bin/core/whole_file.h"
#include "bin/lib/s3/S3BackupCmd.h"
#include "platform/common.h"
#include "platform/stop.h"

namespace {

std::shared_ptr<spdlog::logger> natLog() { return toolshed::logger("bin.lib.nat"); }

// Logs `line` at error level, makes sure it is in the log file, and stops the run.
[[noreturn]] void stopWith(const std::string& line) {
  natLog()->error("{}", line);
  toolshed::Common::flush();
  orvanta::stopWithStatus(1);
}

// A history value in a log line: text as it stands, any other value as JSON.
std::string shown(const sdk::Json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

bool isVirtual(const std::string& natGwId) { return natGwId.starts_with(Globals::VIRTUAL_NATGW); }

// The records under `member` of every page of `operation`, in order.
sdk::Json allRecords(sdk::Client& client, const std::string& operation, const sdk::Json& params,
                     const std::string& member) {
  sdk::Json records = sdk::Json::array();
  for (const sdk::Json& page : client.paginate(operation, params)) {
    for (const sdk::Json& record : page.at(member)) records.push_back(record);
  }
  return records;
}

// `ids` with each id once, at its first place.
std::vector<std::string> firstOfEach(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& id : ids) {
    if (seen.insert(id).second) out.push_back(id);
  }
  return out;
}

// The subnets of `ids` (each id sent once, in first-seen order), every page of the reply.
sdk::Json describeSubnets(sdk::Client& ec2_client, const std::vector<std::string>& ids) {
  return allRecords(ec2_client, "DescribeSubnets", {{"SubnetIds", firstOfEach(ids)}}, "Subnets");
}

// --- the history file ------------------------------------------------------------------------

// What is wrong with `history` as a NAT history, or "" when it is in shape: a non-empty array
// whose first element is an object with "natgws", an array of objects that hold "nat_gw_id" as
// text and "subnet_id", virtual ones also "eip", "subnet_cidr" and "az" (values of any kind). An
// empty object or empty text as "natgws" is an empty list.
std::string historyFault(const sdk::Json& history) {
  if (!history.is_array()) return "its top-level value is not an array";
  if (history.empty()) return "its top-level array is empty";
  const sdk::Json& first = history.front();
  if (!first.is_object()) return "the first element of its top-level array is not an object";
  if (!first.contains("natgws"))
    return "the first element of its top-level array has no \"natgws\"";
  const sdk::Json& natgws = first.at("natgws");
  if (natgws.is_object() && natgws.empty()) return "";
  if (natgws.is_string() && natgws.get_ref<const std::string&>().empty()) return "";
  if (!natgws.is_array()) return "\"natgws\" is not an array";
  for (std::size_t i = 0; i < natgws.size(); ++i) {
    const sdk::Json& entry = natgws[i];
    const std::string where = "entry " + std::to_string(i + 1) + " of \"natgws\"";
    if (!entry.is_object()) return where + " is not an object";
    const auto id = entry.find("nat_gw_id");
    if (id == entry.end() || !id->is_string()) return where + " has no text \"nat_gw_id\"";
    std::vector<const char*> keys = {"subnet_id"};
    if (isVirtual(id->get<std::string>())) keys.insert(keys.end(), {"eip", "subnet_cidr", "az"});
    for (const char* key : keys) {
      if (!entry.contains(key)) return where + " has no \"" + std::string(key) + "\"";
    }
  }
  return "";
}

// The entries of the history file at `path`, or a stop that names the file and its fault.
sdk::Json readHistory(const std::string& path) {
  const std::string text = readWholeFile(path);
  const std::string line = "  **Error** cannot read natgws from " + path + ": ";
  if (text.empty()) stopWith(line + "the file is empty");
  sdk::Json history;
  try {
    history = sdk::Json::parse(text);
  } catch (const sdk::Json::parse_error& e) {
    // e.what() reads "[json.exception.parse_error.101] parse error at line 1, column 2: ...".
    const std::string what = e.what();
    const auto start = what.find("] ");
    stopWith(line + "it is not valid JSON (" +
             (start == std::string::npos ? what : what.substr(start + 2)) + ")");
  }
  const std::string fault = historyFault(history);
  if (!fault.empty()) stopWith(line + fault);
  const sdk::Json& natgws = history.front().at("natgws");
  return natgws.is_array() ? natgws : sdk::Json::array();
}

}  // namespace

// --- NatGwInfo -------------------------------------------------------------------------------

NatGwInfo::NatGwInfo(std::string nat_gw_id, sdk::Json subnet_id, sdk::Json public_ip,
                     std::optional<std::string> private_ip)
    : nat_gw_id(std::move(nat_gw_id)),
      nat_gw_ip(std::move(private_ip)),
      nat_gw_public_ip(std::move(public_ip)),
      subnet_id(std::move(subnet_id)) {}

TestSubnetEntry NatGwInfo::toDict() const {
  auto textOrNull = [](const std::optional<std::string>& v) {
    return v ? sdk::Json(*v) : sdk::Json(nullptr);
  };
  TestSubnetEntry entry = TestSubnetEntry::object();
  entry["nat_gw_id"] = nat_gw_id;
  entry["gw_private_ip"] = textOrNull(nat_gw_ip);
  entry["gw_public_ip"] = nat_gw_public_ip;
  entry["gw_subnet_id"] = subnet_id;
  entry["gw_subnet_cidr"] = subnet_cidr;
  entry["private_subnet_id"] = private_subnet_id;
  entry["private_subnet_cidr"] = private_subnet_cidr;
  entry["private_subnet_gw_ip"] = private_subnet_gw_ip;
  return entry;
}

// --- Nat -------------------------------------------------------------------------------------

sdk::Json Nat::get_existing_natgws(sdk::Client& ec2_client,
                                   const std::optional<std::string>& nat_gw_tag,
                                   const std::string& vpc) {
  sdk::Json filters = {
      {{"Name", "vpc-id"}, {"Values", {vpc}}},
      {{"Name", "state"}, {"Values", {"available"}}},
  };
  if (nat_gw_tag && !nat_gw_tag->empty()) {
    natLog()->info("{}", "NAT gateway tag specified " + *nat_gw_tag);
    const auto colon = nat_gw_tag->find(':');
    if (colon == std::string::npos) {
      throw std::invalid_argument("NAT gateway tag is not key:value: " + *nat_gw_tag);
    }
    const auto second = nat_gw_tag->find(':', colon + 1);
    const std::string key = nat_gw_tag->substr(0, colon);
    const std::string value = nat_gw_tag->substr(
        colon + 1, second == std::string::npos ? std::string::npos : second - colon - 1);
    filters.push_back({{"Name", "tag:" + key}, {"Values", {value}}});
  }
  // The service model names this operation's filter list "Filter" (the other listings: "Filters").
  return allRecords(ec2_client, "DescribeNatGateways", {{"Filter", filters}}, "NatGateways");
}

NatGwMap Nat::get_natgw_infos(sdk::Client& ec2_client, const std::string& vpc) {
  const sdk::Json natgws = Nat::get_existing_natgws(ec2_client, std::nullopt, vpc);

  NatGwMap bySubnet;
  for (const sdk::Json& natgw : natgws) {
    if (natgw.value("ConnectivityType", sdk::Json()) != "public") continue;
    const sdk::Json& address = natgw.at("NatGatewayAddresses").at(0);
    const std::string subnet = natgw.at("SubnetId").get<std::string>();
    bySubnet[subnet] = std::make_shared<NatGwInfo>(
        natgw.at("NatGatewayId").get<std::string>(), subnet,
        address.at("PublicIp").get<std::string>(), address.at("PrivateIp").get<std::string>());
  }

  std::vector<std::string> subnetIds;
  for (const auto& [subnet, info] : bySubnet) subnetIds.push_back(subnet);
  if (subnetIds.empty()) stopWith("  **Error** No available public NAT gateway found in " + vpc);

  for (const sdk::Json& subnet : describeSubnets(ec2_client, subnetIds)) {
    NatGwInfo& info = *bySubnet.at(subnet.at("SubnetId").get<std::string>());
    info.subnet_cidr = subnet.at("CidrBlock").get<std::string>();
    info.az = subnet.at("AvailabilityZone").get<std::string>();
  }

  NatGwMap byId;
  for (const auto& [subnet, info] : bySubnet) byId[info->nat_gw_id] = info;
  return byId;
}

NatGwMap Nat::filterBySubnetInHistory(const FinderArgs& args, const NatGwMap& natGwInfos) {
  const sdk::Json history = readHistory(args.backup_folder + "/history.json");

  // A value that is not text equals no gateway's subnet id.
  std::set<sdk::Json> subnets;
  for (const sdk::Json& entry : history) subnets.insert(entry.at("subnet_id"));

  NatGwMap filteredNatGwInfos;
  for (const auto& [id, info] : natGwInfos) {
    if (subnets.contains(info->subnet_id)) filteredNatGwInfos[id] = info;
  }

  NatGwMap virtualNatGwInfos;
  for (const sdk::Json& entry : history) {
    const std::string id = entry.at("nat_gw_id").get<std::string>();
    if (!isVirtual(id)) continue;
    auto info =
        std::make_shared<NatGwInfo>(id, entry.at("subnet_id"), entry.at("eip"), std::nullopt);
    info->subnet_cidr = entry.at("subnet_cidr");
    info->az = entry.at("az");
    virtualNatGwInfos[id] = info;
  }

  NatGwMap result = virtualNatGwInfos;
  for (const auto& [id, info] : filteredNatGwInfos) result[id] = info;
  return result;
}

void Nat::findNatGws(const FinderArgs& args, sdk::Client& ec2_client, sdk::Client* s3_client) {
  auto log = natLog();
  NatGwMap natGwInfos = Nat::get_natgw_infos(ec2_client, args.vpc);

  const std::string historyPath = args.backup_folder + "/history.json";
  std::error_code ec;
  if (std::filesystem::exists(historyPath, ec)) {
    log->info("{}", "- found " + historyPath);
    natGwInfos = Nat::filterBySubnetInHistory(args, natGwInfos);
  }

  // Routed subnets: every association of a table that has a route to a gateway of the map.
  const sdk::Json routeTables =
      allRecords(ec2_client, "DescribeRouteTables",
                 {{"Filters", {{{"Name", "vpc-id"}, {"Values", {args.vpc}}}}}}, "RouteTables");
  for (const sdk::Json& table : routeTables) {
    for (const sdk::Json& route : table.at("Routes")) {
      const auto natGw = route.find("NatGatewayId");
      if (natGw == route.end() || !natGw->is_string()) continue;
      const auto gateway = natGwInfos.find(natGw->get<std::string>());
      if (gateway == natGwInfos.end()) continue;
      for (const sdk::Json& association : table.at("Associations")) {
        const auto subnet = association.find("SubnetId");
        if (subnet != association.end()) {
          gateway->second->private_subnets.push_back(subnet->get<std::string>());
        }
      }
    }
  }

  // Real gateways: the first routed subnet of their own zone. Once a virtual gateway has been
  // met (they all come first), every routed subnet is also recorded under its zone.
  struct Recorded {
    std::string subnet_cidr;
    std::string subnet_id;
  };
  nlohmann::ordered_map<std::string, std::vector<Recorded>> az_2_subnet_map;
  bool virtualNatGwFound = false;
  for (const auto& [id, info] : natGwInfos) {
    if (isVirtual(info->nat_gw_id)) {
      virtualNatGwFound = true;
      continue;
    }
    const std::string noSubnet =
        "  **Error** cannot find a private subnet that points to NAT gw " + info->nat_gw_id;
    if (info->private_subnets.empty()) stopWith(noSubnet);
    const sdk::Json subnets = describeSubnets(ec2_client, info->private_subnets);
    if (virtualNatGwFound) {
      for (const sdk::Json& subnet : subnets) {
        az_2_subnet_map[subnet.at("AvailabilityZone").get<std::string>()].push_back(
            {subnet.at("CidrBlock").get<std::string>(), subnet.at("SubnetId").get<std::string>()});
      }
    }
    for (const sdk::Json& subnet : subnets) {
      if (subnet.at("AvailabilityZone").get<std::string>() != info->az) continue;
      info->private_subnet_cidr = subnet.at("CidrBlock").get<std::string>();
      info->private_subnet_id = subnet.at("SubnetId").get<std::string>();
      info->private_subnet_gw_ip = routerAddress(info->private_subnet_cidr);
      break;
    }
    if (info->private_subnet_id.empty()) stopWith(noSubnet + " in the same AZ " + shown(info->az));
  }

  // Virtual gateways: the first subnet recorded for their zone.
  if (virtualNatGwFound) {
    for (const auto& [id, info] : natGwInfos) {
      if (!isVirtual(info->nat_gw_id)) continue;
      // A zone that is not text names no recorded zone.
      const auto zone = info->az.is_string() ? az_2_subnet_map.find(info->az.get<std::string>())
                                             : az_2_subnet_map.end();
      if (zone == az_2_subnet_map.end()) {
        stopWith("  **Error** cannot find a private subnet that points to NAT gw " +
                 info->nat_gw_id + " in the same AZ " + shown(info->az));
      }
      const Recorded& first = zone->second.front();
      info->private_subnet_cidr = first.subnet_cidr;
      info->private_subnet_id = first.subnet_id;
      info->private_subnet_gw_ip = routerAddress(first.subnet_cidr);
    }
  }

  sdk::Json entries = sdk::Json::array();
  for (const auto& [id, info] : natGwInfos) entries.push_back(info->toDict());
  log->info("{}", "test.config:");
  log->info("{}", testConfigText(entries));
  writeTestConfig(Globals::TEST_CONFIG, entries);

  if (args.s3_bucket && !args.s3_bucket->empty()) {
    S3BackupCmd(s3_client, ".", args.s3_bucket, args.backup_folder + "/" + args.output_test_config)
        .uploadAFile();
    toolshed::Common::flush();
    S3BackupCmd(s3_client, ".", args.s3_bucket, args.backup_folder + "/log/orvanta_benchkit.log")
        .uploadAFile();
  }
}
