// Reading the device information file (docs/device-info.md).
#ifndef VELTOSETUP_DEVICE_INFO_H
#define VELTOSETUP_DEVICE_INFO_H

#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "json_member.h"

namespace veltosetup_detail {

// A larger file is refused unread.
constexpr std::uint64_t kMaxDeviceInfoBytes = 4u << 20;
// A file listing more WAN ports is refused: each is a monitored object of the daemon.
constexpr std::size_t kMaxWanPorts = 1024;

// Empty path: the default file. 0 and root set to the file's root object, or a VS_ code and, when
// why is given, the reason in words ("missing", "a FIFO, not a regular file", "not valid JSON at
// line 3, column 7: ...").
int read_device_info(const std::string &path, Json::Value &root, std::string *why = nullptr);
// The two halves of it: the file's text as it is read (body cleared first), and the text parsed.
int read_device_info_text(const std::string &path, std::string &body, std::string *why = nullptr);
int parse_device_info(const std::string &body, Json::Value &root, std::string *why = nullptr);

// Root's "ports" object; VS_EFORMAT when it is missing or no object.
int device_ports(const Json::Value &root, const Json::Value *&ports, std::string *why = nullptr);

bool is_wan_port(const Json::Value &port);

// The WAN port whose "ifname" is ifname in the default device information, the first in port-name
// order; empty when there is none or the file cannot be read. The file is parsed once for each
// version of it (told by its identity, size and times, and by its bytes while those could still
// miss a change), whatever thread asks: a change of every port at once costs one parse.
std::string wan_port_of(const std::string &ifname);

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
// The same lookup as wan_port_of, from the same parse.
wan_port_ref wan_port_ref_of(const std::string &ifname);

}  // namespace veltosetup_detail

#endif
