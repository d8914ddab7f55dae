// The hooks' side of the monitor's changes: each change of a gateway verdict is posted to them.
#include "hooks.h"
#include "monitor.h"
#include "state_observers.h"

namespace velto::setup {

namespace {

void post_change(const iface_entry &e) {
  post_gateway_change(e.name, e.gateway, gateway_state_name(e.verdict.state()),
                      e.verdict.first_verdict(), e.verdict.reason());
}

[[maybe_unused]] const bool registered = [] {
  state_observer o;
  o.gateway_changed = post_change;
  add_state_observer(observer_stage::act, o);
  return true;
}();

}  // namespace

}  // namespace velto::setup
