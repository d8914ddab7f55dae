// Gateway probing without the sockets: the settings of a port, the probes in flight, the window
// of the latest settled ones and the verdict on the gateway, with hysteresis and a hold-down.
#ifndef VELTOSETUP_GATEWAY_H
#define VELTOSETUP_GATEWAY_H

#include <netinet/in.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "netdev.h"
#include "probe_settings.h"
#include "probe_window.h"

namespace velto::setup {

// "degraded": up, but with an alarm of latency or loss.
enum class gateway_state { unknown, online, offline, degraded };
constexpr std::size_t kGatewayStates = 4;
const char *gateway_state_name(gateway_state s);

// Room for a reason of the usual length, taken when a verdict is reset as its port starts. The
// reasons of later verdicts are copied there, beside the port's other state, rather than kept in
// blocks made by the monitor's thread, which land in whatever holes the heap has at the time and
// keep those pages after the rest is freed.
constexpr std::size_t kReasonRoom = 40;

// The verdict on a gateway. Offline after down_count probes lost in a row, or once the window has
// filled since the last change with a loss above max_loss_pct, or at once when the link goes;
// online after up_count answers in a row while the link is up, degraded instead while an alarm
// of the settings holds. Unknown until the first verdict. Going offline or degraded is never
// held; the way back up (offline to online or degraded, degraded to online) waits until the state
// has stood for hold_down_ms.
class gateway_judge {
 public:
  void reset(mono_clock::time_point now);
  // One probe's outcome, in send order, with the window's statistics after it. True when the
  // state changed.
  bool judge(bool answered, const window_stats &w, const probe_settings &s,
             mono_clock::time_point now);
  // The link went (no carrier, interface absent): offline at once. True when the state changed.
  bool link_down(const std::string &why, mono_clock::time_point now);
  void link_up();
  // The probe interval in force: faster while a change is in doubt (losses while online, replies
  // while offline), as the settings say.
  unsigned interval_ms(const probe_settings &s) const;

  gateway_state state() const { return state_; }
  const std::string &reason() const { return reason_; }
  mono_clock::time_point since() const { return since_; }
  // True until the first change: the first verdict is not news when it is "online".
  bool first_verdict() const { return changes_ == 1; }

 private:
  bool change(gateway_state to, std::string why, mono_clock::time_point now);
  bool held(const probe_settings &s, mono_clock::time_point now) const;

  gateway_state state_ = gateway_state::unknown;
  std::string reason_ = "no verdict yet";
  mono_clock::time_point since_{};
  bool link_up_ = true;
  unsigned answered_run_ = 0;
  unsigned lost_run_ = 0;
  unsigned judged_since_change_ = 0;
  unsigned changes_ = 0;
};

// One address that an interface's probes go to, with its own window and verdict.
struct probe_target {
  probe_target(std::string a, unsigned window_size);

  std::string address;
  net_addr addr;  // IPv4 or IPv6: probed over ICMP or ICMPv6
  probe_window window;
  gateway_judge judge;
};

// The targets as the settings name them (the gateway when they name none), keeping the window and
// verdict of each address that stays. True when the list changed.
bool update_targets(std::vector<probe_target> &targets, const probe_settings &s,
                    const std::string &gateway);

// The state of an interface from the states of its targets, and its history. Up while at least
// `reliability` targets are up (online or degraded): "online" when that many are online,
// "degraded" otherwise; "offline" once so many can no longer be up (unknown ones counted as
// possibly up); as it was while that is still open.
class iface_verdict {
 public:
  void reset(mono_clock::time_point now);
  // After a change of a target (or of the link): `why` says what changed. With one target the
  // reason is the target's own. True when the state changed.
  bool update(const std::vector<probe_target> &targets, unsigned reliability,
              const std::string &why, mono_clock::time_point now);
  // The link went: the reason is the link's, whatever the targets say.
  bool link_down(const std::string &why, mono_clock::time_point now);

  gateway_state state() const { return state_; }
  const std::string &reason() const { return reason_; }
  mono_clock::time_point since() const { return since_; }
  bool first_verdict() const { return changes_ == 1; }

  // History since reset.
  unsigned changes() const { return changes_; }
  // Time spent in the state since reset, the present stay included.
  mono_clock::duration time_in(gateway_state s, mono_clock::time_point now) const;
  struct last_change {
    gateway_state from = gateway_state::unknown, to = gateway_state::unknown;
    std::string reason;
    std::int64_t wall_s = 0;  // seconds since the epoch, real-time clock
  };
  // Meaningful once changes() > 0.
  const last_change &last() const { return last_; }

 private:
  bool change(gateway_state to, std::string why, mono_clock::time_point now);

  gateway_state state_ = gateway_state::unknown;
  std::string reason_ = "no verdict yet";
  mono_clock::time_point since_{};
  unsigned changes_ = 0;
  std::array<mono_clock::duration, kGatewayStates> time_in_{};  // stays that ended
  last_change last_;
};

}  // namespace velto::setup

#endif
