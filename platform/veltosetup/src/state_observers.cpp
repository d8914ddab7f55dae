/*
 * Keeps one process-wide list of observers, sorted by stage, and passes each change to those that
 * set the matching callback. Callbacks run one after another on the caller's thread, under
 * whatever locks it holds.
 */
#include "state_observers.h"

#include <time.h>

#include <algorithm>
#include <vector>

namespace velto::setup {

namespace {

struct entry {
  observer_stage stage;
  state_observer o;
};

// Made on first use, so that static initialisers of other source files can register in whatever
// order they run.
std::vector<entry> &observers() {
  static std::vector<entry> *list = new std::vector<entry>;  // used until the process ends
  return *list;
}

}  // namespace

void add_state_observer(observer_stage stage, const state_observer &o) {
  auto &list = observers();
  // The place after the last equal stage keeps registration order: with deliver, act, act listed,
  // another deliver goes to index 1 and another act to the end.
  const auto at = std::upper_bound(list.begin(), list.end(), stage,
                                   [](observer_stage s, const entry &e) { return s < e.stage; });
  list.insert(at, {stage, o});
}

void tell_gateway_changed(const iface_entry &e) {
  for (const auto &ob : observers())
    if (ob.o.gateway_changed) ob.o.gateway_changed(e);
}

void tell_link_seen(const iface_entry &e, bool known, bool was_up, bool up, bool present) {
  for (const auto &ob : observers())
    if (ob.o.link_seen) ob.o.link_seen(e, known, was_up, up, present);
}

void tell_device_renewed(const std::string &dev) {
  for (const auto &ob : observers())
    if (ob.o.device_renewed) ob.o.device_renewed(dev);
}

std::int64_t wall_ms() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return std::int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace velto::setup
