#include "monitor.h"

#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include <velto/log_text.h>
#include <veltosetup.h>

#include "history.h"
#include "linkwatch.h"
#include "logstream.h"
#include "quiet_thread.h"
#include "state_observers.h"

namespace veltosetup_detail {

namespace {

using std::chrono::milliseconds;

enum : std::uint64_t { kTimerToken = 1, kWakeToken, kLinkToken, kFirstEntryToken };

std::atomic<std::uint64_t> next_token{kFirstEntryToken};

struct note {
  log_level level;
  std::string text;
};
using notes = std::vector<note>;

void write_notes(const notes &n) {
  for (const auto &line : n) log_line(line.level, line.text);
}

std::uint64_t rate(std::uint64_t before, std::uint64_t after, mono_clock::duration span) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(span).count();
  if (after < before || us <= 0) return 0;  // counters reset, e.g. the interface was remade
  long double bits = static_cast<long double>(after - before) * 8.0L;
  return static_cast<std::uint64_t>(bits * 1000000.0L / static_cast<long double>(us));
}

// The echo requests of all objects together, a second. When their settings ask for more, every
// interval is stretched by the same factor, so that no settings make the monitor use a core or
// hold its lock from the callers' threads.
constexpr double kMaxProbeRate = 5000;
// Entries handled in one wake-up: the rest of those due come in the next one, after the callers
// waiting for the monitor's lock have had it.
constexpr std::size_t kMaxBatch = 128;
// How long the thread waits for callers that want the lock, at most, before it takes it again.
constexpr auto kCallerTurn = std::chrono::milliseconds(5);
// The batches of one round take their samples from one dump of the links this young: a dump
// costs the kernel about as much as all the round's probes.
constexpr auto kDumpReuse = std::chrono::milliseconds(5);

// The stretch of every interval in thousandths, 1000 while the total stays within the bound.
std::atomic<unsigned> stretch_permille{1000};

unsigned stretched(unsigned interval_ms) {
  const unsigned long long ms =
      static_cast<unsigned long long>(interval_ms) * stretch_permille.load() / 1000;
  return static_cast<unsigned>(std::min<unsigned long long>(std::max(ms, 1ULL), 3600000ULL));
}

// Probes of the same interval share the same instants, so that many objects cost few wake-ups.
// The interval is the one asked for, stretched as the total rate needs.
mono_clock::time_point next_on_grid(mono_clock::time_point now, unsigned interval_ms) {
  const milliseconds interval(stretched(interval_ms));
  return mono_clock::time_point((now.time_since_epoch() / interval + 1) * interval);
}

timespec to_timespec(mono_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  if (ns <= 0) ns = 1;  // an all-zero time would disarm the timer
  timespec ts;
  ts.tv_sec = static_cast<time_t>(ns / 1000000000);
  ts.tv_nsec = static_cast<long>(ns % 1000000000);
  return ts;
}

// What the verdict needs of a link.
struct link_state {
  bool present = false;
  bool up = false;  // present, with carrier
};

link_state link_of(const iface_sample &s) { return {s.present, s.present && s.carrier != 0}; }

// A link of the kernel as a sample; its counters only when the message held them.
iface_sample sample_of(const link_event &l) {
  iface_sample s;
  if (l.removed) return s;
  s.present = true;
  s.ifindex = l.ifindex;
  s.operstate = l.operstate;
  s.carrier = l.carrier;
  s.mtu = l.mtu;
  if (l.has_stats) {
    s.rx_bytes = l.rx_bytes;
    s.tx_bytes = l.tx_bytes;
  }
  return s;
}

// A change of the gateway's state goes to the history, the observers and the log: every change passes here, the
// first verdict after start included. Both ways are warnings, so that whoever sees a gateway go
// also sees it come back. Call with the entry's lock held.
void note_change(iface_entry &e, notes &out) {
  history_note_change(e, wall_ms());
  tell_gateway_changed(e);
  gateway_state st = e.verdict.state();
  out.push_back({log_level::warning, velto::escape_log_text(e.name) + ": gateway " + e.gateway +
                                         " " + gateway_state_name(st) + " (" + e.verdict.reason() +
                                         ")"});
}

// What a target's verdict says, for the interface's reason.
std::string target_reason(const iface_entry &e, const probe_target &t) {
  return e.targets.size() == 1 ? t.judge.reason() : t.address + ": " + t.judge.reason();
}

// The link as it is now: going down or away puts the gateway offline at once, coming back probes
// at once. `known` is false for the first look. Call with the entry's lock held.
void link_update(iface_entry &e, bool known, link_state before, link_state after,
                 mono_clock::time_point now, notes &out) {
  tell_link_seen(e, known, before.up, after.up, after.present);
  if (!after.up && (!known || before.up || before.present != after.present)) {
    const char *why = after.present ? "no carrier" : "interface absent";
    for (auto &t : e.targets) t.judge.link_down(why, now);
    if (e.verdict.link_down(why, now)) note_change(e, out);
  } else if (after.up && (!known || !before.up)) {
    for (auto &t : e.targets) t.judge.link_up();
    if (known) e.next_probe = now;
  }
}

// Hands the verdict every probe settled behind the ones before it, in send order; while a change
// is in doubt the next probe may come sooner. Call with the entry's lock held.
void judge_settled(iface_entry &e, probe_target &t, mono_clock::time_point now, notes &out) {
  bool answered = false, any = false;
  while (t.window.next_settled(answered)) {
    any = true;
    if (t.judge.judge(answered, t.window.stats(), e.settings, now) &&
        e.verdict.update(e.targets, e.settings.reliability, target_reason(e, t), now))
      note_change(e, out);
  }
  if (any)
    e.next_probe = std::min(e.next_probe, next_on_grid(now, t.judge.interval_ms(e.settings)));
}

// The target that a reply came from; null for none of them.
probe_target *target_of(iface_entry &e, const net_addr &from) {
  for (auto &t : e.targets)
    if (same_addr(t.addr, from)) return &t;
  return nullptr;
}

// The entry's probe sockets by address family.
int family_slot(int family) { return family == AF_INET6 ? 1 : 0; }
const int kSlotFamily[2] = {AF_INET, AF_INET6};

bool uses_family(const iface_entry &e, int slot) {
  return std::any_of(e.targets.begin(), e.targets.end(),
                     [&](const probe_target &t) { return family_slot(t.addr.family) == slot; });
}

// The probe interval in force: the shortest that a target asks for.
unsigned interval_of(const iface_entry &e) {
  unsigned ms = e.settings.interval_ms;
  for (const auto &t : e.targets) ms = std::min(ms, t.judge.interval_ms(e.settings));
  return ms;
}

// The send time of the oldest probe awaiting its reply, of any target; false when none waits.
bool oldest_pending(const iface_entry &e, mono_clock::time_point &oldest) {
  bool any = false;
  mono_clock::time_point sent;
  for (const auto &t : e.targets)
    if (t.window.oldest_pending(sent) && (!any || sent < oldest)) {
      oldest = sent;
      any = true;
    }
  return any;
}

// Puts a sample in force: counters, rates, link, overload. True when the interface is another
// device than before (made anew under the same name, or back after it was gone), whose shaping
// must then be set again. Call with the entry's lock held.
bool apply_sample(iface_entry &e, iface_sample s, mono_clock::time_point now, notes &out) {
  const bool known = e.samples > 0;
  const iface_sample before = e.last;
  if (known && s.present) {
    e.rx_bps = rate(before.rx_bytes, s.rx_bytes, now - e.last_time);
    e.tx_bps = rate(before.tx_bytes, s.tx_bytes, now - e.last_time);
  } else {
    e.rx_bps = e.tx_bps = 0;
  }
  if (!s.present) {  // keep the last counters seen
    s.rx_bytes = before.rx_bytes;
    s.tx_bytes = before.tx_bytes;
  }
  e.last = s;
  e.last_time = now;
  ++e.samples;
  history_note_sample(e);
  link_update(e, known, link_of(before), link_of(s), now, out);

  unsigned long bw = e.bandwidth.load();
  bool over = false;
  std::uint64_t load = 0;
  if (e.max_load && bw) {
    load = std::max(e.rx_bps, e.tx_bps) / 10 / bw;  // bit/s over kbit/s, in percent
    over = load > e.max_load;
  }
  if (over != e.overload) {
    out.push_back({log_level::warning,  // one level both ways, as for the gateway
                   velto::escape_log_text(e.name) + ": load " + std::to_string(load) + "% " +
                       (over ? "over" : "back under") + " the limit of " +
                       std::to_string(e.max_load) + "%"});
    e.overload = over;
  }
  if (e.debug.load() >= 1)
    out.push_back(
        {log_level::debug, "monitor " + velto::escape_log_text(e.name) + ": operstate " +
                               s.operstate + ", carrier " + std::to_string(s.carrier) + ", mtu " +
                               std::to_string(s.mtu) + ", rx_bytes " + std::to_string(s.rx_bytes) +
                               ", tx_bytes " + std::to_string(s.tx_bytes) + ", rx_bps " +
                               std::to_string(e.rx_bps) + ", tx_bps " + std::to_string(e.tx_bps)});
  // As apply_link judges it: a sample may see the device back before its link event does.
  return known && s.present && (!before.present || before.ifindex != s.ifindex);
}

// When something of the entry is next due: its probe, or the timeout of its oldest probe in
// flight. Call with the entry's lock held.
mono_clock::time_point due_time(const iface_entry &e) {
  mono_clock::time_point due = e.next_probe, sent;
  if (oldest_pending(e, sent)) due = std::min(due, sent + milliseconds(e.settings.timeout_ms));
  return due;
}

// The probe sockets that entries share: one per device and address family.
std::string socket_key(const iface_entry &e, int slot) { return e.name + (slot ? "/6" : "/4"); }

}  // namespace

// A probe socket of one device and address family, shared by the monitor's entries of that
// device whose gateways are of that family.
struct probe_socket {
  std::string key;  // its key in the monitor's sockets
  icmp_socket sock;
  std::uint64_t token = 0;  // its key in the monitor's epoll set
  int ifindex = 0;          // of the device it was bound to
  std::unordered_map<std::uint64_t, iface_entry *> users;  // by cookie
};

namespace {

struct monitor {
  std::mutex life;  // serialises starting and ending the thread
  std::mutex lock;  // guards the members below and each entry's socket and places
  std::atomic<int> callers{0};  // threads other than the monitor's waiting for lock
  double demand = 0;            // the entries' echo requests a second, summed
  notes told;                   // lines of count_demand, for the caller to write once unlocked
  std::vector<link_event> dump;  // the last dump of the links, by name in dumped_links
  std::unordered_map<std::string, const link_event *> dumped_links;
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
  void probe(iface_entry &e, notes &out);
  void count_demand(iface_entry &e, bool joined);
  void arm();
  void run();
  std::thread take_thread();
};

bool monitor::watch(int fd, std::uint64_t token) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = token;
  return epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) == 0;
}

bool monitor::open_loop(std::string &why) {
  // The first call that fails names itself with its errno.
  const auto made = [&why](int fd, const char *what) {
    if (fd < 0 && why.empty()) why = std::string(what) + ": " + strerror(errno);
    return fd;
  };
  why.clear();
  epfd = made(epoll_create1(EPOLL_CLOEXEC), "epoll_create1");
  timerfd = made(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC), "timerfd_create");
  wakefd = made(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC), "eventfd");
  linkfd = made(open_link_listener(), "rtnetlink listener");
  dumpfd = made(open_link_dumper(), "rtnetlink dump socket");
  if (why.empty() &&
      !(watch(timerfd, kTimerToken) && watch(wakefd, kWakeToken) && watch(linkfd, kLinkToken)))
    why = std::string("epoll_ctl: ") + strerror(errno);
  if (why.empty()) return true;
  close_loop();
  return false;
}

void monitor::close_loop() {
  for (int *fd : {&epfd, &timerfd, &wakefd, &linkfd, &dumpfd}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

void monitor::kick() {
  if (wakefd < 0) return;
  std::uint64_t one = 1;
  ssize_t n = write(wakefd, &one, sizeof one);
  (void)n;  // a counter already set wakes the thread just as well
}

bool monitor::joined(const iface_entry &e) const {
  return e.slot < entries.size() && entries[e.slot].get() == &e;
}

// Call with lock and the entry's lock held.
void monitor::join(const std::shared_ptr<iface_entry> &entry) {
  iface_entry &e = *entry;
  e.slot = entries.size();
  entries.push_back(entry);
  by_name[e.name].push_back(&e);
  e.indexed_ifindex = 0;
  e.due = schedule.end();
  reindex(e);
  count_demand(e, true);
  reschedule(e);
}

// Call with lock and the entry's lock held.
void monitor::leave(iface_entry &e) {
  close_probe(e);
  count_demand(e, false);
  auto named = by_name.find(e.name);
  if (named != by_name.end()) {
    auto &list = named->second;
    list.erase(std::find(list.begin(), list.end(), &e));
    if (list.empty()) by_name.erase(named);
  }
  index_as(e, 0);
  if (e.due != schedule.end()) schedule.erase(e.due);
  e.due = schedule.end();
  const std::size_t slot = e.slot;
  if (slot + 1 != entries.size()) {
    entries[slot] = std::move(entries.back());
    entries[slot]->slot = slot;
  }
  entries.pop_back();
}

// Call with lock and the entry's lock held, after anything that may bring its due time forward.
void monitor::reschedule(iface_entry &e) {
  const mono_clock::time_point due = due_time(e);
  if (e.due != schedule.end()) {
    if (e.due->first == due) return;
    schedule.erase(e.due);
  }
  e.due = schedule.emplace(due, &e);
}

// Keeps by_ifindex in step with the entry's last sight of its interface. Call with lock and the
// entry's lock held.
void monitor::reindex(iface_entry &e) { index_as(e, e.last.present ? e.last.ifindex : 0); }

void monitor::index_as(iface_entry &e, int now_index) {
  if (now_index == e.indexed_ifindex) return;
  if (e.indexed_ifindex) {
    auto range = by_ifindex.equal_range(e.indexed_ifindex);
    for (auto it = range.first; it != range.second; ++it)
      if (it->second == &e) {
        by_ifindex.erase(it);
        break;
      }
  }
  if (now_index) by_ifindex.emplace(now_index, &e);
  e.indexed_ifindex = now_index;
}

// A fresh socket of the family in ps, bound to the entry's device; false and `why` says why not.
// Call with lock and the entry's lock held.
bool monitor::bind_probe(probe_socket &ps, iface_entry &e, int slot, std::string &why) {
  if (ps.sock.fd >= 0) {
    epoll_ctl(epfd, EPOLL_CTL_DEL, ps.sock.fd, nullptr);
    close_icmp_socket(ps.sock);
  }
  icmp_socket s = open_icmp_socket(kSlotFamily[slot]);
  if (s.fd < 0) {
    why = std::string("unavailable: ") + strerror(errno);
    return false;
  }
  if (int err = bind_icmp_socket(s, e.name)) {
    close_icmp_socket(s);
    why = std::string("unavailable: SO_BINDTODEVICE: ") + strerror(err);
    return false;
  }
  if (!watch(s.fd, ps.token)) {
    int err = errno;
    close_icmp_socket(s);
    why = std::string("unavailable: epoll: ") + strerror(err);
    return false;
  }
  s.scope_id = static_cast<unsigned>(e.last.ifindex);  // the zone of link-local targets
  ps.sock = s;
  ps.ifindex = e.last.ifindex;
  return true;
}

// The entry joins the probe sockets of its device for the families of its targets, made (or made
// anew, for a device made anew) when needed. The probe status names their kinds, or why one could
// not be had. Call with lock and the entry's lock held.
void monitor::open_probe(iface_entry &e) {
  close_probe(e);
  std::string kinds, failed;
  for (int f = 0; f < 2; ++f) {
    if (!uses_family(e, f)) continue;
    const std::string key = socket_key(e, f);
    std::unique_ptr<probe_socket> &slot = sockets[key];
    if (!slot) {
      slot = std::make_unique<probe_socket>();
      slot->key = key;
      slot->token = next_token++;
      by_token[slot->token] = slot.get();
    }
    probe_socket &ps = *slot;
    std::string why;
    if ((ps.sock.fd < 0 || ps.ifindex != e.last.ifindex) && !bind_probe(ps, e, f, why)) {
      if (failed.empty()) failed = why;
      if (ps.users.empty()) {
        by_token.erase(ps.token);
        sockets.erase(key);
      }
      continue;
    }
    ps.users[e.cookie] = &e;
    e.sock[f] = &ps;
    const std::string kind = ps.sock.kind();
    if (kinds.find(kind) == std::string::npos) kinds += (kinds.empty() ? "" : ", ") + kind;
  }
  e.probe_status = failed.empty() ? kinds : failed;
}

// The entry leaves its probe sockets; the last one out closes each. Call with lock and the
// entry's lock held.
void monitor::close_probe(iface_entry &e) {
  for (probe_socket *&slot : e.sock) {
    probe_socket *ps = slot;
    if (!ps) continue;
    slot = nullptr;
    ps->users.erase(e.cookie);
    if (!ps->users.empty()) continue;
    if (ps->sock.fd >= 0) {
      epoll_ctl(epfd, EPOLL_CTL_DEL, ps->sock.fd, nullptr);
      close_icmp_socket(ps->sock);
    }
    by_token.erase(ps->token);
    sockets.erase(ps->key);
  }
}

// True when a family of the entry's targets has no socket (it could not be had, or the targets
// changed), or the entry holds one that none of them uses. Call with the entry's lock held.
bool sockets_stale(const iface_entry &e) {
  for (int f = 0; f < 2; ++f)
    if (uses_family(e, f) != (e.sock[f] && e.sock[f]->sock.fd >= 0)) return true;
  return false;
}

// Keeps the probe sockets in step with the device and the targets: none while the device is
// absent, fresh ones for a device made anew. Call with lock and the entry's lock held.
void monitor::refresh_probe(iface_entry &e, bool remade) {
  if (!e.last.present) {
    close_probe(e);
    e.probe_status = "unavailable: interface absent";
  } else if (remade || sockets_stale(e)) {
    open_probe(e);
  }
}

// Settles the probes whose replies are queued, by the kernel's time of arrival: a reply that took
// the timeout or longer settles its probe as lost. Call with lock held, no entry's lock.
void monitor::drain(probe_socket &ps, mono_clock::time_point now, notes &out) {
  if (ps.sock.fd < 0) return;
  for (int i = 0; i < 256; ++i) {  // bounded, so that a flood cannot hold the others up
    echo_reply r;
    int rc = read_echo(ps.sock, r);
    if (rc < 0) break;
    if (rc == 0) continue;
    auto user = ps.users.find(r.cookie);
    if (user == ps.users.end()) continue;
    iface_entry &e = *user->second;
    std::lock_guard<std::mutex> hold(e.lock);
    probe_target *t = target_of(e, r.from);
    if (!t) continue;
    mono_clock::time_point sent;
    std::int64_t sent_ns = 0;
    if (!t->window.sent_at(r.seq, sent, sent_ns)) continue;
    double rtt_ms = static_cast<double>(r.received_ns - sent_ns) / 1e6;
    if (!sent_ns || rtt_ms < 0)  // the real-time clock was set meanwhile
      rtt_ms = std::chrono::duration<double, std::milli>(now - sent).count();
    if (rtt_ms >= e.settings.timeout_ms)
      t->window.lose(r.seq);
    else
      t->window.answer(r.seq, rtt_ms);
    judge_settled(e, *t, now, out);
    reschedule(e);
  }
}

// Link events of the kernel: they concern the entries of the link's name, and those that saw
// their interface under this index (renamed away). Devices that came back go in `reshape`.
void monitor::read_links(mono_clock::time_point now, notes &out,
                         std::vector<std::string> &reshape) {
  dump_ok = false;  // what the events say is newer than the dump
  std::vector<link_event> events;
  if (!read_link_events(linkfd, events)) {
    // Events were lost: look at every interface afresh.
    for (auto &e : entries) {
      iface_sample s = read_sample(e->name);
      std::lock_guard<std::mutex> hold(e->lock);
      apply_link(*e, s, now, out, reshape);
    }
    return;
  }
  // Deleting a device, or moving it to another namespace, first closes it: a link event "down"
  // comes before the removal. Whether the device is still there decides between "no carrier"
  // and "interface absent", so that the change says why it came. The dump waits for the
  // kernel's change of the links under way, or sees the device already unlisted.
  std::vector<link_event> dump;
  bool dumped = false, closing = false;
  for (const link_event &ev : events)
    closing |= !ev.removed && !ev.admin_up && by_name.count(ev.name);
  if (closing) dumped = dump_links(dumpfd, dump);
  auto still_there = [&](const link_event &ev) {
    return std::any_of(dump.begin(), dump.end(), [&](const link_event &l) {
      return l.ifindex == ev.ifindex && l.name == ev.name;
    });
  };
  std::vector<iface_entry *> renamed;
  for (const link_event &ev : events) {
    auto named = by_name.find(ev.name);
    if (named != by_name.end()) {
      const bool gone = dumped && !ev.removed && !ev.admin_up && !still_there(ev);
      for (iface_entry *e : named->second) {
        std::lock_guard<std::mutex> hold(e->lock);
        apply_link(*e, gone ? iface_sample() : sample_of(ev), now, out, reshape);
      }
    }
    renamed.clear();
    auto range = by_ifindex.equal_range(ev.ifindex);
    for (auto it = range.first; it != range.second; ++it)
      if (it->second->name != ev.name) renamed.push_back(it->second);
    for (iface_entry *e : renamed) {
      std::lock_guard<std::mutex> hold(e->lock);
      apply_link(*e, iface_sample(), now, out, reshape);
    }
  }
}

// The link (not the counters) as an event or a fresh look gives it. Call with lock and the
// entry's lock held.
void monitor::apply_link(iface_entry &e, const iface_sample &link, mono_clock::time_point now,
                         notes &out, std::vector<std::string> &reshape) {
  const iface_sample before = e.last;
  e.last = link;
  e.last.rx_bytes = before.rx_bytes;
  e.last.tx_bytes = before.tx_bytes;
  reindex(e);
  link_update(e, true, link_of(before), link_of(link), now, out);
  bool remade = link.present && (!before.present || before.ifindex != link.ifindex);
  if (remade) reshape.push_back(e.name);
  if (remade || !link.present) refresh_probe(e, remade);
  reschedule(e);
}

// Everything due now: the entries whose probe or timeout came, in batches; while a caller waits
// for the lock the rest is left for the next wake-up. Call with lock held.
void monitor::rounds(mono_clock::time_point now, notes &out, std::vector<std::string> &reshape) {
  // Bounded too, should an entry come back due at once.
  for (std::size_t n = entries.size() / kMaxBatch + 1; n-- > 0;)
    if (!batch(now, out, reshape) || callers.load() > 0) break;
}

// Up to kMaxBatch of the entries due now; false when none was. Their samples come from one dump
// of the kernel's links. Call with lock held.
bool monitor::batch(mono_clock::time_point now, notes &out, std::vector<std::string> &reshape) {
  std::vector<iface_entry *> due;
  while (!schedule.empty() && schedule.begin()->first <= now && due.size() < kMaxBatch) {
    iface_entry *e = schedule.begin()->second;
    schedule.erase(schedule.begin());
    e->due = schedule.end();
    due.push_back(e);
  }
  if (due.empty()) return false;
  std::vector<char> sample_due(due.size());
  std::vector<probe_socket *> to_drain;
  bool any_sample = false;
  for (std::size_t i = 0; i < due.size(); ++i) {
    iface_entry &e = *due[i];
    std::lock_guard<std::mutex> hold(e.lock);
    // Rates over a span much shorter than the interval (a probe brought forward) say little.
    sample_due[i] = now >= e.next_probe &&
                    now - e.last_time >= milliseconds(e.settings.interval_ms) / 2;
    any_sample |= sample_due[i] != 0;
    mono_clock::time_point oldest;
    if (e.probing() && oldest_pending(e, oldest) &&
        oldest + milliseconds(e.settings.timeout_ms) <= now)
      for (probe_socket *ps : e.sock)
        if (ps) to_drain.push_back(ps);
  }
  // Replies that came in time settle before any probe is lost.
  std::sort(to_drain.begin(), to_drain.end());
  to_drain.erase(std::unique(to_drain.begin(), to_drain.end()), to_drain.end());
  for (probe_socket *ps : to_drain) drain(*ps, now, out);
  if (any_sample && (!dump_ok || now - dumped_at >= kDumpReuse || now < dumped_at)) {
    dump.clear();
    dumped_links.clear();
    dump_ok = dump_links(dumpfd, dump);
    dumped_at = now;
    for (const auto &l : dump) dumped_links[l.name] = &l;
  }
  const bool dumped = any_sample && dump_ok;
  const auto &links = dumped_links;
  for (std::size_t i = 0; i < due.size(); ++i) {
    iface_entry &e = *due[i];
    iface_sample s;
    if (sample_due[i]) {
      auto it = links.find(e.name);
      if (!dumped || (it != links.end() && !it->second->has_stats))
        s = read_sample(e.name);
      else if (it != links.end())
        s = sample_of(*it->second);
    }
    std::lock_guard<std::mutex> hold(e.lock);
    if (sample_due[i]) {
      bool remade = apply_sample(e, s, now, out);
      reindex(e);
      if (remade) reshape.push_back(e.name);
      refresh_probe(e, remade);
    }
    for (auto &t : e.targets)
      if (t.window.expire(now - milliseconds(e.settings.timeout_ms) + std::chrono::nanoseconds(1)))
        judge_settled(e, t, now, out);
    if (now >= e.next_probe) probe(e, out);
    reschedule(e);
  }
  return true;
}

// Sends the entry's next probe to each of its targets. Call with lock and the entry's lock held.
void monitor::probe(iface_entry &e, notes &out) {
  const mono_clock::time_point first = mono_clock::now();
  e.next_probe = next_on_grid(first, interval_of(e));
  std::string error;
  for (auto &t : e.targets) {
    // A target of a family without a socket is not probed (the status says why), nor judged.
    const probe_socket *ps = e.sock[family_slot(t.addr.family)];
    if (!ps || ps->sock.fd < 0) continue;
    const std::uint16_t seq = e.next_seq++;
    const mono_clock::time_point sent = mono_clock::now();
    std::int64_t sent_ns = 0;
    if (int err = send_echo(ps->sock, t.addr, seq, e.cookie, sent_ns)) {
      if (error.empty()) error = strerror(err);
      t.window.add_lost(seq, sent);
      judge_settled(e, t, sent, out);
    } else {
      t.window.add(seq, sent, sent_ns);
    }
  }
  e.probe_error = error;
}

// Keeps the total of echo requests a second, and with it the stretch of the intervals, in step
// with the entry's settings; joined: it counts (again), else it leaves the total. Call with lock
// and the entry's lock held.
void monitor::count_demand(iface_entry &e, bool joined) {
  demand -= e.demand;
  e.demand = 0;
  if (joined) {
    // The shortest interval its settings may put in force, whatever its targets' states.
    unsigned ms = e.settings.interval_ms;
    for (unsigned other : {e.settings.failure_interval_ms, e.settings.recovery_interval_ms})
      if (other) ms = std::min(ms, other);
    e.demand = 1000.0 * static_cast<double>(e.targets.size()) / std::max(1u, ms);
  }
  demand += e.demand;
  if (entries.empty() || demand < 0) demand = 0;
  const double factor = std::max(1.0, demand / kMaxProbeRate);
  const unsigned was = stretch_permille.exchange(
      static_cast<unsigned>(std::min(factor * 1000.0, 3600000000.0)));
  // Once each way, so that whoever reads the log knows the intervals are not those asked for.
  const std::string bound = std::to_string(static_cast<int>(kMaxProbeRate));
  if (was == 1000 && stretch_permille != 1000)
    told.push_back({log_level::warning, "monitor: the probes asked for exceed " + bound +
                                            " echo requests a second, every interval is stretched"});
  else if (was != 1000 && stretch_permille == 1000)
    told.push_back({log_level::warning, "monitor: the probes asked for are back within " + bound +
                                            " echo requests a second"});
}

void monitor::arm() {
  itimerspec its{};
  if (!schedule.empty()) its.it_value = to_timespec(schedule.begin()->first);
  timerfd_settime(timerfd, TFD_TIMER_ABSTIME, &its, nullptr);
}

void monitor::run() {
  epoll_event events[64];
  while (true) {
    int n = epoll_wait(epfd, events, 64, -1);
    if (n < 0 && errno != EINTR) break;
    notes out;
    std::vector<std::string> reshape;
    {
      std::lock_guard<std::mutex> hold(lock);
      if (stop) break;
      const mono_clock::time_point now = mono_clock::now();
      for (int i = 0; i < n; ++i) {
        const std::uint64_t token = events[i].data.u64;
        if (token == kTimerToken || token == kWakeToken) {
          std::uint64_t count;
          ssize_t got = read(token == kTimerToken ? timerfd : wakefd, &count, sizeof count);
          (void)got;
        } else if (token == kLinkToken) {
          read_links(now, out, reshape);
        } else {
          // A stale token (a socket closed after epoll_wait returned) finds nothing.
          auto it = by_token.find(token);
          if (it != by_token.end()) drain(*it->second, now, out);
        }
      }
      rounds(now, out, reshape);
      arm();
    }
    write_notes(out);
    for (const auto &dev : reshape) tell_device_renewed(dev);
    // Starts, removals and reloads go first: however much is due, they are never starved.
    const auto until = mono_clock::now() + kCallerTurn;
    while (callers.load() > 0 && mono_clock::now() < until) std::this_thread::yield();
  }
}

// The monitor's lock for a thread other than the monitor's, which lets it go first.
class caller_lock {
 public:
  explicit caller_lock(monitor &m) : m_(m) {
    ++m_.callers;
    m_.lock.lock();
    --m_.callers;
  }
  ~caller_lock() { m_.lock.unlock(); }
  caller_lock(const caller_lock &) = delete;
  caller_lock &operator=(const caller_lock &) = delete;

 private:
  monitor &m_;
};

// Takes the thread out for joining when it has to end; call with life and lock held.
std::thread monitor::take_thread() {
  stop = true;
  kick();
  return std::move(thread);
}

monitor &the_monitor() {
  // Never destroyed: an object may still unregister while statics are torn down.
  static monitor *m = new monitor;
  return *m;
}

// Ends the thread before static destruction gets to anything it uses. Made at the first start,
// after the library's own statics, so it is destroyed before them.
struct exit_guard {
  ~exit_guard() {
    monitor &m = the_monitor();
    std::lock_guard<std::mutex> life(m.life);
    std::thread t;
    {
      std::lock_guard<std::mutex> hold(m.lock);
      m.closed = true;
      t = m.take_thread();
    }
    if (t.joinable()) t.join();
  }
};

}  // namespace

iface_entry::iface_entry(std::string n, std::string gw, unsigned long bw)
    : name(std::move(n)), gateway(std::move(gw)), cookie(random_cookie()), bandwidth(bw) {
  targets.emplace_back(gateway, settings.window);
}

void sample_entry(iface_entry &e) {
  iface_sample s = read_sample(e.name);
  notes out;
  {
    std::lock_guard<std::mutex> hold(e.lock);
    apply_sample(e, s, mono_clock::now(), out);
  }
  write_notes(out);
}

void apply_probe_settings(iface_entry &e, const probe_settings &s) {
  {
    // The same settings again (a reload of an unchanged file) leave the monitor alone.
    std::lock_guard<std::mutex> e_hold(e.lock);
    if (e.settings == s) return;
  }
  monitor &m = the_monitor();
  notes out;
  {
    caller_lock hold(m);
    std::lock_guard<std::mutex> e_hold(e.lock);
    const bool rule = e.settings.reliability != s.reliability;
    e.settings = s;
    const mono_clock::time_point now = mono_clock::now();
    // Other targets, or another rule over them: the state follows at once.
    if ((update_targets(e.targets, s, e.gateway) || rule) && e.verdict.changes() > 0 &&
        e.verdict.update(e.targets, s.reliability, "targets changed", now))
      note_change(e, out);
    e.next_probe = std::min(e.next_probe, next_on_grid(now, interval_of(e)));
    if (m.joined(e)) {
      if (e.last.present && sockets_stale(e)) m.open_probe(e);  // targets of another family
      m.count_demand(e, true);
      m.reschedule(e);
    }
    m.kick();  // new times for the timer
    out.insert(out.end(), m.told.begin(), m.told.end());
    m.told.clear();
  }
  write_notes(out);
}

int monitor_add(const std::shared_ptr<iface_entry> &entry, std::string &why) {
  static exit_guard guard;
  monitor &m = the_monitor();
  notes told;
  {
    std::lock_guard<std::mutex> life(m.life);
    caller_lock hold(m);
    if (m.closed) {
      why = "the process is exiting";
      return VS_ESYS;
    }
    if (!m.thread.joinable()) {
      if (!m.open_loop(why)) {
        why = "the monitor's descriptors cannot be made (" + why + ")";
        return VS_ESYS;
      }
      m.stop = false;
      try {
        m.thread = quiet_thread([&m] { m.run(); });
      } catch (const std::system_error &err) {
        m.close_loop();
        why = std::string("the monitor's thread cannot be started (") + err.code().message() + ")";
        return VS_ESYS;
      }
    }
    {
      std::lock_guard<std::mutex> e_hold(entry->lock);
      if (entry->last.present)
        m.open_probe(*entry);
      else
        entry->probe_status = "unavailable: interface absent";
      entry->next_probe = mono_clock::now();
      m.join(entry);
    }
    m.kick();
    told.swap(m.told);
  }
  write_notes(told);
  return VS_OK;
}

void monitor_remove(const std::shared_ptr<iface_entry> &entry) {
  monitor &m = the_monitor();
  std::lock_guard<std::mutex> life(m.life);
  std::thread done;
  notes told;
  {
    caller_lock hold(m);
    if (!m.joined(*entry)) return;
    {
      std::lock_guard<std::mutex> e_hold(entry->lock);
      m.leave(*entry);
    }
    if (m.entries.empty()) done = m.take_thread();
    told.swap(m.told);
  }
  write_notes(told);
  if (done.joinable()) {
    done.join();
    std::lock_guard<std::mutex> hold(m.lock);
    m.close_loop();
  }
}

}  // namespace veltosetup_detail
