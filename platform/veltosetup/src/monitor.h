// The monitor: one thread for every started interface. It waits on one epoll set holding each
// device's ICMP socket, one timer and one rtnetlink listener: it probes each gateway, samples the
// counters on the same timer and follows link events as they come. Each wake-up costs what is due
// or has come in then, not what is monitored: entries wait in a schedule by due time and are found
// by socket, name and interface index.
#ifndef VELTOSETUP_MONITOR_H
#define VELTOSETUP_MONITOR_H

#include <json/json.h>
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gateway.h"
#include "icmp.h"
#include "netdev.h"

namespace velto::setup {

struct probe_socket;

// What the monitor keeps about one interface, shared between the object and the monitor.
struct iface_entry {
  iface_entry(std::string n, std::string gw, unsigned long bw);

  const std::string name;
  const std::string gateway;
  const std::uint64_t cookie;            // in each of its echo requests: its replies are told apart
  std::atomic<unsigned long> bandwidth;  // kbit/s
  std::atomic<int> debug{0};

  std::mutex lock;  // guards the members below, up to the monitor's own
  iface_sample last;
  mono_clock::time_point last_time;
  mono_clock::time_point started_at;
  std::uint64_t samples = 0;
  std::uint64_t rx_bps = 0;  // bit/s between the last two samples
  std::uint64_t tx_bps = 0;
  unsigned max_load = 0;  // percent of the bandwidth, 0: no condition
  Json::Value condition{Json::objectValue};
  bool overload = false;
  probe_settings settings;
  // The gateway, or the targets that the settings name instead; never empty. The first one's
  // figures are the interface's.
  std::vector<probe_target> targets;
  iface_verdict verdict;
  std::string probe_status = "not started";  // the socket's kind, or why there is none
  std::string probe_error;                   // why the last probe did not leave; empty when it did
  std::uint16_t next_seq = 0;
  mono_clock::time_point next_probe{};

  // Changed with both the monitor's lock and the entry's held, so either suffices to read them.
  // The entries of one device share one probe socket per address family, [0] for IPv4 targets,
  // [1] for IPv6 ones: the kernel hands each reply to one socket instead of offering it to one
  // per object.
  probe_socket *sock[2] = {nullptr, nullptr};
  bool probing() const { return sock[0] || sock[1]; }
  // Guarded by the monitor's lock: the entry's index in the monitor's list, its place in the
  // schedule (never later than when something of it is due) and the interface index it is
  // found by.
  std::size_t slot = 0;
  using schedule_map = std::multimap<mono_clock::time_point, iface_entry *>;
  schedule_map::iterator due;
  // Its schedule node while it is off the schedule, put back as it is: a probe round then
  // allocates nothing, and the node stays where the entry was made instead of landing in
  // whatever hole the heap has at the time.
  schedule_map::node_type parked;
  int indexed_ifindex = 0;
  double demand = 0;  // echo requests a second that its settings ask for, in the monitor's total
};

// Takes one sample of the entry now, before it joins the monitor, and logs what it says.
void sample_entry(iface_entry &entry);

// Puts the settings in force on the entry (window, timing) and lets the monitor know; settings
// already in force cost nothing more.
void apply_probe_settings(iface_entry &entry, const probe_settings &s);

// The entry's probe socket is made here; the first probe leaves at once. VS_OK, or VS_ESYS when
// the monitor's thread or descriptors cannot be made, or the process is exiting (why says which,
// with the system's error text).
int monitor_add(const std::shared_ptr<iface_entry> &entry, std::string &why);
// After this the monitor does not touch the entry, and its socket is closed. The last removal
// ends the thread and waits for it.
void monitor_remove(const std::shared_ptr<iface_entry> &entry);

}  // namespace velto::setup

#endif
