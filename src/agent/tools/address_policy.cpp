/*
 * Judges whether a host or an address belongs to this machine or an internal network. Raw bytes
 * are matched against fixed ranges, and an IPv6 address that embeds an IPv4 one is judged by the
 * IPv4 ranges. Host checks settle localhost names and address literals first; host_is_internal
 * then resolves the remaining names through an AddressPolicy on a separate task and counts any
 * failure as internal. One policy asks the system's resolver, the other answers from a fixed
 * table, and neither changes after construction.
 */
#include "agent/tools/address_policy.hpp"

#include "runtime/task.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace velmo::tools {

namespace {

// Reads exactly four bytes in network order, so the pointer may also lead into the middle of an
// IPv6 address, as carried_ipv4 returns it.
bool private_ipv4(const std::uint8_t* a) {
  if (a[0] == 0 || a[0] == 10 || a[0] == 127) return true;
  // The mask keeps the top two bits of the second byte, so 64 to 127 match: 127 & 0xC0 is 64,
  // while 128 & 0xC0 is 128.
  if (a[0] == 100 && (a[1] & 0xC0) == 64) return true;  // 100.64.0.0/10
  if (a[0] == 169 && a[1] == 254) return true;
  // Second bytes 16 to 31 match: 31 & 0xF0 is 16, but 32 & 0xF0 is 32.
  if (a[0] == 172 && (a[1] & 0xF0) == 16) return true;  // 172.16.0.0/12
  if (a[0] == 192 && a[1] == 168) return true;
  if (a[0] == 192 && a[1] == 0 && a[2] == 0) return true;   // 192.0.0.0/24, the protocols' own
  if (a[0] == 198 && (a[1] & 0xFE) == 18) return true;      // 198.18.0.0/15, test networks
  if ((a[0] & 0xF0) == 224) return true;  // multicast
  return a[0] == 255 && a[1] == 255 && a[2] == 255 && a[3] == 255;
}

bool all_zero(const std::uint8_t* from, const std::uint8_t* to) {
  for (; from != to; ++from)
    if (*from != 0) return false;
  return true;
}

// The IPv4 address that an IPv6 one stands for: mapped (::ffff:0:0/96), translated
// (::ffff:0:0:0/96), compatible (::/96), NAT64's well-known prefix, 6to4.
const std::uint8_t* carried_ipv4(const std::array<std::uint8_t, 16>& b) {
  if (all_zero(&b[0], &b[10]) && b[10] == 0xFF && b[11] == 0xFF) return &b[12];
  if (all_zero(&b[0], &b[8]) && b[8] == 0xFF && b[9] == 0xFF && b[10] == 0 && b[11] == 0) return &b[12];
  // This form would also take :: and ::1, which private_ipv6 has answered before it calls here.
  if (all_zero(&b[0], &b[12])) return &b[12];
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B && all_zero(&b[4], &b[12])) return &b[12];
  if (b[0] == 0x20 && b[1] == 0x02) return &b[2];
  return nullptr;
}

bool private_ipv6(const std::array<std::uint8_t, 16>& b) {
  if (all_zero(&b[0], &b[15]) && b[15] <= 1) return true;  // :: and ::1
  if (b[0] == 0xFF) return true;                           // multicast
  if ((b[0] & 0xFE) == 0xFC) return true;                  // unique local fc00::/7
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;  // link-local fe80::/10
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return true;  // site-local fec0::/10
  // NAT64 of a local network, 64:ff9b:1::/48: where it puts the IPv4 address depends on the network.
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B && b[4] == 0x00 && b[5] == 0x01) return true;
  // An address that carries no IPv4 one and matched no range above counts as public.
  const std::uint8_t* ipv4 = carried_ipv4(b);
  return ipv4 && private_ipv4(ipv4);
}

class SystemAddressPolicy final : public AddressPolicy {
 public:
  bool is_internal(const IpAddress& address) const override { return is_private_address(address); }

  Result<std::vector<IpAddress>> resolve(const std::string& host, int port) const override {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo would list each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_IDN;  // an internationalised name is looked up in punycode, as the client sends it
    addrinfo* found = nullptr;
    const int code = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    // For this code alone the reason is in errno; gai_strerror would only say that a system error
    // occurred.
    if (code == EAI_SYSTEM) return fail(std::strerror(errno));
    if (code != 0) return fail(::gai_strerror(code));
    std::vector<IpAddress> addresses;
    for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
      IpAddress address;
      if (entry->ai_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
        // sin_addr is already in network order. The other twelve bytes stay zero, which the
        // defaulted operator== relies on, as it compares all sixteen.
        std::memcpy(address.bytes.data(), &in->sin_addr, 4);
      } else if (entry->ai_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
        address.v6 = true;
        std::memcpy(address.bytes.data(), &in6->sin6_addr, 16);
      } else {
        continue;
      }
      addresses.push_back(address);
    }
    ::freeaddrinfo(found);
    return addresses;
  }
};

std::string_view without_final_dot(std::string_view host) {
  // Only one dot goes: "localhost." becomes "localhost", while "a.." becomes "a.".
  if (host.ends_with('.')) host.remove_suffix(1);
  return host;
}

bool is_localhost_name(std::string_view host) {
  host = without_final_dot(host);
  // The dot in the suffix keeps "notlocalhost" from matching.
  return host == "localhost" || host.ends_with(".localhost");
}

// A host whose last label is a number is an IPv4 address to a browser, in whatever base.
bool has_number_form(std::string_view host) {
  // Looks at the last label alone: "127.1" and "0x7f000001" are number forms, "1.example" is not.
  host = without_final_dot(host);
  const std::size_t dot = host.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (last.empty()) return false;
  if (last.starts_with("0x") || last.starts_with("0X")) return true;
  return last.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

bool is_internal_host_name(std::string_view host) {
  if (is_localhost_name(host)) return true;
  if (auto literal = IpAddress::parse(host)) return is_private_address(*literal);
  return has_number_form(host);
}

bool host_is_internal(const std::string& host, int port, const std::shared_ptr<const AddressPolicy>& policy,
                      std::stop_token stop) {
  if (is_localhost_name(host)) return true;
  if (auto literal = IpAddress::parse(host)) return policy->is_internal(*literal);
  const std::string name(without_final_dot(host));
  // The task captures its own copies of the policy pointer and the name, so it does not depend on
  // this call's frame if the stop ends the join first.
  auto lookup = rt::spawn("browser-dns", [policy, name, port] { return policy->resolve(name, port); });
  auto joined = lookup.join(stop);
  if (!joined || !joined->ok()) return true;
  const std::vector<IpAddress>& addresses = joined->value();
  // One internal address among several is enough, since a client may connect to any of them. An
  // empty list gives nothing to judge and counts as internal too.
  return addresses.empty() || std::any_of(addresses.begin(), addresses.end(),
                                          [&](const IpAddress& address) { return policy->is_internal(address); });
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  // inet_pton needs a terminating zero, which a string_view does not promise.
  const std::string zero_ended(text);
  IpAddress address;
  if (::inet_pton(AF_INET, zero_ended.c_str(), address.bytes.data()) == 1) return address;
  address.v6 = true;
  if (::inet_pton(AF_INET6, zero_ended.c_str(), address.bytes.data()) == 1) return address;
  return std::nullopt;
}

std::string IpAddress::text() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buffer, sizeof buffer);
  return buffer;
}

bool is_private_address(const IpAddress& address) {
  return address.v6 ? private_ipv6(address.bytes) : private_ipv4(address.bytes.data());
}

std::shared_ptr<const AddressPolicy> system_address_policy() {
  // Built on the first call, with initialisation that is thread-safe by the language; later calls
  // share the same object.
  static const auto policy = std::make_shared<const SystemAddressPolicy>();
  return policy;
}

TableAddressPolicy::TableAddressPolicy(std::map<std::string, std::vector<std::string>> names)
    : m_names(std::move(names)) {}

bool TableAddressPolicy::is_internal(const IpAddress& address) const {
  return address != IpAddress::parse("127.0.0.1") && is_private_address(address);
}

Result<std::vector<IpAddress>> TableAddressPolicy::resolve(const std::string& host, int) const {
  const auto found = m_names.find(host);
  if (found == m_names.end()) return fail(::gai_strerror(EAI_NONAME));
  std::vector<IpAddress> addresses;
  // Table entries that do not parse are dropped, so a known name can give an empty list, which
  // host_is_internal counts as internal.
  for (const std::string& text : found->second)
    if (auto address = IpAddress::parse(text)) addresses.push_back(*address);
  return addresses;
}

}  // namespace velmo::tools
