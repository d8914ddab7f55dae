// The default device information file as the library uses it: one content of it parsed once into
// what each part reads of it (the WAN ports' conditions and names, the next-hop scan's target, the
// regional links), and the one cache of that reading that every part goes through.
#ifndef VELTOSETUP_DEVICE_READING_H
#define VELTOSETUP_DEVICE_READING_H

#include <netinet/in.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "port_conditions.h"

namespace velto::setup {

constexpr int kDefaultNexthopHops = 8;
constexpr unsigned kMaxNexthopHops = 30;
constexpr unsigned kDefaultRglinkProbes = 3;
constexpr unsigned kMaxRglinkProbes = 10;

// What the hooks' environment carries of an interface's WAN port: its name (PORT), its "weight"
// (WEIGHT: 1 to 256, "1" when absent or out of range) and its "route_table" (TABLE: 1 to
// 2147483647 less 253 to 255, empty when absent or out of range). Converts from a port name
// alone, as a test's port_of gives it.
struct wan_port_ref {
  wan_port_ref(std::string name = "") : port(std::move(name)) {}  // NOLINT: implicit on purpose
  std::string port;
  std::string weight = "1";
  std::string table;
};

struct device_reading {
  std::string text;  // the content it comes from
  int rc = 0;        // VS_OK, or the VS_ code of parsing it; nothing below is set then

  // By "ifname", the first WAN port of it in port-name order.
  struct wan_port {
    wan_port_ref ref;
    int rc = 0;  // of its conditions
    port_conditions conditions;
  };
  std::unordered_map<std::string, wan_port> wan_ports;
  int wan_ports_rc = 0;             // VS_EFORMAT when the file has no "ports" object
  bool too_many_wan_ports = false;  // over kMaxWanPorts: no port is listed

  // "nexthop": VS_OK (defaults when it is missing) or VS_EFORMAT.
  struct nexthop_setting {
    int rc = 0;
    bool is_gateway = true;  // no target given: the default gateway
    in_addr target{};
    int max_hops = kDefaultNexthopHops;
  } nexthop;

  // "rglinks" by port number: VS_ENOENT when missing, VS_EFORMAT when no object.
  struct rglink {
    int rc = 0;  // VS_EFORMAT for a link that is no object or holds a value out of its range
    in_addr target{};
    unsigned probes = kDefaultRglinkProbes;
  };
  int rglinks_rc = 0;
  std::unordered_map<std::string, rglink> rglinks;

  // The conditions of ifname's WAN port; VS_ENOENT also when no WAN port has that interface.
  int conditions(const std::string &ifname, port_conditions &out) const;
  // VS_ENOENT when the file has no such link.
  int rglink_of(int port, rglink &out) const;
};

using reading_ptr = std::shared_ptr<const device_reading>;

// 0 and the reading of the file's present content, or the VS_ code of the failed read. The file is
// read at every call and its text compared with the last one parsed: a change shows whatever way
// it was made, through a shared mapping too, which neither inotify nor the file's times report.
int current_reading(reading_ptr &out);

// The WAN port whose "ifname" is ifname; empty when there is none or the file cannot be read. The
// file is read only when its identity, size or times changed since the last look, or could still
// miss a change (they are as coarse as the clock's tick), and parsed only when its text did.
wan_port_ref wan_port_ref_of(const std::string &ifname);

}  // namespace velto::setup

#endif
