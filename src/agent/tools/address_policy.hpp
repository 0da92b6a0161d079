// Which network addresses a web fetch may reach and what a host name resolves to, behind one
// narrow interface: the program asks the system's resolver; tests answer from a table, so that a
// loopback server plays a public site and no query leaves the machine.
#pragma once

#include "common/result.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::tools {

struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // network order; IPv4 in the first four

  // An IPv4 address in dotted form or an IPv6 one, with or without brackets; none otherwise.
  static std::optional<IpAddress> parse(std::string_view text);
  std::string text() const;  // without brackets

  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// True for the addresses of this machine, the local and internal networks, link-local,
// multicast and broadcast ones, and the unspecified ones. IPv6 addresses that carry an IPv4 one
// (mapped ::ffff:a.b.c.d, NAT64 64:ff9b::/96, 6to4 2002::/16) are judged by that.
bool is_private_address(const IpAddress& address);

class AddressPolicy {
 public:
  virtual ~AddressPolicy() = default;
  // Whether a fetch must not connect to `address`.
  virtual bool is_internal(const IpAddress& address) const = 0;
  // Every address of the name `host` (not a literal) for `port`, or the resolver's reason.
  // Blocking.
  virtual Result<std::vector<IpAddress>> resolve(const std::string& host, int port) const = 0;
};

// The program's: is_private_address and the system's resolver.
std::shared_ptr<const AddressPolicy> system_address_policy();

// For tests: 127.0.0.1 counts as public (the rest as is_private_address says), and names resolve
// from the table only; a name it lacks fails with the system's text for an unknown name.
class TableAddressPolicy final : public AddressPolicy {
 public:
  explicit TableAddressPolicy(std::map<std::string, std::vector<std::string>> names);
  bool is_internal(const IpAddress& address) const override;
  Result<std::vector<IpAddress>> resolve(const std::string& host, int port) const override;

 private:
  std::map<std::string, std::vector<std::string>> m_names;
};

}  // namespace velmo::tools
