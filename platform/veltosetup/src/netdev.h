// What the library reads about network interfaces: name and address checks, sysfs samples.
#ifndef VELTOSETUP_NETDEV_H
#define VELTOSETUP_NETDEV_H

#include <netinet/in.h>

#include <cstdint>
#include <string>

namespace velto::setup {

// The kernel's rule: 1 to 15 bytes, not "." or "..", no '/', ':', white space or NUL.
bool valid_ifname(const std::string &name);
// Four decimal parts of 0 to 255, without leading zeros.
bool valid_ipv4(const std::string &text);

// An IPv4 or an IPv6 address.
struct net_addr {
  int family = AF_INET;
  in_addr v4{};
  in6_addr v6{};
};
bool same_addr(const net_addr &a, const net_addr &b);
// Dotted IPv4 as valid_ipv4 takes it, or IPv6 text without a zone ("%eth0") and not IPv4-mapped
// (which ICMPv6 cannot reach).
bool parse_net_addr(const std::string &text, net_addr &out);
bool is_link_local(const net_addr &a);

bool iface_exists(const std::string &name);
// The first lower_* entry of the interface's sysfs folder by name, else the name itself.
std::string lower_device(const std::string &name);

struct iface_sample {
  bool present = false;
  int ifindex = 0;  // 0 when absent
  std::string operstate = "absent";
  int carrier = 0;
  std::uint64_t mtu = 0;
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
};

iface_sample read_sample(const std::string &name);

}  // namespace velto::setup

#endif
