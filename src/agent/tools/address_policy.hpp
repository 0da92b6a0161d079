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
#include <stop_token>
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

// True for the addresses of this machine, the local and internal networks (site-local and a
// local NAT64 prefix among them), link-local, multicast and broadcast ones, the unspecified
// ones, and the reserved 192.0.0.0/24 and 198.18.0.0/15. IPv6 addresses that carry an IPv4 one
// (mapped ::ffff:a.b.c.d, translated ::ffff:0:a.b.c.d, compatible ::a.b.c.d, NAT64
// 64:ff9b::/96, 6to4 2002::/16) are judged by that.
bool is_private_address(const IpAddress& address);

// Whether the host of an address (as a URL gives it: lower case, IPv6 in brackets) names this
// machine or an internal network by itself, without a look-up: "localhost" and names under it,
// an internal address literal, and a host in one of the number forms of IPv4 that is not the
// plain dotted one (which cannot be judged here).
bool is_internal_host_name(std::string_view host);

class AddressPolicy {
 public:
  virtual ~AddressPolicy() = default;
  // Whether a fetch must not connect to `address`.
  virtual bool is_internal(const IpAddress& address) const = 0;
  // Every address of the name `host` (not a literal) for `port`, or the resolver's reason.
  // Blocking.
  virtual Result<std::vector<IpAddress>> resolve(const std::string& host, int port) const = 0;
};

// Whether `host` (as is_internal_host_name takes it) at `port` reaches this machine or an
// internal network by `policy`: "localhost" and names under it, an address literal that the
// policy counts as internal, or a name with some internal address. The look-up runs on the pool;
// one that fails or that the stop ends counts as internal.
bool host_is_internal(const std::string& host, int port, const std::shared_ptr<const AddressPolicy>& policy,
                      std::stop_token stop);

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
