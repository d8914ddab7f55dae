// Gateway probing without the sockets: the settings of a port, the probes in flight, the window
// of the latest settled ones and the verdict on the gateway, with hysteresis and a hold-down.
#ifndef VELTOSETUP_GATEWAY_H
#define VELTOSETUP_GATEWAY_H

#include <json/json.h>
#include <netinet/in.h>

#include <array>
#include <chrono>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "netdev.h"

namespace veltosetup_detail {

using mono_clock = std::chrono::steady_clock;

constexpr unsigned kNoAlarm = UINT_MAX;

struct probe_settings {
  unsigned interval_ms = 1000;  // one echo request per interval
  unsigned timeout_ms = 1000;   // unanswered this long: lost
  unsigned window = 20;         // settled probes that the statistics cover (one moves loss 5 points)
  unsigned down_count = 3;      // lost in a row: offline
  unsigned up_count = 2;        // answered in a row: online
  unsigned max_loss_pct = 50;   // loss over the window above this: offline
  unsigned hold_down_ms = 10000;  // offline or degraded at least this long before up again
  unsigned failure_interval_ms = 0;   // while online with losses; 0: interval_ms
  unsigned recovery_interval_ms = 0;  // while offline with replies; 0: interval_ms
  // The addresses probed; empty: the gateway alone. The interface is up while `reliability` of
  // them are.
  std::vector<std::string> targets;
  unsigned reliability = 1;
  // Alarms over the window: "degraded" while online with the average round trip over max_rtt_ms
  // or the loss over degraded_loss_pct, until both are back at or under their recovery
  // thresholds. kNoAlarm: none; a recovery threshold of kNoAlarm is its alarm's.
  unsigned max_rtt_ms = kNoAlarm;
  unsigned rtt_recover_ms = kNoAlarm;
  unsigned degraded_loss_pct = kNoAlarm;
  unsigned loss_recover_pct = kNoAlarm;

  bool operator==(const probe_settings &o) const {
    return interval_ms == o.interval_ms && timeout_ms == o.timeout_ms && window == o.window &&
           down_count == o.down_count && up_count == o.up_count && max_loss_pct == o.max_loss_pct &&
           hold_down_ms == o.hold_down_ms && failure_interval_ms == o.failure_interval_ms &&
           recovery_interval_ms == o.recovery_interval_ms && targets == o.targets &&
           reliability == o.reliability && max_rtt_ms == o.max_rtt_ms &&
           rtt_recover_ms == o.rtt_recover_ms && degraded_loss_pct == o.degraded_loss_pct &&
           loss_recover_pct == o.loss_recover_pct;
  }
};

// The "gateway_probe" member of a WAN port (null: none, all defaults). VS_OK, or VS_EFORMAT for
// a member that is no object or holds a value out of its range; out is then left alone.
// why, when given, says which member was refused: its value, what is allowed, the default.
int parse_probe_settings(const Json::Value *member, probe_settings &out,
                         std::string *why = nullptr);
// A value of the device information as a line about it shows it: compact JSON, cut after 64 bytes.
std::string value_text(const Json::Value &v);
// Every setting as it is in force (the intervals in doubt as milliseconds, never 0).
Json::Value probe_settings_json(const probe_settings &s);

struct window_stats {
  unsigned judged = 0;  // settled probes in the window: what loss and round trips cover
  unsigned lost = 0;
  unsigned answered = 0;
  double loss_pct = 0;  // lost of judged; 0 while nothing is judged
  double rtt_avg = 0, rtt_min = 0, rtt_max = 0, rtt_stddev = 0;  // ms, over the answered ones
  // Mean absolute difference of consecutive round trips (answered probes in send order), ms;
  // 0 while fewer than two were answered.
  double jitter = 0;
};

// The probes in flight, in the order they were sent, and the window of the latest settled ones.
// A probe is settled by its reply or its loss; it joins the window, and is handed to the verdict,
// only once every probe sent before it is settled too, so that both see the probes in send order.
class probe_window {
 public:
  explicit probe_window(unsigned size) : size_(size ? size : 1) {}

  // Keeps the newest settled probes of the window.
  void resize(unsigned size);
  // A probe just sent; wall_ns: its send time on the real-time clock that kernel receive time
  // stamps use (0: not known).
  void add(std::uint16_t seq, mono_clock::time_point sent, std::int64_t wall_ns = 0);
  // A probe that could not be sent: settled as lost at once.
  void add_lost(std::uint16_t seq, mono_clock::time_point sent);
  // The reply to a probe in flight, with its round trip time: true when that probe was waiting
  // for it; false for anything else (unknown, already lost, a duplicate).
  bool answer(std::uint16_t seq, double rtt_ms);
  // Settles as lost a probe in flight (its reply came too late); false when none waited.
  bool lose(std::uint16_t seq);
  // Settles as lost every probe in flight sent before `sent_before`; returns how many.
  unsigned expire(mono_clock::time_point sent_before);
  // Moves the oldest probe in flight into the window when it is settled: true and its outcome.
  bool next_settled(bool &answered);
  // The send times of a probe in flight; false when there is none.
  bool sent_at(std::uint16_t seq, mono_clock::time_point &sent, std::int64_t &wall_ns) const;
  // The send time of the oldest unsettled probe; false when none waits.
  bool oldest_pending(mono_clock::time_point &sent) const;
  window_stats stats() const;
  unsigned size() const { return size_; }

 private:
  enum class outcome : std::uint8_t { pending, answered, lost };
  struct record {
    mono_clock::time_point sent;
    std::int64_t wall_ns;
    double rtt_ms;
    std::uint16_t seq;
    outcome result;
  };
  record *in_flight(std::uint16_t seq);
  // Of a settled probe only its round trip is kept, kLost for a lost one: the window is what
  // every monitored port holds most of.
  static constexpr double kLost = -1;
  template <typename F>
  void each_settled(F &&f) const;  // oldest first

  unsigned size_;
  std::vector<record> flight_;   // sent, not yet in the window; oldest first; a handful
  std::vector<double> settled_;  // the window: a ring of at most size_, its oldest at head_
  std::size_t head_ = 0;
};

// "degraded": up, but with an alarm of latency or loss.
enum class gateway_state { unknown, online, offline, degraded };
constexpr std::size_t kGatewayStates = 4;
const char *gateway_state_name(gateway_state s);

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

}  // namespace veltosetup_detail

#endif
