// What wanctl shows of one WAN interface, read from the daemon's Show_monitor_iface reply. The
// state's members are the WAN setup library's choice: every one is optional here, and one that is
// missing or of another type is unknown, never an error.
#ifndef WANCTL_WAN_VIEW_H
#define WANCTL_WAN_VIEW_H

#include <json/json.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velto::wanctl {

struct target_view {
  std::string address;
  std::optional<std::string> state;
  std::optional<std::int64_t> since_s;
  std::optional<double> rtt_avg_ms, jitter_ms, loss_pct;
  std::optional<std::uint64_t> probes_sent, probes_lost;
};

struct change_view {
  std::optional<std::string> from, to, reason;
  std::optional<std::int64_t> time_s;  // seconds since the epoch
};

struct wan_view {
  std::string ifname;
  std::optional<std::string> port;  // from the device information, not from the daemon
  std::optional<std::string> gateway, state, reason, operstate, probe;
  std::optional<std::int64_t> since_s;      // seconds in the present state, as of the reply
  std::optional<std::int64_t> since_epoch;  // when the present state began
  std::optional<double> rtt_avg_ms, rtt_min_ms, rtt_max_ms, rtt_stddev_ms, jitter_ms, loss_pct;
  std::optional<std::uint64_t> probes_sent, probes_lost, rx_bps, tx_bps, state_changes, reliability;
  std::optional<bool> carrier;
  std::optional<std::uint64_t> shaping_rate_kbit;
  std::optional<bool> shaping_applied;
  std::optional<std::string> shaping_reason;
  std::optional<std::vector<target_view>> targets;
  std::optional<std::map<std::string, double>> time_in_state_s;
  std::optional<change_view> last_change;  // empty also when the daemon says null (no change yet)
  // Members of the daemon's state that this reply did not carry (or not with their type).
  std::set<std::string> missing;

  // "up", "down", "absent" (the interface does not exist), or nothing when not known.
  std::optional<std::string> link() const;
  // Targets counted up ("online" or "degraded"), when the targets are known.
  std::optional<unsigned> targets_up() const;
};

// The WAN interfaces of a Show_monitor_iface reply, by name; `now` (seconds since the epoch) is
// when it was taken. An unexpected reply gives an empty list.
std::vector<wan_view> read_wans(const Json::Value &reply, std::int64_t now);

// The port names of the device information file at path, by interface: the WAN port whose
// "ifname" it is (the first in port-name order). Empty when the file cannot be read.
std::map<std::string, std::string> ports_by_ifname(const std::string &path);

}  // namespace velto::wanctl

#endif
