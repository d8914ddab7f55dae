// The monitor's own parts, shared by its files: the monitor with its indexes, schedule and shared
// probe sockets (probe_sockets.cpp, monitor_schedule.cpp), the verdicts on its entries
// (entry_verdict.cpp), the epoll loop (monitor_loop.cpp) and the thread's life (monitor.cpp).
#ifndef VELTOSETUP_MONITOR_INTERNAL_H
#define VELTOSETUP_MONITOR_INTERNAL_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "linkwatch.h"
#include "logstream.h"
#include "monitor.h"

namespace velto::setup {

using std::chrono::milliseconds;

// The monitor's epoll tags; the probe sockets take theirs from kFirstSocketToken on.
enum : std::uint64_t { kTimerToken = 1, kWakeToken, kLinkToken, kFirstSocketToken };

// Log lines made under a lock, written once it is let go.
struct note {
  log_level level;
  std::string text;
};
using notes = std::vector<note>;

inline void write_notes(const notes &n) {
  for (const auto &line : n) log_line(line.level, line.text);
}

// What the verdict needs of a link.
struct link_state {
  bool present = false;
  bool up = false;  // present, with carrier
};

inline link_state link_of(const iface_sample &s) {
  return {s.present, s.present && s.carrier != 0};
}

// The interface is another device than before: made anew under the same name, or back after it
// was gone. Its shaping must then be set again and its probe sockets bound anew.
inline bool device_renewed(const iface_sample &before, const iface_sample &now) {
  return now.present && (!before.present || before.ifindex != now.ifindex);
}

// Verdicts on an entry (entry_verdict.cpp). Call each with the entry's lock held.

// A change of the gateway's state goes to the history, the observers and the log: every change
// passes here, the first verdict after start included. Both ways are warnings, so that whoever sees
// a gateway go also sees it come back. Call with the entry's lock held.
void note_change(iface_entry &e, notes &out);

// The link as it is now: going down or away puts the gateway offline at once, coming back probes
// at once. `known` is false for the first look. Call with the entry's lock held.
void link_update(iface_entry &e, bool known, link_state before, link_state after,
                 mono_clock::time_point now, notes &out);

// Hands the verdict every probe settled behind the ones before it, in send order; while a change
// is in doubt the next probe may come sooner. Call with the entry's lock held.
void judge_settled(iface_entry &e, probe_target &t, mono_clock::time_point now, notes &out);

// The probe interval in force: the shortest that a target asks for.
unsigned interval_of(const iface_entry &e);

// The send time of the oldest probe awaiting its reply, of any target; false when none waits.
bool oldest_pending(const iface_entry &e, mono_clock::time_point &oldest);

// Puts a sample in force: counters, rates, link, overload. True when the interface is another
// device than before (made anew under the same name, or back after it was gone), whose shaping
// must then be set again. Call with the entry's lock held.
bool apply_sample(iface_entry &e, iface_sample s, mono_clock::time_point now, notes &out);

// When something of the entry is next due: its probe, or the timeout of its oldest probe in
// flight. Call with the entry's lock held.
mono_clock::time_point due_time(const iface_entry &e);

// Probes of the same interval share the same instants, so that many objects cost few wake-ups.
// The interval is the one asked for, stretched as the total rate needs.
mono_clock::time_point next_on_grid(mono_clock::time_point now, unsigned interval_ms);

// True when a family of the entry's targets has no socket (it could not be had, or the targets
// changed), or the entry holds one that none of them uses. Call with the entry's lock held.
bool sockets_stale(const iface_entry &e);

// A probe socket of one device and address family, shared by the monitor's entries of that
// device whose gateways are of that family.
struct probe_socket {
  std::string key;  // its key in the monitor's sockets
  icmp_socket sock;
  std::uint64_t token = 0;                                 // its key in the monitor's epoll set
  int ifindex = 0;                                         // of the device it was bound to
  std::unordered_map<std::uint64_t, iface_entry *> users;  // by cookie
};

struct monitor {
  std::mutex life;               // serialises starting and ending the thread
  std::mutex lock;               // guards the members below and each entry's socket and places
  std::atomic<int> callers{0};   // threads other than the monitor's waiting for lock
  double demand = 0;             // the entries' echo requests a second, summed
  notes told;                    // lines of count_demand, for the caller to write once unlocked
  std::vector<link_event> dump;  // the last dump of the links, by name in dumped_links
  // Sorted by name, then dump order; kept in its room from dump to dump, so that a dump of many
  // links allocates nothing once the first has been made.
  std::vector<const link_event *> dumped_links;
  mono_clock::time_point dumped_at{};
  bool dump_ok = false;
  std::vector<std::shared_ptr<iface_entry>> entries;
  // By device name and family (socket_key).
  std::unordered_map<std::string, std::unique_ptr<probe_socket>> sockets;
  std::unordered_map<std::uint64_t, probe_socket *> by_token;
  std::unordered_map<std::string, std::vector<iface_entry *>> by_name;
  std::unordered_multimap<int, iface_entry *> by_ifindex;  // where the interface was last seen
  std::multimap<mono_clock::time_point, iface_entry *> schedule;
  std::thread thread;
  int epfd = -1, timerfd = -1, wakefd = -1, linkfd = -1, dumpfd = -1;
  bool stop = false;
  bool closed = false;  // process exit has begun: no new thread

  bool watch(int fd, std::uint64_t token);
  bool open_loop(std::string &why);
  void close_loop();
  void kick();
  bool joined(const iface_entry &e) const;
  void join(const std::shared_ptr<iface_entry> &entry);
  void leave(iface_entry &e);
  void reschedule(iface_entry &e);
  void reindex(iface_entry &e);
  void index_as(iface_entry &e, int ifindex);
  void open_probe(iface_entry &e);
  void close_probe(iface_entry &e);
  void refresh_probe(iface_entry &e, bool remade);
  bool bind_probe(probe_socket &ps, iface_entry &e, int slot, std::string &why);
  void drain(probe_socket &ps, mono_clock::time_point now, notes &out);
  void read_links(mono_clock::time_point now, notes &out, std::vector<std::string> &reshape);
  void apply_link(iface_entry &e, const iface_sample &link, mono_clock::time_point now, notes &out,
                  std::vector<std::string> &reshape);
  void rounds(mono_clock::time_point now, notes &out, std::vector<std::string> &reshape);
  bool batch(mono_clock::time_point now, notes &out, std::vector<std::string> &reshape);
  const link_event *dumped_link(const std::string &name) const;
  void probe(iface_entry &e, notes &out);
  void count_demand(iface_entry &e, bool joined);
  void arm();
  void run();
  std::thread take_thread();
};

}  // namespace velto::setup

#endif
