// Spoke gateway discovery: the record of one spoke gateway of the controller, the controller's
// gateway summaries, and the search for the private subnets routed through each gateway's
// network interface, written as a test configuration.
//
// Logs through "orvanta_benchkit.bin.lib.spoke". Never ends the process: a failure is logged,
// recorded in RunOutcome and leaves no test configuration.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "bin/core/finder_args.h"
#include "platform/apiwire.h"
#include "sdk/client.h"
#include "sdk/json.h"

class Spoke {
 public:
  // Name of the transit gateway the spoke gateway is attached to; nullopt when the controller
  // reports null. Every operation treats nullopt like "".
  std::optional<std::string> transit_name = "";
  std::string gw_private_ip;
  std::string gw_name;
  // The discovery finds the gateway's network interface by this address.
  std::string gw_public_ip;
  std::string gw_subnet;       // id of the gateway's own subnet
  std::string gw_subnet_cidr;  // its IPv4 CIDR
  // Subnets whose route tables send traffic to the gateway's interface, in the order found.
  std::vector<std::string> private_subnets;
  std::string first_private_subnet_cidr;
  std::string private_subnet_gw_ip;  // the router address of first_private_subnet_cidr

  // True when the record has a private address or a transit name.
  bool isDefined() const;
  // Logs one line: the missing private address (error), no transit attachment, or the transit.
  void checkStatus() const;
  // The spoke form of a test-configuration entry: "gw_name", "gw_private_ip", "gw_subnet_id",
  // "gw_subnet_cidr", "private_subnet_id" (the first private subnet), "private_subnet_cidr",
  // "private_subnet_gw_ip", in this order. Throws std::out_of_range without a private subnet.
  sdk::Json toDict() const;

  // Sends "list_vpcs_summary" to the controller (GET, the payload as the query) and returns the
  // answer unread. Throws apiwire::ApiError when no answer comes.
  static apiwire::ApiReply list_gateway_info(
      const std::string& api_endpoint_url = "", const std::string& CID = "",
      const std::string& vpc_access_account_name = "", const std::string& kly_gw_only = "no",
      const std::optional<std::string>& gw_name = std::nullopt,
      const std::string& keyword_for_log = "orv-migration-function---");

  // The classic lookup: the gateway named `spoke_gw_name` and, when its summary describes one,
  // its high-availability peer (without subnet). Empty when the controller knows no such gateway,
  // and when the request fails (then an error line is logged and a failure recorded). A summary
  // that cannot be made into records (a private address that is not text, peer details that are
  // not an object) throws.
  static std::vector<Spoke> getSpokeInfo(const std::string& api_endpoint_url = "",
                                         const std::string& CID = "",
                                         const std::optional<std::string>& spoke_gw_name = "");

  // A record from one gateway summary; logs its checkStatus line. Throws (nothing logged) when
  // "private_ip", "gw_name", "public_ip", "gw_subnet_id" or "public_subnet" is missing or is not
  // text, or "transit_gw_name" is neither text nor null.
  static Spoke createSpoke(const sdk::Json& info);

  // The horizontally scaled lookup: every gateway named `spoke_gw_name` and the members listed
  // with it. Empty when the controller knows none, and when the request or the reading of the
  // reply fails (then an error line and a trace are written and a failure recorded).
  static std::vector<Spoke> getHsSpokeInfo(const std::string& api_endpoint_url = "",
                                           const std::string& CID = "",
                                           const std::optional<std::string>& spoke_gw_name = "");

  // Write the test configuration at Globals::TEST_CONFIG for a classic spoke gateway and its
  // high-availability peer, or for a horizontally scaled one (which also lists each interface's
  // subnets); with args.info nothing is written. A failed controller request and any failure of
  // the discovery leave no file, log an error line and record a failure in RunOutcome.
  static void findClassicSpokes(const FinderArgs& args, const sdk::Client& ec2_client,
                                const std::string& controller_api_url, const std::string& CID,
                                const std::optional<std::string>& spoke_gw_name);
  static void findHsSpokes(const FinderArgs& args, const sdk::Client& ec2_client,
                           const std::string& controller_api_url, const std::string& CID,
                           const std::optional<std::string>& spoke_gw_name);

 private:
  struct Lookup {
    std::vector<Spoke> spokes;
    bool failed = false;  // the request failed or the controller said no
  };
  static Lookup classicLookup(const std::string& api_endpoint_url, const std::string& CID,
                              const std::optional<std::string>& spoke_gw_name);
  static Lookup hsLookup(const std::string& api_endpoint_url, const std::string& CID,
                         const std::optional<std::string>& spoke_gw_name);
  static void discover(bool horizontalScaling, const FinderArgs& args,
                       const sdk::Client& ec2_client, const std::string& controller_api_url,
                       const std::string& CID, const std::optional<std::string>& spoke_gw_name);
};
