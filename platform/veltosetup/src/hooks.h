// Hook scripts: the executables of a folder, run on every gateway state change of a monitored
// interface, off the monitor thread. docs/veltosetup.md (Hook scripts) describes the behaviour.
#ifndef VELTOSETUP_HOOKS_H
#define VELTOSETUP_HOOKS_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

#include <velto/paths.h>

#include "device_reading.h"
#include "logstream.h"

namespace velto::setup {

#define VELTO_HOOK_DIR VELTO_PATH("/etc/networkmanagement/wan.d")

// One change, as the hooks see it in their environment.
struct hook_event {
  std::string action;     // ACTION: the new state, "online", "offline" or "degraded"
  std::string previous;   // PREVIOUS: the state before; empty: the interface's last ACTION posted
  std::string ifname;     // IFNAME
  std::string gateway;    // GATEWAY
  std::string reason;     // REASON: the verdict's reason
  std::time_t time = 0;   // TIME: Unix time of the change; 0: when posted
  std::uint64_t seq = 0;  // SEQ: set when posted, one more for each event of the interface
};

struct hook_settings {
  std::string dir = VELTO_HOOK_DIR;
  std::chrono::milliseconds time_limit{10000};  // then SIGTERM to the hook's process group
  std::chrono::milliseconds kill_grace{1000};   // SIGTERM unheeded this long: SIGKILL
  std::chrono::milliseconds stop_grace{500};    // at stop_hooks: SIGTERM first, SIGKILL after it
  std::size_t queue_limit = 16;                 // events waiting per interface
  unsigned max_running = 4;                     // hooks of different interfaces side by side
  // The WAN port of an interface (PORT, WEIGHT, TABLE); by default looked up in the device
  // information. A function that gives a port name alone leaves WEIGHT and TABLE at their defaults.
  std::function<wan_port_ref(const std::string &ifname)> port_of;
  // Where the runner's lines go; by default the log stream.
  std::function<void(log_level, const std::string &)> log;
};

// Queues an event for the hooks of its interface and returns at once; never waits for a hook or
// for the runner. When the interface already has queue_limit events waiting, its oldest waiting
// one is dropped (and counted in the log), so that the last state always reaches the hooks.
void post_hook_event(hook_event ev);
// A change of an interface's gateway verdict to state; first: the verdict that ends "unknown".
void post_gateway_change(const std::string &ifname, const std::string &gateway, const char *state,
                         bool first, const std::string &reason);
// Ends the runner: waiting events are dropped (logged), running hooks get SIGTERM and, after
// stop_grace, SIGKILL; returns once the runner thread has ended. A later event starts it anew.
void stop_hooks();
// For tests: settings for the next start of the runner (stop_hooks first).
void set_hook_settings(hook_settings s);

}  // namespace velto::setup

#endif
