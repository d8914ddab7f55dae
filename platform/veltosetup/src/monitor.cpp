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

#include <veltosetup.h>

#include "linkwatch.h"
#include "logstream.h"
#include "quiet_thread.h"
#include "shaper.h"

namespace veltosetup_detail {

namespace {

using std::chrono::milliseconds;

enum : std::uint64_t { timer_token = 1, wake_token, link_token, first_entry_token };

std::atomic<std::uint64_t> next_token{first_entry_token};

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

// A change of the gateway's state goes to the log; a first verdict of "online" is no news and
// shows only at debug level 1 and more. Call with the entry's lock held.
void note_change(iface_entry &e, notes &out) {
  gateway_state st = e.judge.state();
  if (st == gateway_state::online && e.judge.first_verdict() && e.debug.load() < 1) return;
  out.push_back({st == gateway_state::offline ? log_level::warning : log_level::debug,
                 e.name + ": gateway " + e.gateway + " " + gateway_state_name(st) + " (" +
                     e.judge.reason() + ")"});
}

// The link as it is now: going down or away puts the gateway offline at once, coming back probes
// at once. `known` is false for the first look. Call with the entry's lock held.
void link_update(iface_entry &e, bool known, bool was_present, bool was_up, bool present, bool up,
                 mono_clock::time_point now, notes &out) {
  if (!up && (!known || was_up || was_present != present)) {
    if (e.judge.link_down(present ? "no carrier" : "interface absent", now)) note_change(e, out);
  } else if (up && (!known || !was_up)) {
    e.judge.link_up();
    if (known) e.next_probe = now;
  }
}

// One outcome (answered, or `lost` probes lost) for the verdict. Call with the entry's lock held.
void judge_outcomes(iface_entry &e, bool answered, unsigned count, mono_clock::time_point now,
                    notes &out) {
  if (!count) return;
  window_stats w = e.window.stats();
  for (unsigned i = 0; i < count; ++i)
    if (e.judge.judge(answered, w, e.settings, now)) note_change(e, out);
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
  link_update(e, known, before.present, before.present && before.carrier, s.present,
              s.present && s.carrier, now, out);

  unsigned long bw = e.bandwidth.load();
  bool over = false;
  std::uint64_t load = 0;
  if (e.max_load && bw) {
    load = std::max(e.rx_bps, e.tx_bps) / 10 / bw;  // bit/s over kbit/s, in percent
    over = load > e.max_load;
  }
  if (over != e.overload) {
    out.push_back({over ? log_level::warning : log_level::debug,
                   e.name + ": load " + std::to_string(load) + "% " +
                       (over ? "over" : "back under") + " the limit of " +
                       std::to_string(e.max_load) + "%"});
    e.overload = over;
  }
  if (e.debug.load() >= 1)
    out.push_back({log_level::debug,
                   "monitor " + e.name + ": operstate " + s.operstate + ", carrier " +
                       std::to_string(s.carrier) + ", mtu " + std::to_string(s.mtu) +
                       ", rx_bytes " + std::to_string(s.rx_bytes) + ", tx_bytes " +
                       std::to_string(s.tx_bytes) + ", rx_bps " + std::to_string(e.rx_bps) +
                       ", tx_bps " + std::to_string(e.tx_bps)});
  // As apply_link judges it: a sample may see the device back before its link event does.
  return known && s.present && (!before.present || before.ifindex != s.ifindex);
}

timespec to_timespec(mono_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  if (ns <= 0) ns = 1;  // an all-zero time would disarm the timer
  timespec ts;
  ts.tv_sec = static_cast<time_t>(ns / 1000000000);
  ts.tv_nsec = static_cast<long>(ns % 1000000000);
  return ts;
}

// Probes of the same interval share the same instants, so that many objects cost few wake-ups.
mono_clock::time_point next_on_grid(mono_clock::time_point now, unsigned interval_ms) {
  const milliseconds interval(interval_ms);
  return mono_clock::time_point((now.time_since_epoch() / interval + 1) * interval);
}

// A link of a dump as a sample; absent when the dump does not list the name.
iface_sample sample_of(const std::unordered_map<std::string, const link_event *> &links,
                       const std::string &name) {
  iface_sample s;
  auto it = links.find(name);
  if (it == links.end()) return s;
  const link_event &l = *it->second;
  if (!l.has_stats) return read_sample(name);
  s.present = true;
  s.ifindex = l.ifindex;
  s.operstate = l.operstate;
  s.carrier = l.carrier;
  s.mtu = l.mtu;
  s.rx_bytes = l.rx_bytes;
  s.tx_bytes = l.tx_bytes;
  return s;
}

struct monitor {
  std::mutex life;  // serialises starting and ending the thread
  std::mutex lock;  // guards the members below and each entry's socket
  std::vector<std::shared_ptr<iface_entry>> entries;
  std::unordered_map<std::uint64_t, iface_entry *> by_token;
  std::thread thread;
  int epfd = -1, timerfd = -1, wakefd = -1, linkfd = -1, dumpfd = -1;
  bool stop = false;
  bool closed = false;  // process exit has begun: no new thread

  bool watch(int fd, std::uint64_t token) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = token;
    return epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) == 0;
  }

  bool open_loop() {
    epfd = epoll_create1(EPOLL_CLOEXEC);
    timerfd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    wakefd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    linkfd = open_link_listener();
    dumpfd = open_link_dumper();
    if (epfd >= 0 && timerfd >= 0 && wakefd >= 0 && linkfd >= 0 && dumpfd >= 0 &&
        watch(timerfd, timer_token) &&
        watch(wakefd, wake_token) && watch(linkfd, link_token))
      return true;
    close_loop();
    return false;
  }

  void close_loop() {
    for (int *fd : {&epfd, &timerfd, &wakefd, &linkfd, &dumpfd}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
  }

  void kick() {
    if (wakefd < 0) return;
    std::uint64_t one = 1;
    ssize_t n = write(wakefd, &one, sizeof one);
    (void)n;  // a counter already set wakes the thread just as well
  }

  // The entry's probe socket, bound to its device. Call with lock and the entry's lock held.
  void open_probe(iface_entry &e) {
    close_probe(e);
    icmp_socket s = open_icmp_socket();
    if (s.fd < 0) {
      e.probe_status = std::string("unavailable: ") + strerror(errno);
      return;
    }
    if (int err = bind_icmp_socket(s, e.name)) {
      close_icmp_socket(s);
      e.probe_status = std::string("unavailable: SO_BINDTODEVICE: ") + strerror(err);
      return;
    }
    if (!watch(s.fd, e.token)) {
      int err = errno;
      close_icmp_socket(s);
      e.probe_status = std::string("unavailable: epoll: ") + strerror(err);
      return;
    }
    e.sock = s;
    e.probe_status = s.kind();
  }

  void close_probe(iface_entry &e) {
    if (e.sock.fd < 0) return;
    epoll_ctl(epfd, EPOLL_CTL_DEL, e.sock.fd, nullptr);
    close_icmp_socket(e.sock);
  }

  void read_replies(iface_entry &e, mono_clock::time_point now, notes &out) {
    if (e.sock.fd < 0) return;
    std::uint16_t seq = 0;
    for (int i = 0; i < 256; ++i) {  // bounded, so that a flood cannot hold the others up
      int r = read_echo_reply(e.sock, e.gateway_addr, seq);
      if (r < 0) break;
      if (r == 0) continue;
      std::lock_guard<std::mutex> hold(e.lock);
      double rtt = 0;
      if (e.window.answer(seq, now, rtt)) judge_outcomes(e, true, 1, now, out);
    }
  }

  // Link events of the kernel. Devices that came back are put in `reshape`.
  void read_links(mono_clock::time_point now, notes &out, std::vector<std::string> &reshape) {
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
    for (const link_event &ev : events)
      for (auto &entry : entries) {
        iface_entry &e = *entry;
        std::lock_guard<std::mutex> hold(e.lock);
        bool mine = ev.name == e.name;
        bool renamed_away = !mine && e.last.present && ev.ifindex == e.last.ifindex;
        if (!mine && !renamed_away) continue;
        iface_sample link;  // absent
        if (mine && !ev.removed) {
          link.present = true;
          link.ifindex = ev.ifindex;
          link.operstate = ev.operstate;
          link.carrier = ev.carrier;
          link.mtu = ev.mtu;
        }
        apply_link(e, link, now, out, reshape);
      }
  }

  // The link (not the counters) as an event or a fresh look gives it. Call with lock and the
  // entry's lock held.
  void apply_link(iface_entry &e, const iface_sample &link, mono_clock::time_point now, notes &out,
                  std::vector<std::string> &reshape) {
    const iface_sample before = e.last;
    e.last.present = link.present;
    e.last.ifindex = link.ifindex;
    e.last.operstate = link.operstate;
    e.last.carrier = link.carrier;
    e.last.mtu = link.mtu;
    link_update(e, true, before.present, before.present && before.carrier, link.present,
                link.present && link.carrier, now, out);
    bool remade = link.present && (!before.present || before.ifindex != link.ifindex);
    if (remade) reshape.push_back(e.name);
    if (remade || !link.present) refresh_probe(e, remade);
  }

  // Keeps the probe socket in step with the device: none while absent, a fresh one for a device
  // made anew. Call with lock and the entry's lock held.
  void refresh_probe(iface_entry &e, bool remade = false) {
    if (!e.last.present) {
      close_probe(e);
      e.probe_status = "unavailable: interface absent";
    } else if (remade || e.sock.fd < 0) {
      open_probe(e);
    }
  }

  // Everything due now: expired probes, the samples and probes of the entries whose time came.
  // The samples of one round come from one dump of the kernel's links.
  void rounds(mono_clock::time_point now, notes &out, std::vector<std::string> &reshape) {
    std::vector<char> due(entries.size()), sample_due(entries.size());
    bool any_sample = false;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      iface_entry &e = *entries[i];
      std::lock_guard<std::mutex> hold(e.lock);
      due[i] = now >= e.next_probe;
      // Rates over a span much shorter than the interval (a probe brought forward) say little.
      sample_due[i] = due[i] && now - e.last_time >= milliseconds(e.settings.interval_ms) / 2;
      any_sample |= sample_due[i] != 0;
    }
    std::vector<link_event> dump;
    std::unordered_map<std::string, const link_event *> links;
    const bool dumped = any_sample && dump_links(dumpfd, dump);
    for (const auto &l : dump) links[l.name] = &l;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      iface_entry &e = *entries[i];
      iface_sample s;
      if (sample_due[i]) s = dumped ? sample_of(links, e.name) : read_sample(e.name);
      std::lock_guard<std::mutex> hold(e.lock);
      if (sample_due[i]) {
        bool remade = apply_sample(e, s, now, out);
        if (remade) reshape.push_back(e.name);
        refresh_probe(e, remade);
      }
      judge_outcomes(e, false,
                     e.window.expire(now - milliseconds(e.settings.timeout_ms) +
                                     std::chrono::nanoseconds(1)),
                     now, out);
      if (due[i]) probe(e, now, out);
    }
  }

  // Sends the entry's next probe. Call with lock and the entry's lock held.
  void probe(iface_entry &e, mono_clock::time_point now, notes &out) {
    const std::uint16_t seq = e.next_seq++;
    if (e.sock.fd >= 0) {
      if (int err = send_echo(e.sock, e.gateway_addr, seq)) {
        e.probe_error = strerror(err);
        judge_outcomes(e, false, e.window.add_lost(seq, now) + 1, now, out);
      } else {
        e.probe_error.clear();
        judge_outcomes(e, false, e.window.add(seq, now), now, out);
      }
    }
    e.next_probe = next_on_grid(now, e.settings.interval_ms);
  }

  void arm() {
    mono_clock::time_point next = mono_clock::time_point::max();
    for (auto &entry : entries) {
      iface_entry &e = *entry;
      std::lock_guard<std::mutex> hold(e.lock);
      next = std::min(next, e.next_probe);
      mono_clock::time_point sent;
      if (e.window.oldest_pending(sent))
        next = std::min(next, sent + milliseconds(e.settings.timeout_ms));
    }
    itimerspec its{};
    if (next != mono_clock::time_point::max()) its.it_value = to_timespec(next);
    timerfd_settime(timerfd, TFD_TIMER_ABSTIME, &its, nullptr);
  }

  void run() {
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
          if (token == timer_token || token == wake_token) {
            std::uint64_t count;
            ssize_t got = read(token == timer_token ? timerfd : wakefd, &count, sizeof count);
            (void)got;
          } else if (token == link_token) {
            read_links(now, out, reshape);
          } else {
            // A stale token (an entry removed after epoll_wait returned) finds nothing.
            auto it = by_token.find(token);
            if (it != by_token.end()) read_replies(*it->second, now, out);
          }
        }
        rounds(now, out, reshape);
        arm();
      }
      write_notes(out);
      for (const auto &dev : reshape) shaper_reapply(dev);
    }
  }

  // Takes the thread out for joining when it has to end; call with life and lock held.
  std::thread take_thread() {
    stop = true;
    kick();
    return std::move(thread);
  }
};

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
    : name(std::move(n)), gateway(std::move(gw)), token(next_token++), bandwidth(bw) {
  inet_pton(AF_INET, gateway.c_str(), &gateway_addr);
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
  notes out;
  {
    std::lock_guard<std::mutex> hold(e.lock);
    const mono_clock::time_point now = mono_clock::now();
    judge_outcomes(e, false, e.window.resize(s.window), now, out);
    e.settings = s;
    e.next_probe = std::min(e.next_probe, next_on_grid(now, s.interval_ms));
  }
  write_notes(out);
  monitor &m = the_monitor();
  std::lock_guard<std::mutex> hold(m.lock);
  m.kick();  // new times for the timer
}

int monitor_add(const std::shared_ptr<iface_entry> &entry) {
  static exit_guard guard;
  monitor &m = the_monitor();
  std::lock_guard<std::mutex> life(m.life);
  std::lock_guard<std::mutex> hold(m.lock);
  if (m.closed) return VS_ESYS;
  if (!m.thread.joinable()) {
    if (!m.open_loop()) return VS_ESYS;
    m.stop = false;
    try {
      m.thread = veltosetup::quiet_thread([&m] { m.run(); });
    } catch (const std::system_error &) {
      m.close_loop();
      return VS_ESYS;
    }
  }
  entry->slot = m.entries.size();
  m.entries.push_back(entry);
  m.by_token[entry->token] = entry.get();
  {
    std::lock_guard<std::mutex> e_hold(entry->lock);
    if (entry->last.present)
      m.open_probe(*entry);
    else
      entry->probe_status = "unavailable: interface absent";
    entry->next_probe = mono_clock::now();
  }
  m.kick();
  return VS_OK;
}

void monitor_remove(const std::shared_ptr<iface_entry> &entry) {
  monitor &m = the_monitor();
  std::lock_guard<std::mutex> life(m.life);
  std::thread done;
  {
    std::lock_guard<std::mutex> hold(m.lock);
    std::size_t slot = entry->slot;
    if (slot >= m.entries.size() || m.entries[slot] != entry) return;
    {
      std::lock_guard<std::mutex> e_hold(entry->lock);
      m.close_probe(*entry);
    }
    m.by_token.erase(entry->token);
    if (slot + 1 != m.entries.size()) {
      m.entries[slot] = std::move(m.entries.back());
      m.entries[slot]->slot = slot;
    }
    m.entries.pop_back();
    if (m.entries.empty()) done = m.take_thread();
  }
  if (done.joinable()) {
    done.join();
    std::lock_guard<std::mutex> hold(m.lock);
    m.close_loop();
  }
}

}  // namespace veltosetup_detail
