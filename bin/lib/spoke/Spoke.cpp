/*
 * Turns the controller's "list_vpcs_summary" reply into Spoke records and builds each record's
 * test-configuration entry. askController sends the request through list_gateway_info, and it logs
 * and records a refusal. classicLookup and hsLookup then walk the reply's "results", keep the
 * entries whose "gw_name" equals the asked name and make records with createSpoke. They return a
 * Lookup whose failed flag tells discover not to write anything. Errors are logged with the
 * session id masked by withoutCid and recorded in RunOutcome. The public getSpokeInfo and
 * getHsSpokeInfo drop the flag and return only the records.
 */
#include "bin/lib/spoke/Spoke.h"

#include <stdexcept>

#include "bin/lib/spoke/spoke_internal.h"
#include "platform/common.h"
#include "platform/run_outcome.h"
#include "platform/stop.h"

namespace spoke_internal {

// Shared through spoke_internal with the discovery code, so both files log under this one name.
std::shared_ptr<spdlog::logger> log() { return toolshed::logger("bin.lib.spoke"); }

// Log lines and failure records use this when no name was asked, so they read "spoke None".
std::string nameText(const std::optional<std::string>& name) { return name ? *name : "None"; }

// Accepts only a JSON string; null or any other type throws std::invalid_argument naming the key
// and the value's type_name.
std::string text(const sdk::Json& value, const char* key) {
  if (!value.is_string()) {
    throw std::invalid_argument(std::string("\"") + key + "\" is " + value.type_name() +
                                ", not text");
  }
  return value.get<std::string>();
}

// Masks the session id with "***" through apiwire::replaced, so that logged and recorded error
// texts do not carry it.
std::string withoutCid(const std::string& text, const std::string& CID) {
  return apiwire::replaced(text, CID, "***");
}

// Null gives nullopt and a string gives its text; any other type throws as in text.
std::optional<std::string> textOrNone(const sdk::Json& value, const char* key) {
  if (value.is_null()) return std::nullopt;
  return text(value, key);
}

}  // namespace spoke_internal

using namespace spoke_internal;

namespace {

// The reply's "results", which must be an array.
const sdk::Json& results(const sdk::Json& reply) {
  // A missing "results" key throws from at(), and so does a non-array through the check below;
  // both errors reach a lookup's catch.
  const sdk::Json& r = reply.at("results");
  if (!r.is_array())
    throw std::invalid_argument(std::string("\"results\" is ") + r.type_name() + ", not an array");
  return r;
}

// Only an asked name can match, and only against a string "gw_name". With nullopt no entry
// matches, so a lookup without a name finds nothing. An entry without "gw_name" throws from at().
bool matches(const sdk::Json& entry, const std::optional<std::string>& name) {
  const sdk::Json& gwName = entry.at("gw_name");
  return name && gwName.is_string() && gwName.get<std::string>() == *name;
}

// The reply of one "list_vpcs_summary" request, or nullopt after the controller's refusal has
// been logged.
std::optional<sdk::Json> askController(const std::string& url, const std::string& cid,
                                       const std::optional<std::string>& name) {
  // Asks with an empty account name and kly_gw_only "no", filtered by the gateway name. A failed
  // request or an unreadable reply throws to the caller's try.
  const sdk::Json reply = Spoke::list_gateway_info(url, cid, "", "no", name).json();
  // A refusal is only what apiwire::returnsFalse says of "return". The reply's "reason" is then
  // required, because at() throws without it.
  if (apiwire::returnsFalse(reply.at("return"))) {
    const sdk::Json& reason = reply.at("reason");
    // A controller may repeat the session id in its reason.
    const std::string why = withoutCid(apiwire::fieldText(reason), cid);
    log()->error("  **Error** Failed to get gateway info from controller. {}", why);
    // The recorded failure makes the run's status fail. The nullopt return lets the lookup set its
    // failed flag without logging a second line.
    RunOutcome::recordFailure("controller refused the gateway summary of " + nameText(name) + ": " +
                              why);
    return std::nullopt;
  }
  return reply;
}

// Logs and records a failed lookup; returns the error's text without the session id.
std::string lookupFailed(const std::optional<std::string>& name, const std::exception& e,
                         const std::string& CID) {
  // The masked text is returned so that hsLookup can pass it on to printTrace.
  const std::string what = withoutCid(e.what(), CID);
  log()->error("  **Error** Failed to receive transit gateway info for spoke {}. {}",
               nameText(name), what);
  RunOutcome::recordFailure("gateway summary of " + nameText(name) + ": " + what);
  return what;
}

}  // namespace

// A transit name that is nullopt or empty counts as absent, so a record with neither a private
// address nor a non-empty transit name is undefined.
bool Spoke::isDefined() const {
  if (!gw_private_ip.empty()) return true;
  return transit_name.has_value() && !transit_name->empty();
}

// The private address is checked first, so a record without one logs the error line even when it
// has a transit name.
void Spoke::checkStatus() const {
  if (gw_private_ip.empty()) {
    log()->error("  **Error** spoke {} private_ip not found", gw_name);
  } else if (!transit_name || transit_name->empty()) {
    log()->info("  spoke {} is not attached to a transit", gw_name);
  } else {
    log()->info("  found {}", *transit_name);
  }
}

// The private_subnets.at(0) call needs at least one private subnet; discover checks for that
// before it calls toDict.
sdk::Json Spoke::toDict() const {
  sdk::Json entry = sdk::Json::object();
  entry["gw_name"] = gw_name;
  entry["gw_private_ip"] = gw_private_ip;
  entry["gw_subnet_id"] = gw_subnet;
  entry["gw_subnet_cidr"] = gw_subnet_cidr;
  entry["private_subnet_id"] = private_subnets.at(0);
  entry["private_subnet_cidr"] = first_private_subnet_cidr;
  entry["private_subnet_gw_ip"] = private_subnet_gw_ip;
  return entry;
}

apiwire::ApiReply Spoke::list_gateway_info(const std::string& api_endpoint_url,
                                           const std::string& CID,
                                           const std::string& vpc_access_account_name,
                                           const std::string& kly_gw_only,
                                           const std::optional<std::string>& gw_name,
                                           const std::string& keyword_for_log) {
  const std::string request_method = "GET";
  sdk::Json payload = sdk::Json::object();
  payload["action"] = "list_vpcs_summary";
  payload["CID"] = CID;
  payload["account_name"] = vpc_access_account_name;
  payload["kly_gw_only"] = kly_gw_only;
  // A nullopt name is sent as JSON null; the key is never left out of the payload.
  payload["gateway_name"] = gw_name ? sdk::Json(*gw_name) : sdk::Json(nullptr);
  return apiwire::_send_orvanta_api(api_endpoint_url, request_method, payload, keyword_for_log,
                                    "    ");
}

// When "transit_gw_name" is absent, transit_name keeps its "" default; only a present null makes
// it nullopt. Keys are read in this order, so the first bad key decides the exception text.
Spoke Spoke::createSpoke(const sdk::Json& info) {
  Spoke spoke;
  spoke.gw_private_ip = text(info.at("private_ip"), "private_ip");
  if (info.contains("transit_gw_name")) {
    spoke.transit_name = textOrNone(info.at("transit_gw_name"), "transit_gw_name");
  }
  spoke.gw_name = text(info.at("gw_name"), "gw_name");
  spoke.gw_public_ip = text(info.at("public_ip"), "public_ip");
  spoke.gw_subnet = text(info.at("gw_subnet_id"), "gw_subnet_id");
  spoke.gw_subnet_cidr = text(info.at("public_subnet"), "public_subnet");
  // Each record made here logs exactly one status line before it is returned.
  spoke.checkStatus();
  return spoke;
}

Spoke::Lookup Spoke::classicLookup(const std::string& api_endpoint_url, const std::string& CID,
                                   const std::optional<std::string>& spoke_gw_name) {
  // The matching summaries, each found to hold every key that the records are made from.
  std::vector<sdk::Json> searchResult;
  // Errors from the request or the scan below become a logged, failed Lookup. Errors after this
  // try, while records are built, propagate to discover instead.
  try {
    const auto reply = askController(api_endpoint_url, CID, spoke_gw_name);
    // The refusal was already logged and recorded; the failed flag alone stops discover from
    // writing.
    if (!reply) return {{}, true};
    for (const auto& entry : results(*reply)) {
      if (!matches(entry, spoke_gw_name)) continue;
      // Touching every key inside the try turns a malformed matching entry into a logged lookup
      // failure instead of a later createSpoke exception.
      for (const char* key : {"gw_name", "private_ip", "transit_gw_name", "public_ip",
                              "public_subnet", "gw_subnet_id"}) {
        static_cast<void>(entry.at(key));  // a missing key takes the error path below
      }
      searchResult.push_back(entry);
    }
  } catch (const std::exception& e) {
    lookupFailed(spoke_gw_name, e, CID);
    return {{}, true};
  }
  // Finding no match is not a failure. An empty Lookup that has not failed lets discover go on and
  // write an empty list.
  if (searchResult.empty()) return {};

  // Made from the first match only; an error here reaches the caller.
  const sdk::Json& first = searchResult.front();
  Lookup out;
  out.spokes.push_back(createSpoke(first));

  // A missing or null "hagw_details" means there is no peer. Any value other than an object throws
  // out of this function, past the try.
  const auto details = first.find("hagw_details");
  if (details != first.end() && !details->is_null()) {
    if (!details->is_object()) {
      throw std::invalid_argument(std::string("\"hagw_details\" is ") + details->type_name() +
                                  ", not an object");
    }
    // The peer starts from a default record. Without "private_ip" it keeps an empty address and a
    // "" transit name. Its subnet fields stay empty, so completeGatewaySubnet can fill them later.
    Spoke peer;
    if (details->contains("private_ip")) {
      peer.gw_private_ip = text(details->at("private_ip"), "private_ip");
      // The peer takes its primary's transit name, but only when it has a private address of its
      // own.
      peer.transit_name = textOrNone(first.at("transit_gw_name"), "transit_gw_name");
    }
    if (details->contains("gw_name")) peer.gw_name = text(details->at("gw_name"), "gw_name");
    if (details->contains("public_ip"))
      peer.gw_public_ip = text(details->at("public_ip"), "public_ip");
    peer.checkStatus();
    out.spokes.push_back(peer);
  }
  return out;
}

Spoke::Lookup Spoke::hsLookup(const std::string& api_endpoint_url, const std::string& CID,
                              const std::optional<std::string>& spoke_gw_name) {
  Lookup out;
  try {
    const auto reply = askController(api_endpoint_url, CID, spoke_gw_name);
    if (!reply) return {{}, true};
    for (const auto& entry : results(*reply)) {
      if (!matches(entry, spoke_gw_name)) continue;
      // An entry with "hagw_details" adds itself, then each member of "hagw_details_list". Each
      // member goes through createSpoke, so it needs every key of a full summary. Every matching
      // entry is kept, not just the first.
      if (entry.contains("hagw_details")) {
        out.spokes.push_back(createSpoke(entry));
        if (entry.contains("hagw_details_list")) {
          const sdk::Json& members = entry.at("hagw_details_list");
          if (!members.is_array()) {
            throw std::invalid_argument(std::string("\"hagw_details_list\" is ") +
                                        members.type_name() + ", not an array");
          }
          for (const auto& member : members) out.spokes.push_back(createSpoke(member));
        }
      } else {
        out.spokes.push_back(createSpoke(entry));
      }
    }
  } catch (const std::exception& e) {
    // The createSpoke calls sit inside this try too, so a bad summary becomes a failed Lookup, and
    // the error is also printed with a trace.
    orvanta::printTrace(e, lookupFailed(spoke_gw_name, e, CID));
    return {{}, true};
  }
  return out;
}

std::vector<Spoke> Spoke::getSpokeInfo(const std::string& api_endpoint_url, const std::string& CID,
                                       const std::optional<std::string>& spoke_gw_name) {
  // The failed flag is dropped here, so an empty result can mean either a failed request or an
  // unknown gateway.
  return classicLookup(api_endpoint_url, CID, spoke_gw_name).spokes;
}

std::vector<Spoke> Spoke::getHsSpokeInfo(const std::string& api_endpoint_url,
                                         const std::string& CID,
                                         const std::optional<std::string>& spoke_gw_name) {
  return hsLookup(api_endpoint_url, CID, spoke_gw_name).spokes;
}
