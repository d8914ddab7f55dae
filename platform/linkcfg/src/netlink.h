// Route netlink over a plain NETLINK_ROUTE socket, with the kernel's own errno codes as results.
#ifndef LINKCFG_NETLINK_H
#define LINKCFG_NETLINK_H

#include <string>
#include <vector>

namespace linkcfg {

// A name the kernel accepts for an interface: 1 to 15 bytes, no '/', ':' or white space, not "."
// or "..".
bool is_ifname(const std::string &text);

// What the kernel says of one interface.
struct link_info {
  int index = 0;
  unsigned int flags = 0;             // IFF_*
  std::string kind;                   // "vlan", ...; empty for a device without one
  std::vector<unsigned char> address;  // the link-layer address; empty when it has none
};

// One route netlink socket. Every operation returns 0 or a negative errno: the code the kernel
// answered with, or the socket's own failure.
class route_socket {
 public:
  route_socket();
  ~route_socket();
  route_socket(const route_socket &) = delete;
  route_socket &operator=(const route_socket &) = delete;

  // 0 once the socket is open; the code of the failed socket or bind otherwise.
  int status() const { return status_; }

  int get_link(const char *name, link_info &out);
  // 802.1Q interface name over the interface parent, identifier vid; fails when name exists.
  int add_vlan(const char *name, int parent, unsigned short vid);
  int delete_link(int index);
  int set_up(int index);

 private:
  // Sends the request of len bytes in buf and reads up to the kernel's acknowledgement; a link
  // message on the way fills out when given.
  int exchange(void *buf, unsigned int len, link_info *out);

  int fd_ = -1;
  int status_ = 0;
  unsigned int seq_ = 0;
};

}  // namespace linkcfg

#endif
