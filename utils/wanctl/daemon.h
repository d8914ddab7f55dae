// wanctl's side of the bus: the daemon's state, and its change events where the bus library
// offers subscriptions (looked up at run time: a bus without them leaves wanctl polling).
#ifndef WANCTL_DAEMON_H
#define WANCTL_DAEMON_H

#include <json/json.h>

#include <cstdint>
#include <set>
#include <string>

namespace velto::wanctl {

inline const char *const kService = "VeltoWmd";

struct fetch_result {
  int exit = 0;       // 0, or kExitNoDaemon, kExitNotFound, kExitFailure, kExitUsage
  std::string error;  // why, for a message, when exit is not 0
  Json::Value reply;
  std::int64_t now = 0;  // seconds since the epoch when the reply came
};

// Show_monitor_iface for every WAN, or for ifname when it is not empty.
fetch_result fetch_state(const std::string &ifname, int timeout_ms);

// A subscription to the daemon's wan.state and wan.link events.
class event_feed {
 public:
  event_feed();
  ~event_feed();
  event_feed(const event_feed &) = delete;
  event_feed &operator=(const event_feed &) = delete;

  // Whether the bus library offers subscriptions at all.
  bool available() const { return available_; }
  // Subscribes when not subscribed; true when subscribed afterwards.
  bool open(int timeout_ms);
  bool is_open() const { return sub_ != nullptr; }
  // The descriptor to wait on; -1 when not subscribed.
  int fd() const;
  // Takes every event that has come: true when one of them concerns an interface of `names` (any
  // interface when empty), or when the subscription ended (it is closed then: is_open() turns
  // false).
  bool drain(const std::set<std::string> &names);

 private:
  void close_sub();

  bool available_ = false;
  void *sub_ = nullptr;
};

}  // namespace velto::wanctl

#endif
