// VLAN interfaces in the kernel.
#include <net/if.h>

#include <cerrno>
#include <string>

#include "linkcfg.h"
#include "log.h"
#include "netlink.h"

int add_vlanif(const char *ifname, unsigned short vid) {
  if (!ifname || !linkcfg::is_ifname(ifname)) return LINKCFG_REPORT(-EINVAL, "add_vlanif");
  const std::string name = std::string(ifname) + "." + std::to_string(vid);
  // IFNAMSIZ is 16 and includes the NUL, leaving 15 characters: "eth0" with 100 gives "eth0.100",
  // but a 12-character parent with ".100" makes 16 and is refused.
  if (name.size() >= IFNAMSIZ) return LINKCFG_REPORT(-ENAMETOOLONG, "add_vlanif " + name);

  linkcfg::route_socket nl;
  linkcfg::link_info parent;
  // A socket that failed to open also shows up here, as get_link then returns the stored status.
  int err = nl.get_link(ifname, parent);
  if (err) return LINKCFG_REPORT(err, std::string("add_vlanif: interface ") + ifname);
  return LINKCFG_REPORT(nl.add_vlan(name.c_str(), parent.index, vid), "add_vlanif " + name);
}

int del_vlanif(const char *ifname) {
  if (!ifname || !linkcfg::is_ifname(ifname)) return LINKCFG_REPORT(-EINVAL, "del_vlanif");
  linkcfg::route_socket nl;
  linkcfg::link_info link;
  int err = nl.get_link(ifname, link);
  if (err) return LINKCFG_REPORT(err, std::string("del_vlanif ") + ifname);
  // Only VLAN interfaces: a mistyped name must not take a physical or other interface away.
  if (link.kind != "vlan")
    return LINKCFG_REPORT(-EINVAL, std::string("del_vlanif: not a VLAN interface: ") + ifname);
  // Deletes by the index just looked up, so a rename in between cannot redirect the request to
  // another interface.
  return LINKCFG_REPORT(nl.delete_link(link.index), std::string("del_vlanif ") + ifname);
}
