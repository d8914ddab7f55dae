// The kernel's view of links over rtnetlink: the events (RTMGRP_LINK), read without blocking, and
// a dump of every link with its 64-bit counters.
#ifndef VELTOSETUP_LINKWATCH_H
#define VELTOSETUP_LINKWATCH_H

#include <cstdint>
#include <string>
#include <vector>

namespace velto::setup {

struct link_event {
  bool removed = false;  // RTM_DELLINK
  int ifindex = 0;
  std::string name;
  std::string operstate;  // as sysfs spells it
  int carrier = 0;        // 0 also while the interface is down
  bool admin_up = false;  // IFF_UP: cleared too when the kernel closes a device it unregisters
  std::uint64_t mtu = 0;
  bool has_stats = false;  // the counters below were in the message
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
};

// A non-blocking, close-on-exec listener in the caller's network namespace; -1 and errno on
// failure.
int open_link_listener();
// Appends every queued event to out. False when the kernel dropped events (its buffer ran over):
// the caller then reads the interfaces afresh.
bool read_link_events(int fd, std::vector<link_event> &out);

// A socket for dumps, close-on-exec, with a receive deadline so that a dump cannot hang; -1 and
// errno on failure.
int open_link_dumper();
// Every link of the namespace, in out; false when the dump failed.
bool dump_links(int fd, std::vector<link_event> &out);

}  // namespace velto::setup

#endif
