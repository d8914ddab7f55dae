#include "gateway.h"

#include <algorithm>
#include <cstdio>

namespace velto::setup {

const char *gateway_state_name(gateway_state s) {
  switch (s) {
    case gateway_state::online:
      return "online";
    case gateway_state::offline:
      return "offline";
    case gateway_state::degraded:
      return "degraded";
    case gateway_state::unknown:
      break;
  }
  return "unknown";
}

void gateway_judge::reset(mono_clock::time_point now) {
  *this = gateway_judge();  // a short reason: the room of reason_ stays
  reason_.reserve(kReasonRoom);
  since_ = now;
}

namespace {

std::string milliseconds_text(double v) {
  char text[32];
  snprintf(text, sizeof text, "%.3f ms", v);
  return text;
}

std::string in_a_row(unsigned n, const char *one, const char *many) {
  return std::to_string(n) + " " + (n == 1 ? one : many) + " in a row";
}

// Four significant digits without trailing zeros: 33.3333 becomes "33.33%" and 100 stays "100%".
std::string percent(double v) {
  char text[32];
  snprintf(text, sizeof text, "%.4g%%", v);
  return text;
}

bool is_up(gateway_state s) { return s == gateway_state::online || s == gateway_state::degraded; }

// Why an alarm of the settings is raised over this window; empty when none is.
std::string alarm_raised(const window_stats &w, const probe_settings &s) {
  std::string why;
  // Needs no full window, unlike loss: the average over whatever has been answered is enough.
  if (s.max_rtt_ms != kNoAlarm && w.answered && w.rtt_avg > s.max_rtt_ms)
    why = "rtt " + milliseconds_text(w.rtt_avg) + " over " + std::to_string(s.max_rtt_ms) + " ms";
  // Loss, as for offline, only over a full window.
  if (s.degraded_loss_pct != kNoAlarm && w.judged >= s.window && w.loss_pct > s.degraded_loss_pct)
    why += (why.empty() ? "" : ", ") + std::string("loss ") + percent(w.loss_pct) + " over " +
           percent(s.degraded_loss_pct);
  return why;
}

// Why the alarms are cleared: every figure at or under its recovery threshold. Empty while one
// is still above it.
std::string alarm_cleared(const window_stats &w, const probe_settings &s) {
  std::string why;
  if (s.max_rtt_ms != kNoAlarm) {
    // A recovery threshold below the alarm keeps the state from flapping. With 100 and 80, an
    // average of 101 raises the alarm, 90 keeps it and 80 clears it.
    const unsigned limit = or_alarm(s.rtt_recover_ms, s.max_rtt_ms);
    if (w.answered && w.rtt_avg > limit) return "";
    if (w.answered)
      why = "rtt " + milliseconds_text(w.rtt_avg) + " at or under " + std::to_string(limit) + " ms";
  }
  if (s.degraded_loss_pct != kNoAlarm) {
    const unsigned limit = or_alarm(s.loss_recover_pct, s.degraded_loss_pct);
    if (w.judged >= s.window && w.loss_pct > limit) return "";
    why += (why.empty() ? "" : ", ") + std::string("loss ") + percent(w.loss_pct) +
           " at or under " + percent(limit);
  }
  return why.empty() ? "alarms cleared" : why;
}

}  // namespace

bool gateway_judge::change(gateway_state to, std::string why, mono_clock::time_point now) {
  reason_.assign(why);  // into its room (kReasonRoom)
  if (to == state_) return false;
  // Between online and degraded the gateway stays up: the window since it came up still counts.
  if (!(is_up(to) && is_up(state_))) judged_since_change_ = 0;
  state_ = to;
  since_ = now;
  ++changes_;
  return true;
}

bool gateway_judge::held(const probe_settings &s, mono_clock::time_point now) const {
  // The first verdict has no earlier one to protect and is never held back. A change made by
  // link_down does start a hold-down for the probes.
  return changes_ > 0 && now - since_ < std::chrono::milliseconds(s.hold_down_ms);
}

unsigned gateway_judge::interval_ms(const probe_settings &s) const {
  // One loss while up, or one reply while offline, is enough to switch the pace; the opposite
  // outcome clears the run and with it the faster interval.
  if (is_up(state_) && lost_run_ > 0) return or_interval(s.failure_interval_ms, s);
  if (state_ == gateway_state::offline && link_up_ && answered_run_ > 0)
    return or_interval(s.recovery_interval_ms, s);
  return s.interval_ms;
}

bool gateway_judge::judge(bool answered, const window_stats &w, const probe_settings &s,
                          mono_clock::time_point now) {
  ++judged_since_change_;
  if (answered) {
    ++answered_run_;
    lost_run_ = 0;
  } else {
    ++lost_run_;
    answered_run_ = 0;
  }
  // Going down is never held: only the way back up waits for the hold-down. The runs go on
  // meanwhile, so that way comes with the first probe after it.
  if (state_ != gateway_state::offline) {
    if (lost_run_ >= s.down_count)
      return change(gateway_state::offline, in_a_row(lost_run_, "probe lost", "probes lost"), now);
    // Only a window filled since the last change speaks for the present state.
    if (judged_since_change_ >= s.window && w.loss_pct > s.max_loss_pct)
      return change(gateway_state::offline,
                    "loss " + percent(w.loss_pct) + " over " + percent(s.max_loss_pct), now);
  }
  if (!is_up(state_)) {
    if (!link_up_ || answered_run_ < s.up_count || held(s, now)) return false;
    // Up with the alarms as they stand: degraded at once rather than online for a hold-down.
    std::string alarm = alarm_raised(w, s);
    if (!alarm.empty()) return change(gateway_state::degraded, alarm, now);
    return change(gateway_state::online, in_a_row(answered_run_, "reply", "replies"), now);
  }
  if (state_ == gateway_state::online) {
    std::string alarm = alarm_raised(w, s);
    return !alarm.empty() && change(gateway_state::degraded, alarm, now);
  }
  if (held(s, now)) return false;
  std::string cleared = alarm_cleared(w, s);
  return !cleared.empty() && change(gateway_state::online, cleared, now);
}

// Ignores the hold-down, because a missing link is a fact and not a judgement from samples.
bool gateway_judge::link_down(const std::string &why, mono_clock::time_point now) {
  link_up_ = false;
  answered_run_ = lost_run_ = 0;
  // A repeated report of the same reason is ignored. A different one goes on to change, which
  // replaces the reason and returns false if the gateway was offline already.
  if (state_ == gateway_state::offline && reason_ == why) return false;
  bool changed = change(gateway_state::offline, why, now);
  // Needed besides the reset in change, which returns early when the state was offline before.
  judged_since_change_ = 0;
  return changed;
}

void gateway_judge::link_up() {
  link_up_ = true;
  answered_run_ = lost_run_ = 0;  // only answers on the link as it is now count
}

probe_target::probe_target(std::string a, unsigned window_size)
    : address(std::move(a)), window(window_size) {
  parse_net_addr(address, addr);  // checked where the address was taken
}

// Compares text at each position, so a mere reordering also counts as a change, though every
// window and verdict then moves along with its address.
bool update_targets(std::vector<probe_target> &targets, const probe_settings &s,
                    const std::string &gateway) {
  const std::vector<std::string> wanted =
      s.targets.empty() ? std::vector<std::string>{gateway} : s.targets;
  bool same = targets.size() == wanted.size();
  for (std::size_t i = 0; same && i < wanted.size(); ++i) same = targets[i].address == wanted[i];
  if (!same) {
    std::vector<probe_target> next;
    next.reserve(wanted.size());
    for (const auto &a : wanted) {
      // Matched by text: another spelling of the same IPv6 address starts afresh. The entry is
      // moved out, which works because parse_targets admits no address twice.
      auto kept = std::find_if(targets.begin(), targets.end(),
                               [&](const probe_target &t) { return t.address == a; });
      if (kept != targets.end())
        next.push_back(std::move(*kept));
      else
        next.emplace_back(a, s.window);
    }
    targets = std::move(next);
  }
  // Done even for an unchanged list, since the window size alone may have been altered.
  for (auto &t : targets) t.window.resize(s.window);
  return !same;
}

void iface_verdict::reset(mono_clock::time_point now) {
  *this = iface_verdict();  // short reasons: the rooms stay
  reason_.reserve(kReasonRoom);
  last_.reason.reserve(kReasonRoom);
  since_ = now;
}

mono_clock::duration iface_verdict::time_in(gateway_state s, mono_clock::time_point now) const {
  // Finished stays come from the table; the running one is added only for the present state, as
  // change books it when it ends.
  mono_clock::duration d = time_in_[static_cast<std::size_t>(s)];
  if (s == state_ && now > since_) d += now - since_;
  return d;
}

bool iface_verdict::change(gateway_state to, std::string why, mono_clock::time_point now) {
  reason_.assign(why);  // into its room (kReasonRoom)
  if (to == state_) return false;
  if (now > since_) time_in_[static_cast<std::size_t>(state_)] += now - since_;
  last_.from = state_;
  last_.to = to;
  last_.reason = reason_;
  last_.wall_s = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  state_ = to;
  since_ = now;
  ++changes_;
  return true;
}

bool iface_verdict::update(const std::vector<probe_target> &targets, unsigned reliability,
                           const std::string &why, mono_clock::time_point now) {
  unsigned up = 0, degraded = 0, unknown = 0;
  for (const auto &t : targets) {
    if (is_up(t.judge.state())) ++up;
    if (t.judge.state() == gateway_state::degraded) ++degraded;
    if (t.judge.state() == gateway_state::unknown) ++unknown;
  }
  const unsigned n = static_cast<unsigned>(targets.size());
  gateway_state to = state_;
  // With reliability 2, two targets up of which one is degraded leave 2 - 1 = 1 online, so the
  // interface is degraded. With one up and one unknown, 2 is still reachable and the state stays.
  // With one up and none unknown it is offline.
  if (up >= reliability)
    to = up - degraded >= reliability ? gateway_state::online : gateway_state::degraded;
  else if (up + unknown < reliability)
    to = gateway_state::offline;
  if (n == 1) return change(to, why, now);
  // Here "online" counts every target that is up, the degraded ones included, and the next part
  // says how many those are.
  std::string summary = std::to_string(up) + " of " + std::to_string(n) + " targets online";
  if (degraded) summary += ", " + std::to_string(degraded) + " of them degraded";
  if (!is_up(to)) summary += ", " + std::to_string(reliability) + " needed";
  return change(to, summary + " (" + why + ")", now);
}

// Leaves the targets' own judges alone; they are told through gateway_judge::link_down.
bool iface_verdict::link_down(const std::string &why, mono_clock::time_point now) {
  return change(gateway_state::offline, why, now);
}

}  // namespace velto::setup
