// The probe settings of a WAN port ("gateway_probe" of the device information): parsed, checked
// and shown.
#ifndef VELTOSETUP_PROBE_SETTINGS_H
#define VELTOSETUP_PROBE_SETTINGS_H

#include <json/json.h>

#include <climits>
#include <string>
#include <vector>

namespace velto::setup {

constexpr unsigned kNoAlarm = UINT_MAX;

struct probe_settings {
  unsigned interval_ms = 1000;  // one echo request per interval
  unsigned timeout_ms = 1000;   // unanswered this long: lost
  unsigned window = 20;        // settled probes that the statistics cover (one moves loss 5 points)
  unsigned down_count = 3;     // lost in a row: offline
  unsigned up_count = 2;       // answered in a row: online
  unsigned max_loss_pct = 50;  // loss over the window above this: offline
  unsigned hold_down_ms = 10000;      // offline or degraded at least this long before up again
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
// A failure or recovery interval in force: ms, or the probe interval when it is 0.
inline unsigned or_interval(unsigned ms, const probe_settings &s) {
  return ms ? ms : s.interval_ms;
}
// A recovery threshold in force: recover, or the alarm's own when it is not set.
inline unsigned or_alarm(unsigned recover, unsigned alarm) {
  return recover == kNoAlarm ? alarm : recover;
}

// Every setting as it is in force (the intervals in doubt as milliseconds, never 0).
Json::Value probe_settings_json(const probe_settings &s);

}  // namespace velto::setup

#endif
