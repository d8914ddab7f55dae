// The monitor's thread: one epoll set of the probe sockets, a timer and an rtnetlink listener;
// each wake-up reads what came in and handles the entries due.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "monitor_internal.h"
#include "state_observers.h"

namespace velto::setup {

namespace {

// Entries handled in one wake-up: the rest of those due come in the next one, after the callers
// waiting for the monitor's lock have had it.
constexpr std::size_t kMaxBatch = 128;
// How long the thread waits for callers that want the lock, at most, before it takes it again.
constexpr auto kCallerTurn = std::chrono::milliseconds(5);
// The batches of one round take their samples from one dump of the links this young: a dump
// costs the kernel about as much as all the round's probes.
constexpr auto kDumpReuse = std::chrono::milliseconds(5);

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

}  // namespace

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
  const bool remade = device_renewed(before, link);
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

// The link of that name in the last dump, the last one of that name should the dump hold two;
// null when it holds none.
const link_event *monitor::dumped_link(const std::string &name) const {
  auto after = std::upper_bound(dumped_links.begin(), dumped_links.end(), name,
                                [](const std::string &n, const link_event *l) { return n < l->name; });
  if (after == dumped_links.begin() || (*(after - 1))->name != name) return nullptr;
  return *(after - 1);
}

// Up to kMaxBatch of the entries due now; false when none was. Their samples come from one dump
// of the kernel's links. Call with lock held.
bool monitor::batch(mono_clock::time_point now, notes &out, std::vector<std::string> &reshape) {
  std::vector<iface_entry *> due;
  while (!schedule.empty() && schedule.begin()->first <= now && due.size() < kMaxBatch) {
    iface_entry *e = schedule.begin()->second;
    e->parked = schedule.extract(schedule.begin());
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
    sample_due[i] =
        now >= e.next_probe && now - e.last_time >= milliseconds(e.settings.interval_ms) / 2;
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
    for (const auto &l : dump) dumped_links.push_back(&l);
    std::sort(dumped_links.begin(), dumped_links.end(),
              [](const link_event *a, const link_event *b) {
                const int c = a->name.compare(b->name);
                return c < 0 || (c == 0 && a < b);
              });
  }
  const bool dumped = any_sample && dump_ok;
  for (std::size_t i = 0; i < due.size(); ++i) {
    iface_entry &e = *due[i];
    iface_sample s;
    if (sample_due[i]) {
      const link_event *l = dumped_link(e.name);
      if (!dumped || (l && !l->has_stats))
        s = read_sample(e.name);
      else if (l)
        s = sample_of(*l);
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

}  // namespace velto::setup
