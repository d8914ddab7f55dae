// The monitor's life: the thread starts with the first entry and ends with the last, or before
// static destruction; callers take the monitor's lock ahead of its thread.
#include "monitor.h"

#include <system_error>

#include <veltosetup.h>

#include "monitor_internal.h"
#include <velto/quiet_thread.h>

namespace velto::setup {

namespace {

monitor &the_monitor() {
  // Never destroyed: an object may still unregister while statics are torn down.
  static monitor *m = new monitor;
  return *m;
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

// Takes the thread out for joining when it has to end; call with life and lock held.
std::thread monitor::take_thread() {
  stop = true;
  kick();
  return std::move(thread);
}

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
        m.thread = velto::quiet_thread([&m] { m.run(); });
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

}  // namespace velto::setup
