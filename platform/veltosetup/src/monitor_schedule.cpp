// The monitor's entries: their list and indexes, the schedule by due time, and the total rate of
// echo requests that stretches every interval when the settings ask for too many.
#include <sys/timerfd.h>

#include <algorithm>

#include "monitor_internal.h"

namespace velto::setup {

namespace {

// The echo requests of all objects together, a second. When their settings ask for more, every
// interval is stretched by the same factor, so that no settings make the monitor use a core or
// hold its lock from the callers' threads.
constexpr double kMaxProbeRate = 5000;

// The stretch of every interval in thousandths, 1000 while the total stays within the bound.
std::atomic<unsigned> stretch_permille{1000};

unsigned stretched(unsigned interval_ms) {
  const unsigned long long ms =
      static_cast<unsigned long long>(interval_ms) * stretch_permille.load() / 1000;
  return static_cast<unsigned>(std::min<unsigned long long>(std::max(ms, 1ULL), 3600000ULL));
}

timespec to_timespec(mono_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  if (ns <= 0) ns = 1;  // an all-zero time would disarm the timer
  timespec ts;
  ts.tv_sec = static_cast<time_t>(ns / 1000000000);
  ts.tv_nsec = static_cast<long>(ns % 1000000000);
  return ts;
}

}  // namespace

mono_clock::time_point next_on_grid(mono_clock::time_point now, unsigned interval_ms) {
  const milliseconds interval(stretched(interval_ms));
  return mono_clock::time_point((now.time_since_epoch() / interval + 1) * interval);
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
    e.parked = schedule.extract(e.due);
  }
  if (e.parked.empty()) {
    e.due = schedule.emplace(due, &e);
  } else {
    e.parked.key() = due;
    e.due = schedule.insert(std::move(e.parked));
  }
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
  const unsigned was =
      stretch_permille.exchange(static_cast<unsigned>(std::min(factor * 1000.0, 3600000000.0)));
  // Once each way, so that whoever reads the log knows the intervals are not those asked for.
  const std::string bound = std::to_string(static_cast<int>(kMaxProbeRate));
  if (was == 1000 && stretch_permille != 1000)
    told.push_back(
        {log_level::warning, "monitor: the probes asked for exceed " + bound +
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

}  // namespace velto::setup
