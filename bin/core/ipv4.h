// IPv4 addresses and networks in dotted-decimal text, for the subnets that the system reads from
// EC2 and writes into test configurations.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

// The address of dotted-decimal `text` ("10.0.1.7") in host order, or nullopt when `text` is not
// exactly four decimal parts.
inline std::optional<std::uint32_t> parseIpv4(const std::string& text) {
  in_addr addr{};
  if (::inet_pton(AF_INET, text.c_str(), &addr) != 1) return std::nullopt;
  return ntohl(addr.s_addr);
}

// `address` (host order) as dotted-decimal text.
inline std::string formatIpv4(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xff) + "." +
         std::to_string((address >> 8) & 0xff) + "." + std::to_string(address & 0xff);
}

struct Ipv4Network {
  std::uint32_t address;
  std::uint32_t mask;
  bool contains(std::uint32_t a) const { return (a & mask) == address; }
};

// "a.b.c.d/n" with no host bits set; throws std::invalid_argument otherwise.
inline Ipv4Network parseIpv4Network(const std::string& text) {
  const auto slash = text.find('/');
  const std::string prefix = slash == std::string::npos ? "" : text.substr(slash + 1);
  const auto address = parseIpv4(text.substr(0, slash));
  const bool prefixOk = !prefix.empty() && prefix.size() <= 2 &&
                        prefix.find_first_not_of("0123456789") == std::string::npos;
  const int bits = prefixOk ? std::stoi(prefix) : -1;
  if (!address || bits < 0 || bits > 32) {
    throw std::invalid_argument("not an IPv4 network in CIDR notation: " + text);
  }
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  if ((*address & ~mask) != 0) {
    throw std::invalid_argument("IPv4 network has host bits set: " + text);
  }
  return {*address, mask};
}

// The router address of a subnet: the network address of the block `cidr` plus one, in
// dotted-decimal text ("10.0.1.16/28" gives "10.0.1.17"). Throws std::invalid_argument when
// `cidr` is not a network as parseIpv4Network reads it, or when it is 255.255.255.255/32, whose
// next address does not exist.
inline std::string routerAddress(const std::string& cidr) {
  const Ipv4Network network = parseIpv4Network(cidr);
  if (network.address == ~std::uint32_t{0}) {
    throw std::invalid_argument("no address follows the network of " + cidr);
  }
  return formatIpv4(network.address + 1);
}
