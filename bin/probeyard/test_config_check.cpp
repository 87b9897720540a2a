/*
 * Checks a parsed test configuration before any cloud call. Through readUsableTestConfig, any
 * read, check or output-writability failure becomes one logged error and a stop with status 1. A
 * small Checker carries the file path, so each refusal names the file, the entry counted from 1,
 * and the key. checkTestConfig walks the entries once and remembers which entry first named each
 * gateway subnet.
 */
#include "bin/probeyard/test_config_check.h"

#include <map>
#include <stdexcept>

#include "bin/core/ipv4.h"
#include "bin/core/test_config.h"
#include "platform/common.h"
#include "platform/stop.h"

namespace {

// Holds only the path. Each method throws at the first problem, so a check ends at the first bad
// key of the first bad entry.
class Checker {
 public:
  explicit Checker(const std::string& path) : path_(path) {}

  // The text value of `key` in entry `index` (from 0).
  const std::string& text(const sdk::Json& entry, std::size_t index, const char* key) const {
    const sdk::Json& value = present(entry, index, key);
    if (!value.is_string()) {
      fail(index, std::string("\"") + key + "\" is " + value.type_name() + ", not text");
    }
    return value.get_ref<const std::string&>();
  }

  // Checks that the entry is an object before looking up the key. An entry that is text or a list
  // is then reported as "is not an object", not as a missing key.
  const sdk::Json& present(const sdk::Json& entry, std::size_t index, const char* key) const {
    if (!entry.is_object()) fail(index, "is not an object");
    const auto it = entry.find(key);
    if (it == entry.end()) fail(index, std::string("has no \"") + key + "\"");
    return *it;
  }

  // Messages that start with a quoted key get a colon, others a space: "entry 2: \"x\" is null,
  // not text" but "entry 2 is not an object". The 0-based index is shown as index + 1.
  [[noreturn]] void fail(std::size_t index, const std::string& what) const {
    throw std::invalid_argument("test configuration " + path_ + ": entry " +
                                std::to_string(index + 1) + (what.front() == '"' ? ": " : " ") +
                                what);
  }

 private:
  std::string path_;
};

}  // namespace

void checkTestConfig(const sdk::Json& entries, const std::string& path, ConfigUse use) {
  if (!entries.is_array()) {
    throw std::invalid_argument("test configuration " + path + " is not a list of entries");
  }
  if (entries.empty()) throw std::invalid_argument("test configuration " + path + " has no entry");
  const Checker check(path);
  // Only the first entry must carry text gw_subnet_id even when its private_subnet_id is empty, so
  // [{"private_subnet_id": ""}] is refused.
  check.text(entries[0], 0, "gw_subnet_id");
  std::map<std::string, std::size_t> entryOfSubnet;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const sdk::Json& entry = entries[i];
    // An empty private_subnet_id marks an entry that no step uses. It is skipped before any other
    // key is read, so it takes no part in the duplicate check.
    if (check.text(entry, i, "private_subnet_id").empty()) continue;
    const std::string& subnet = check.text(entry, i, "gw_subnet_id");
    if (entry.at("private_subnet_id") == subnet) {
      // The second interface would share the first one's subnet: its address could not be told
      // apart, and a revert would not find the interface.
      check.fail(i, "\"private_subnet_id\" and \"gw_subnet_id\" name the same subnet " + subnet +
                        "; the second interface needs a private subnet of its own");
    }
    // Only a deployment reads the gateway address and the private CIDR, so a revert accepts
    // entries without them. For gw_private_ip only its presence is checked, so null passes.
    if (use == ConfigUse::deployment) {
      check.present(entry, i, "gw_private_ip");
      const std::string& cidr = check.text(entry, i, "private_subnet_cidr");
      // The parsed network is discarded; only whether parsing throws matters, and that is turned
      // into this file's message.
      try {
        parseIpv4Network(cidr);
      } catch (const std::invalid_argument&) {
        check.fail(i, "\"private_subnet_cidr\" is not an IPv4 network: " + cidr);
      }
    }
    // emplace keeps the first index for a subnet. With subnet-a at indexes 0 and 2, the error
    // names "entries 1 and 3".
    const auto [first, added] = entryOfSubnet.emplace(subnet, i);
    if (!added) {
      throw std::invalid_argument("test configuration " + path + ": entries " +
                                  std::to_string(first->second + 1) + " and " +
                                  std::to_string(i + 1) + " both name the gateway subnet " +
                                  subnet + " (\"gw_subnet_id\"), which holds one test instance");
    }
  }
}

sdk::Json readUsableTestConfig(const DeployArgs& args, ConfigUse use) {
  // readTestConfig, checkTestConfig and checkTestConfigWritable all end in the same catch.
  // stopWithStatus throws orvanta::Stop, as the tests catch, so no return is needed after it.
  try {
    sdk::Json entries = readTestConfig(args.test_config);
    checkTestConfig(entries, args.test_config, use);
    if (use == ConfigUse::deployment && args.output_test_config) {
      checkTestConfigWritable(*args.output_test_config);
    }
    return entries;
  } catch (const std::exception& e) {
    toolshed::logger()->error(std::string("  **Error** ") + e.what());
    orvanta::stopWithStatus(1);
  }
}
