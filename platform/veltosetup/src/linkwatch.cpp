/*
 * Turns rtnetlink link messages into link_event records over two separate sockets: a listener that
 * the kernel feeds with changes, and a dumper that asks for the whole list. Both readers walk the
 * messages of each datagram and pass them to parse_link, which appends to the caller's vector
 * without clearing it. The listener is drained until nothing is queued, while a dump blocks until
 * its end marker, an error or the receive deadline. Dumps share one sequence counter, which ties
 * answers to their request.
 */
#include "linkwatch.h"

#include <linux/if.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace velto::setup {

namespace {

// The kernel's number is the index: 6 gives "up", while 7 is past the table and gives "unknown",
// as 0 does.
const char *operstate_name(unsigned char op) {
  static const char *const kNames[] = {"unknown", "notpresent", "down", "lowerlayerdown",
                                       "testing", "dormant",    "up"};
  return op < sizeof kNames / sizeof kNames[0] ? kNames[op] : "unknown";
}

// Appends one event at most; a message too short for its header, or without an interface name,
// adds nothing.
void parse_link(const nlmsghdr *h, std::vector<link_event> &out) {
  if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
  const auto *ifi = static_cast<const ifinfomsg *>(NLMSG_DATA(h));
  link_event ev;
  ev.removed = h->nlmsg_type == RTM_DELLINK;
  ev.ifindex = ifi->ifi_index;
  // The flag is only the starting value: an IFLA_CARRIER attribute, when present, overrides it.
  int carrier = (ifi->ifi_flags & IFF_LOWER_UP) ? 1 : 0;
  unsigned char oper = 0;
  int len = static_cast<int>(IFLA_PAYLOAD(h));
  for (const rtattr *a = IFLA_RTA(ifi); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
    const void *data = RTA_DATA(a);
    std::size_t size = RTA_PAYLOAD(a);
    switch (a->rta_type) {
      case IFLA_IFNAME: {
        const char *text = static_cast<const char *>(data);
        // Bounded by the payload, so a name without a terminating zero is not read past its
        // attribute.
        ev.name.assign(text, strnlen(text, size));
        break;
      }
      case IFLA_CARRIER:
        if (size >= 1) carrier = *static_cast<const unsigned char *>(data) ? 1 : 0;
        break;
      case IFLA_OPERSTATE:
        if (size >= 1) oper = *static_cast<const unsigned char *>(data);
        break;
      case IFLA_STATS64:
        // Kernels differ in the struct's length; the byte counters are in its first fields.
        if (size >= 4 * sizeof(std::uint64_t)) {
          rtnl_link_stats64 stats{};
          // Copied, as attributes are aligned to 4 bytes only. A shorter struct leaves the
          // remaining fields zero, a longer one is cut to ours.
          memcpy(&stats, data, std::min(size, sizeof stats));
          ev.has_stats = true;
          ev.rx_bytes = stats.rx_bytes;
          ev.tx_bytes = stats.tx_bytes;
        }
        break;
      case IFLA_MTU:
        if (size >= 4) {
          std::uint32_t mtu;
          memcpy(&mtu, data, sizeof mtu);
          ev.mtu = mtu;
        }
        break;
      default:
        break;
    }
  }
  if (ev.name.empty()) return;
  ev.operstate = operstate_name(oper);
  ev.admin_up = (ifi->ifi_flags & IFF_UP) != 0;
  ev.carrier = ev.admin_up ? carrier : 0;  // like sysfs: no carrier while down
  out.push_back(std::move(ev));
}

// A NETLINK_ROUTE socket, close-on-exec, bound to the multicast groups given; -1 and errno on
// failure.
int route_socket(int type_flags, unsigned groups) {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | type_flags, NETLINK_ROUTE);
  if (fd < 0) return -1;
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = groups;
  if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
    // close may overwrite errno, and the caller is to see why bind failed.
    int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace

int open_link_listener() {
  int fd = route_socket(SOCK_NONBLOCK, RTMGRP_LINK);
  int big = 1 << 20;
  if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);  // bursts; a cap is fine
  return fd;
}

bool read_link_events(int fd, std::vector<link_event> &out) {
  alignas(nlmsghdr) char buf[32768];
  bool complete = true;
  while (true) {
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOBUFS) {
        complete = false;
        // The overrun is reported once and the socket stays usable, so the events still queued are
        // read before false is returned.
        continue;
      }
      return complete;
    }
    if (n == 0) return complete;
    int left = static_cast<int>(n);
    for (const nlmsghdr *h = reinterpret_cast<const nlmsghdr *>(buf); NLMSG_OK(h, left);
         h = NLMSG_NEXT(h, left))
      if (h->nlmsg_type == RTM_NEWLINK || h->nlmsg_type == RTM_DELLINK) parse_link(h, out);
  }
}

int open_link_dumper() {
  // No groups: link changes are not multicast to this socket, so they do not mix with the dump.
  int fd = route_socket(0, 0);
  timeval deadline{1, 0};
  // The second applies to each recv, not to the dump as a whole.
  if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
  return fd;
}

bool dump_links(int fd, std::vector<link_event> &out) {
  static std::uint32_t seq = 0;  // the monitor thread's alone
  struct {
    nlmsghdr h;
    ifinfomsg ifi;
  } req{};
  req.h.nlmsg_len = sizeof req;
  req.h.nlmsg_type = RTM_GETLINK;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.h.nlmsg_seq = ++seq;
  req.ifi.ifi_family = AF_UNSPEC;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, &req, sizeof req, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) < 0)
    return false;
  alignas(nlmsghdr) char buf[32768];
  while (true) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // A timeout ends here too; out may then already hold part of the links.
    if (n <= 0) return false;
    int left = static_cast<int>(n);
    for (const nlmsghdr *h = reinterpret_cast<const nlmsghdr *>(buf); NLMSG_OK(h, left);
         h = NLMSG_NEXT(h, left)) {
      // If dump 7 timed out, its late messages, NLMSG_DONE included, may arrive during dump 8;
      // taken as current, they would add old links or end it early.
      if (h->nlmsg_seq != seq) continue;  // the tail of an earlier dump that timed out
      if (h->nlmsg_type == NLMSG_DONE) return true;
      if (h->nlmsg_type == NLMSG_ERROR) return false;
      if (h->nlmsg_type == RTM_NEWLINK) parse_link(h, out);
    }
  }
}

}  // namespace velto::setup
