// Observers of the monitored interfaces' changes. The monitor tells the list and knows nothing of
// who is on it: each consumer (the user's change receiver, the hooks, the shaper) puts itself on
// it from its own source file while the library loads.
#ifndef VELTOSETUP_STATE_OBSERVERS_H
#define VELTOSETUP_STATE_OBSERVERS_H

#include <cstdint>
#include <string>

namespace velto::setup {

struct iface_entry;

// Where an observer hears of a change among the others; within a stage, in registration order.
// The user's receiver hears before anything is run off the change.
enum class observer_stage { deliver, act };

// Each member may be null. None may block for long: the gateway and link calls run on the
// monitor's thread or a caller's, with the entry's lock held.
struct state_observer {
  // The entry's gateway verdict changed (e.verdict.last()), the first verdict after start
  // included. Called with the entry's lock held.
  void (*gateway_changed)(const iface_entry &e) = nullptr;
  // The entry's link was looked at: it went from was_up to up; known is false for the first look.
  // Called with the entry's lock held.
  void (*link_seen)(const iface_entry &e, bool known, bool was_up, bool up, bool present) = nullptr;
  // The device is another one than before (made anew, or back after it was gone). Called with no
  // lock of the monitor's held.
  void (*device_renewed)(const std::string &dev) = nullptr;
};

// Only while the library loads (from a static initialiser): the list is read unlocked after.
void add_state_observer(observer_stage stage, const state_observer &o);

void tell_gateway_changed(const iface_entry &e);
void tell_link_seen(const iface_entry &e, bool known, bool was_up, bool up, bool present);
void tell_device_renewed(const std::string &dev);

// The real-time clock in milliseconds, as changes carry it.
std::int64_t wall_ms();

}  // namespace velto::setup

#endif
