/*
 * Finds, for each spoke gateway the controller reports, its EC2 network interface, the subnets
 * routed through that interface, and their CIDRs, and writes them as the test configuration.
 * discover first runs the controller lookup; the classic mode runs it twice, once for the name and
 * once for the name plus "-hagw". It then maps each record to the interface carrying its public
 * address, and scans the VPC's route tables to give each mapped record the subnets of the tables
 * routing to its interface. The horizontally scaled mode also lists those subnets. Unless
 * args.info is set, each record becomes an entry and the list is written. Any exception before the
 * write ends in one error line, a trace and a recorded failure.
 */
#include <stdexcept>
#include <utility>

#include "bin/core/Globals.h"
#include "bin/core/ipv4.h"
#include "bin/core/test_config.h"
#include "bin/lib/spoke/Spoke.h"
#include "bin/lib/spoke/spoke_internal.h"
#include "platform/run_outcome.h"
#include "platform/stop.h"

using namespace spoke_internal;

namespace {

// Every element under `listKey` of every page of `operation` (a reply without it has none).
std::vector<sdk::Json> allPages(const sdk::Client& ec2, const std::string& operation,
                                const sdk::Json& params, const char* listKey) {
  // Every page from the client's paginate is read. A page without listKey adds nothing, so an
  // empty result is not an error here.
  std::vector<sdk::Json> out;
  for (const auto& page : ec2.paginate(operation, params)) {
    if (!page.contains(listKey)) continue;
    for (const auto& item : page.at(listKey)) out.push_back(item);
  }
  return out;
}

// A single-value EC2 filter: filter("vpc-id", v) gives {"Name": "vpc-id", "Values": [v]}.
sdk::Json filter(const std::string& name, const std::string& value) {
  return {{"Name", name}, {"Values", {value}}};
}

// Callers that ask for one id take .at(0), which throws when no subnet comes back.
std::vector<sdk::Json> subnets(const sdk::Client& ec2, const std::vector<std::string>& ids) {
  return allPages(ec2, "DescribeSubnets", {{"SubnetIds", ids}}, "Subnets");
}

// The interface map: interface id -> record, in the order each id was first stored; storing an
// id again replaces its record in place.
class InterfaceMap {
 public:
  // The linear search keeps the order in which ids were first stored, and that order becomes the
  // order of the written entries. A second record on the same interface replaces the first in its
  // original position.
  void store(const std::string& id, Spoke spoke) {
    for (auto& [key, value] : entries_) {
      if (key == id) {
        value = std::move(spoke);
        return;
      }
    }
    entries_.emplace_back(id, std::move(spoke));
  }
  // The pointer is valid only until the next store appends, since an append can move the vector's
  // elements.
  Spoke* find(const std::string& id) {
    for (auto& [key, value] : entries_) {
      if (key == id) return &value;
    }
    return nullptr;
  }
  std::vector<std::pair<std::string, Spoke>>& entries() { return entries_; }

 private:
  std::vector<std::pair<std::string, Spoke>> entries_;
};

// A record whose summary named no subnet of its own (a high-availability peer known only from
// its primary's summary) takes the subnet of the network interface that holds its private
// address.
void completeGatewaySubnet(const sdk::Client& ec2, const std::string& vpc, Spoke& spoke) {
  // A record that already has a subnet, or has no private address to search by, is left unchanged.
  if (!spoke.gw_subnet.empty() || spoke.gw_private_ip.empty()) return;
  const auto interfaces = allPages(
      ec2, "DescribeNetworkInterfaces",
      {{"Filters",
        {filter("vpc-id", vpc), filter("addresses.private-ip-address", spoke.gw_private_ip)}}},
      "NetworkInterfaces");
  if (interfaces.empty()) {
    throw std::runtime_error("no network interface of " + vpc + " holds the private address " +
                             spoke.gw_private_ip + " of spoke " + spoke.gw_name);
  }
  // The first interface holding the address gives the subnet, and one DescribeSubnets call gives
  // its CIDR; .at(0) throws when that subnet is not returned.
  spoke.gw_subnet = interfaces.front().at("SubnetId").get<std::string>();
  spoke.gw_subnet_cidr = subnets(ec2, {spoke.gw_subnet}).at(0).at("CidrBlock").get<std::string>();
}

}  // namespace

void Spoke::discover(bool horizontalScaling, const FinderArgs& args, const sdk::Client& ec2_client,
                     const std::string& controller_api_url, const std::string& CID,
                     const std::optional<std::string>& spoke_gw_name) {
  const auto logger = log();
  // Only the horizontally scaled search logs a heading line.
  if (horizontalScaling) logger->info("- find spoke gateway {} info", nameText(spoke_gw_name));
  try {
    // Records of the controller.
    std::vector<Spoke> records;
    bool requestFailed = false;
    if (horizontalScaling) {
      Lookup found = hsLookup(controller_api_url, CID, spoke_gw_name);
      requestFailed = found.failed;
      records = std::move(found.spokes);
    } else {
      Lookup primary = classicLookup(controller_api_url, CID, spoke_gw_name);
      // The peer is looked up under its own name. With no name, neither lookup matches anything.
      const std::optional<std::string> peerName =
          spoke_gw_name ? std::optional<std::string>(*spoke_gw_name + "-hagw") : std::nullopt;
      Lookup peer = classicLookup(controller_api_url, CID, peerName);
      // Records come in lookup order: first the primary lookup (with any hagw_details peer), then
      // the peer's own lookup. A peer found both ways appears twice and maps to one interface,
      // where the later record replaces the earlier.
      requestFailed = primary.failed || peer.failed;
      records = std::move(primary.spokes);
      for (auto& s : peer.spokes) records.push_back(std::move(s));
    }
    // The lookups logged why and recorded the failure; without the controller's answer there is
    // nothing to write.
    if (requestFailed) return;

    // The network interface of each gateway, by its public address.
    InterfaceMap spoke_enis;
    // Each record is moved into the map, so records must not be read after this loop.
    for (auto& record : records) {
      const auto interfaces =
          allPages(ec2_client, "DescribeNetworkInterfaces",
                   {{"Filters", {filter("addresses.association.public-ip", record.gw_public_ip)}}},
                   "NetworkInterfaces");
      // The first interface found is used. When none is found, the exception reaches the catch
      // below and nothing is written.
      if (interfaces.empty()) {
        throw std::runtime_error("no network interface carries the public address " +
                                 record.gw_public_ip + " of spoke " + record.gw_name);
      }
      spoke_enis.store(interfaces.front().at("NetworkInterfaceId").get<std::string>(),
                       std::move(record));
    }

    // The subnets whose route tables send traffic to one of those interfaces.
    const auto routeTables = allPages(ec2_client, "DescribeRouteTables",
                                      {{"Filters", {filter("vpc-id", args.vpc)}}}, "RouteTables");
    // A table adds all of its subnet associations once for each of its routes that targets a known
    // interface. A table with two such routes therefore adds its subnets twice. The main-table
    // association has no "SubnetId", so it adds nothing.
    for (const auto& table : routeTables) {
      for (const auto& route : table.value("Routes", sdk::Json::array())) {
        if (!route.contains("NetworkInterfaceId")) continue;
        Spoke* spoke = spoke_enis.find(route.at("NetworkInterfaceId").get<std::string>());
        if (spoke == nullptr) continue;
        for (const auto& association : table.value("Associations", sdk::Json::array())) {
          if (association.contains("SubnetId"))
            spoke->private_subnets.push_back(association.at("SubnetId"));
        }
      }
    }

    // The listing asks DescribeSubnets for every collected id, repeats included. Each line shows
    // the zone, id, CIDR and, when present, the "Name" tag. An interface without subnets prints
    // only its heading.
    if (horizontalScaling) {
      for (const auto& [id, spoke] : spoke_enis.entries()) {
        logger->info("- {} {} assigned to subnet(s):", spoke.gw_name, id);
        if (spoke.private_subnets.empty()) continue;
        for (const auto& subnet : subnets(ec2_client, spoke.private_subnets)) {
          std::string line = "  " + subnet.at("AvailabilityZone").get<std::string>() + " " +
                             subnet.at("SubnetId").get<std::string>() + " " +
                             subnet.at("CidrBlock").get<std::string>();
          for (const auto& tag : subnet.value("Tags", sdk::Json::array())) {
            if (tag.at("Key") == "Name") {
              line += " " + tag.at("Value").get<std::string>();
              break;
            }
          }
          logger->info("{}", line);
        }
      }
    }
    // Info mode stops here, before the empty-subnet check, so an interface without routes is only
    // listed and is not a failure.
    if (args.info) return;

    sdk::Json entries = sdk::Json::array();
    for (auto& [id, spoke] : spoke_enis.entries()) {
      // Checking here means toDict's at(0) never throws.
      if (spoke.private_subnets.empty()) {
        throw std::runtime_error("no route table of " + args.vpc + " sends traffic to " + id +
                                 " of spoke " + spoke.gw_name);
      }
      // Only the first routed subnet is written. Its CIDR costs one more DescribeSubnets call, and
      // routerAddress derives the router address from that CIDR.
      const std::string first = spoke.private_subnets.front();
      spoke.first_private_subnet_cidr =
          subnets(ec2_client, {first}).at(0).at("CidrBlock").get<std::string>();
      spoke.private_subnet_gw_ip = routerAddress(spoke.first_private_subnet_cidr);
      // For a peer without a subnet, this adds a DescribeNetworkInterfaces call and a
      // DescribeSubnets call after its private-subnet lookup.
      completeGatewaySubnet(ec2_client, args.vpc, spoke);
      entries.push_back(spoke.toDict());
    }

    // The text is logged before the file is written, so a failed write leaves the "test.config:"
    // lines in the log, followed by the error line.
    const std::string text = testConfigText(entries);
    logger->info("test.config:");
    logger->info("{}", text);
    writeTestConfig(Globals::TEST_CONFIG, entries);
  } catch (const std::exception& e) {
    // This catch receives exceptions from the EC2 calls, the checks above, a classic peer's
    // malformed details, and the write. The session id is masked before the text is logged, traced
    // and recorded.
    const std::string what = withoutCid(e.what(), CID);
    logger->error("  **Error** Failed to find the subnets of spoke {}. {}", nameText(spoke_gw_name),
                  what);
    orvanta::printTrace(e, what);
    RunOutcome::recordFailure("spoke discovery of " + nameText(spoke_gw_name) + ": " + what);
  }
}

void Spoke::findClassicSpokes(const FinderArgs& args, const sdk::Client& ec2_client,
                              const std::string& controller_api_url, const std::string& CID,
                              const std::optional<std::string>& spoke_gw_name) {
  // The classic mode: the named gateway plus a separate lookup of its "-hagw" peer.
  discover(false, args, ec2_client, controller_api_url, CID, spoke_gw_name);
}

void Spoke::findHsSpokes(const FinderArgs& args, const sdk::Client& ec2_client,
                         const std::string& controller_api_url, const std::string& CID,
                         const std::optional<std::string>& spoke_gw_name) {
  // The horizontally scaled mode: one lookup, a heading, and a subnet listing.
  discover(true, args, ec2_client, controller_api_url, CID, spoke_gw_name);
}
