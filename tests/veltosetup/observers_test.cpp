// The observer list of state changes: who hears first is the stage's business, not the order in
// which the consumers' files happen to register.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "state_observers.h"

using namespace velto::setup;

namespace {

std::vector<std::string> heard;

template <char Name>
void renewed(const std::string &dev) {
  heard.push_back(std::string(1, Name) + ":" + dev);
}

state_observer on_renewed(void (*fn)(const std::string &)) {
  state_observer o;
  o.device_renewed = fn;
  return o;
}

// Registered as the library's files do, before main: acting ones first, in the order a link
// could put them.
[[maybe_unused]] const bool registered = [] {
  add_state_observer(observer_stage::act, on_renewed(renewed<'a'>));
  add_state_observer(observer_stage::deliver, on_renewed(renewed<'b'>));
  add_state_observer(observer_stage::act, on_renewed(renewed<'c'>));
  state_observer gateway_only;  // no device_renewed: skipped
  gateway_only.gateway_changed = [](const iface_entry &) { heard.push_back("gateway"); };
  add_state_observer(observer_stage::deliver, gateway_only);
  add_state_observer(observer_stage::deliver, on_renewed(renewed<'d'>));
  return true;
}();

TEST(StateObservers, DeliveringOnesHearFirstThenEachStageInRegistrationOrder) {
  heard.clear();
  tell_device_renewed("wan0");
  tell_device_renewed("wan1");
  EXPECT_EQ(heard, (std::vector<std::string>{"b:wan0", "d:wan0", "a:wan0", "c:wan0", "b:wan1",
                                             "d:wan1", "a:wan1", "c:wan1"}));
}

}  // namespace
