// Interfaces of the configured ports in the kernel: set-up, hardware port records.
#include <net/if.h>
#include <velto/paths.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "files.h"
#include "linkcfg.h"
#include "log.h"
#include "netlink.h"

namespace {

constexpr unsigned int kSetUpEveryPort = 0x40000000u;

const char *const kHwPortPath = VELTO_NETCONF_DIR "/hw_port.json";

// Six bytes give the usual form, such as 02:1b:0a:00:00:01, and an empty address gives an empty
// text. The buffer holds a colon, two digits and the terminating null.
std::string mac_text(const std::vector<unsigned char> &address) {
  std::string out;
  char hex[4];
  for (size_t i = 0; i < address.size(); ++i) {
    std::snprintf(hex, sizeof hex, i ? ":%02x" : "%02x", address[i]);
    out += hex;
  }
  return out;
}

}  // namespace

// One port's failure does not keep the others down. If the second of three ports fails, the third
// is still set up and the second's error is returned; with no ports the result is 0.
int setup_all_iface_by_config(unsigned int request) {
  if (request != kSetUpEveryPort) return LINKCFG_REPORT(-EINVAL, "setup_all_iface_by_config");
  Json::Value info;
  int err = linkcfg::load_device_info(info);
  if (err) return LINKCFG_REPORT(err, "setup_all_iface_by_config: " VELTO_DEVICE_INFO_PATH);

  linkcfg::route_socket nl;
  if (nl.status()) return LINKCFG_REPORT(nl.status(), "setup_all_iface_by_config: netlink");
  // Every port is tried; the first failure is the result.
  int first_err = 0;
  const Json::Value &ports = info["ports"];
  for (const auto &port : ports.getMemberNames()) {
    const std::string ifname = ports[port]["ifname"].asString();
    linkcfg::link_info link;
    err = nl.get_link(ifname.c_str(), link);
    // The kernel's index for the interface comes from the lookup, so this runs only when that
    // succeeded.
    if (!err) err = nl.set_up(link.index);
    LINKCFG_REPORT(err, "setup_all_iface_by_config: port " + port + " (" + ifname + ")");
    if (err && !first_err) first_err = err;
  }
  return first_err;
}

// Unlike the set-up of all ports, this stops at the first failure. The file is written once, after
// the last port, so an unknown name or a failed lookup leaves the old records complete.
int gen_hw_port(const char *const *ports) {
  Json::Value info;
  int err = linkcfg::load_device_info(info);
  if (err) return LINKCFG_REPORT(err, "gen_hw_port: " VELTO_DEVICE_INFO_PATH);
  const Json::Value &known = info["ports"];

  std::vector<std::string> wanted;
  // The names are checked before the file or the kernel is consulted. A null list skips the loop
  // and leaves wanted empty, just as an empty list does.
  for (const char *const *p = ports; p && *p; ++p) {
    if (!known.isMember(*p))
      return LINKCFG_REPORT(-EINVAL, std::string("gen_hw_port: no port ") + *p);
    wanted.emplace_back(*p);
  }

  // Named ports update their entries of the existing file; no name rebuilds it from every port.
  Json::Value doc(Json::objectValue);
  // Starting from an empty document drops records of ports that are no longer configured. With
  // named ports, the records of the others are kept.
  if (wanted.empty()) {
    wanted = known.getMemberNames();
  } else {
    err = linkcfg::load_json_object(kHwPortPath, doc);
    if (err == -ENOENT)
      doc = Json::Value(Json::objectValue);
    else if (err)
      return LINKCFG_REPORT(err, std::string("gen_hw_port: ") + kHwPortPath);
  }
  // Covers a new document as well as a file whose "hw_ports" is missing or of another type; other
  // members of the file stay.
  if (!doc["hw_ports"].isObject()) doc["hw_ports"] = Json::Value(Json::objectValue);

  linkcfg::route_socket nl;
  for (const auto &port : wanted) {
    const std::string ifname = known[port]["ifname"].asString();
    linkcfg::link_info link;
    err = nl.get_link(ifname.c_str(), link);
    if (err) return LINKCFG_REPORT(err, "gen_hw_port: port " + port + " (" + ifname + ")");
    Json::Value entry(Json::objectValue);
    entry["ifname"] = ifname;
    entry["mac"] = mac_text(link.address);
    doc["hw_ports"][port] = entry;
  }
  return LINKCFG_REPORT(linkcfg::write_file_atomic(kHwPortPath, linkcfg::json_text(doc)),
                        std::string("gen_hw_port: ") + kHwPortPath);
}
