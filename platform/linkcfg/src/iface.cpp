// Interfaces in the kernel: VLAN interfaces, set-up of the configured ports, hardware port records.
#include <net/if.h>
#include <netlink/route/link/vlan.h>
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

bool is_vlan(rtnl_link *link) {
  const char *kind = rtnl_link_get_type(link);
  return kind && std::strcmp(kind, "vlan") == 0;
}

std::string mac_text(rtnl_link *link) {
  nl_addr *addr = rtnl_link_get_addr(link);
  if (!addr) return "";
  const auto *bytes = static_cast<const unsigned char *>(nl_addr_get_binary_addr(addr));
  std::string out;
  char hex[4];
  for (unsigned int i = 0; i < nl_addr_get_len(addr); ++i) {
    std::snprintf(hex, sizeof hex, i ? ":%02x" : "%02x", bytes[i]);
    out += hex;
  }
  return out;
}

}  // namespace

int add_vlanif(const char *ifname, unsigned short vid) {
  if (!ifname || !linkcfg::is_ifname(ifname)) return LINKCFG_REPORT(-EINVAL, "add_vlanif");
  const std::string name = std::string(ifname) + "." + std::to_string(vid);
  if (name.size() >= IFNAMSIZ) return LINKCFG_REPORT(-ENAMETOOLONG, "add_vlanif " + name);

  linkcfg::route_socket nl;
  linkcfg::link_ptr parent;
  int err = nl.get_link(ifname, parent);
  if (err) return LINKCFG_REPORT(err, std::string("add_vlanif: interface ") + ifname);

  linkcfg::link_ptr vlan(rtnl_link_vlan_alloc());
  if (!vlan) return LINKCFG_REPORT(-ENOMEM, "add_vlanif " + name);
  rtnl_link_set_link(vlan.get(), rtnl_link_get_ifindex(parent.get()));
  rtnl_link_set_name(vlan.get(), name.c_str());
  err = rtnl_link_vlan_set_id(vlan.get(), vid);
  if (err) return LINKCFG_REPORT(linkcfg::errno_of_nl(err), "add_vlanif " + name);
  return LINKCFG_REPORT(nl.add_link(vlan.get(), NLM_F_CREATE | NLM_F_EXCL), "add_vlanif " + name);
}

int del_vlanif(const char *ifname) {
  if (!ifname || !linkcfg::is_ifname(ifname)) return LINKCFG_REPORT(-EINVAL, "del_vlanif");
  linkcfg::route_socket nl;
  linkcfg::link_ptr link;
  int err = nl.get_link(ifname, link);
  if (err) return LINKCFG_REPORT(err, std::string("del_vlanif ") + ifname);
  // Only VLAN interfaces: a mistyped name must not take a physical or other interface away.
  if (!is_vlan(link.get()))
    return LINKCFG_REPORT(-EINVAL, std::string("del_vlanif: not a VLAN interface: ") + ifname);
  return LINKCFG_REPORT(nl.delete_link(link.get()), std::string("del_vlanif ") + ifname);
}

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
    linkcfg::link_ptr link;
    err = nl.get_link(ifname.c_str(), link);
    if (!err) {
      linkcfg::link_ptr change(rtnl_link_alloc());
      if (!change) {
        err = -ENOMEM;
      } else {
        rtnl_link_set_flags(change.get(), IFF_UP);
        err = nl.change_link(link.get(), change.get());
      }
    }
    LINKCFG_REPORT(err, "setup_all_iface_by_config: port " + port + " (" + ifname + ")");
    if (err && !first_err) first_err = err;
  }
  return first_err;
}

int gen_hw_port(const char *const *ports) {
  Json::Value info;
  int err = linkcfg::load_device_info(info);
  if (err) return LINKCFG_REPORT(err, "gen_hw_port: " VELTO_DEVICE_INFO_PATH);
  const Json::Value &known = info["ports"];

  std::vector<std::string> wanted;
  for (const char *const *p = ports; p && *p; ++p) {
    if (!known.isMember(*p))
      return LINKCFG_REPORT(-EINVAL, std::string("gen_hw_port: no port ") + *p);
    wanted.emplace_back(*p);
  }

  // Named ports update their entries of the existing file; no name rebuilds it from every port.
  Json::Value doc(Json::objectValue);
  if (wanted.empty()) {
    wanted = known.getMemberNames();
  } else {
    err = linkcfg::load_json_object(kHwPortPath, doc);
    if (err == -ENOENT)
      doc = Json::Value(Json::objectValue);
    else if (err)
      return LINKCFG_REPORT(err, std::string("gen_hw_port: ") + kHwPortPath);
  }
  if (!doc["hw_ports"].isObject()) doc["hw_ports"] = Json::Value(Json::objectValue);

  linkcfg::route_socket nl;
  for (const auto &port : wanted) {
    const std::string ifname = known[port]["ifname"].asString();
    linkcfg::link_ptr link;
    err = nl.get_link(ifname.c_str(), link);
    if (err) return LINKCFG_REPORT(err, "gen_hw_port: port " + port + " (" + ifname + ")");
    Json::Value entry(Json::objectValue);
    entry["ifname"] = ifname;
    entry["mac"] = mac_text(link.get());
    doc["hw_ports"][port] = entry;
  }
  return LINKCFG_REPORT(linkcfg::write_file_atomic(kHwPortPath, linkcfg::json_text(doc)),
                        std::string("gen_hw_port: ") + kHwPortPath);
}
