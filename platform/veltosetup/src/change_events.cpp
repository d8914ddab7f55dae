// Changes of the gateway state and of the link handed to the one receiver the library's user set.
#include <mutex>

#include <veltosetup.h>

#include "monitor.h"
#include "state_observers.h"

namespace velto::setup {

namespace {

// The receiver is called under this lock, so that once it is replaced no call of it runs.
std::mutex receiver_lock;
wm_change_receiver receiver_fn = nullptr;
void *receiver_arg = nullptr;

void hand_on_change(const iface_entry &e) {
  std::lock_guard<std::mutex> hold(receiver_lock);
  if (!receiver_fn) return;
  const iface_verdict::last_change &c = e.verdict.last();
  wm_state_change change{
      e.name,    e.gateway, gateway_state_name(c.from), gateway_state_name(c.to), c.reason,
      wall_ms(), false};
  receiver_fn(change, receiver_arg);
}

void hand_on_link(const iface_entry &e, bool known, bool was_up, bool up, bool present) {
  if (!known || was_up == up) return;  // the first look at a link is no change
  std::lock_guard<std::mutex> hold(receiver_lock);
  if (!receiver_fn) return;
  wm_state_change change{e.name,
                         e.gateway,
                         was_up ? "up" : "down",
                         up ? "up" : "down",
                         up        ? "carrier"
                         : present ? "no carrier"
                                   : "interface absent",
                         wall_ms(),
                         true};
  receiver_fn(change, receiver_arg);
}

[[maybe_unused]] const bool registered = [] {
  state_observer o;
  o.gateway_changed = hand_on_change;
  o.link_seen = hand_on_link;
  add_state_observer(observer_stage::deliver, o);
  return true;
}();

}  // namespace

}  // namespace velto::setup

void set_wm_change_receiver(wm_change_receiver fn, void *arg) {
  std::lock_guard<std::mutex> hold(velto::setup::receiver_lock);
  velto::setup::receiver_fn = fn;
  velto::setup::receiver_arg = fn ? arg : nullptr;
}
