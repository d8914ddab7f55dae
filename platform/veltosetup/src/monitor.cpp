#include "monitor.h"

#include <algorithm>
#include <condition_variable>
#include <thread>
#include <vector>

#include "logstream.h"

namespace veltosetup_detail {

namespace {

using clock = std::chrono::steady_clock;

std::uint64_t rate(std::uint64_t before, std::uint64_t after, clock::duration span) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(span).count();
  if (after < before || us <= 0) return 0;  // counters reset, e.g. the interface was remade
  long double bits = static_cast<long double>(after - before) * 8.0L;
  return static_cast<std::uint64_t>(bits * 1000000.0L / static_cast<long double>(us));
}

struct monitor {
  std::mutex life;  // serialises starting and ending the thread
  std::mutex lock;  // guards the members below
  std::condition_variable wake;
  std::vector<std::shared_ptr<iface_entry>> entries;
  std::thread thread;
  bool stop = false;
  bool closed = false;  // process exit has begun: no new thread

  void run() {
    std::unique_lock<std::mutex> hold(lock);
    clock::time_point next = clock::now();
    while (!stop) {
      next += std::chrono::seconds(1);
      if (wake.wait_until(hold, next, [this] { return stop; })) break;
      if (next < clock::now()) next = clock::now();  // a round that overran: no burst after it
      std::vector<std::shared_ptr<iface_entry>> round = entries;
      hold.unlock();
      for (auto &e : round) sample_entry(*e);
      round.clear();
      hold.lock();
    }
  }

  // Takes the thread out for joining when it has to end; call with life and lock held.
  std::thread take_thread() {
    stop = true;
    wake.notify_all();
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

void sample_entry(iface_entry &e) {
  iface_sample s = read_sample(e.name);
  clock::time_point now = clock::now();
  std::string note;
  bool logged = e.debug.load() >= 1;
  std::string line;
  {
    std::lock_guard<std::mutex> hold(e.lock);
    if (e.samples > 0 && s.present) {
      e.rx_bps = rate(e.last.rx_bytes, s.rx_bytes, now - e.last_time);
      e.tx_bps = rate(e.last.tx_bytes, s.tx_bytes, now - e.last_time);
    } else {
      e.rx_bps = e.tx_bps = 0;
    }
    if (!s.present) {  // keep the last counters seen
      s.rx_bytes = e.last.rx_bytes;
      s.tx_bytes = e.last.tx_bytes;
    }
    e.last = s;
    e.last_time = now;
    ++e.samples;

    unsigned long bw = e.bandwidth.load();
    bool over = false;
    std::uint64_t load = 0;
    if (e.max_load && bw) {
      load = std::max(e.rx_bps, e.tx_bps) / 10 / bw;  // bit/s over kbit/s, in percent
      over = load > e.max_load;
    }
    if (over != e.overload) {
      note = e.name + ": load " + std::to_string(load) + "% " + (over ? "over" : "back under") +
             " the limit of " + std::to_string(e.max_load) + "%";
      e.overload = over;
    }
    if (logged)
      line = "monitor " + e.name + ": operstate " + s.operstate + ", carrier " +
             std::to_string(s.carrier) + ", mtu " + std::to_string(s.mtu) + ", rx_bytes " +
             std::to_string(s.rx_bytes) + ", tx_bytes " + std::to_string(s.tx_bytes) +
             ", rx_bps " + std::to_string(e.rx_bps) + ", tx_bps " + std::to_string(e.tx_bps);
  }
  if (logged) log_line(log_level::debug, line);
  if (!note.empty()) log_line(e.overload ? log_level::warning : log_level::debug, note);
}

void monitor_add(const std::shared_ptr<iface_entry> &entry) {
  static exit_guard guard;
  monitor &m = the_monitor();
  std::lock_guard<std::mutex> life(m.life);
  std::lock_guard<std::mutex> hold(m.lock);
  entry->slot = m.entries.size();
  m.entries.push_back(entry);
  if (!m.thread.joinable() && !m.closed) {
    m.stop = false;
    m.thread = std::thread([&m] { m.run(); });
  }
}

void monitor_remove(const std::shared_ptr<iface_entry> &entry) {
  monitor &m = the_monitor();
  std::lock_guard<std::mutex> life(m.life);
  std::thread done;
  {
    std::lock_guard<std::mutex> hold(m.lock);
    std::size_t slot = entry->slot;
    if (slot >= m.entries.size() || m.entries[slot] != entry) return;
    if (slot + 1 != m.entries.size()) {
      m.entries[slot] = std::move(m.entries.back());
      m.entries[slot]->slot = slot;
    }
    m.entries.pop_back();
    if (m.entries.empty()) done = m.take_thread();
  }
  if (done.joinable()) done.join();
}

}  // namespace veltosetup_detail
