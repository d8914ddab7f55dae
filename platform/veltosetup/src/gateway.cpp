#include "gateway.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <veltosetup.h>

#include "json_member.h"
#include "netdev.h"

namespace veltosetup_detail {

namespace {

struct setting_field {
  const char *name;
  unsigned probe_settings::*field;
  unsigned min, max;
};

const setting_field kSettingFields[] = {
    {"interval_ms", &probe_settings::interval_ms, 10, 3600000},
    {"timeout_ms", &probe_settings::timeout_ms, 10, 60000},
    {"window", &probe_settings::window, 1, 100},
    {"down_count", &probe_settings::down_count, 1, 100},
    {"up_count", &probe_settings::up_count, 1, 100},
    {"max_loss_pct", &probe_settings::max_loss_pct, 0, 100},
    {"hold_down_ms", &probe_settings::hold_down_ms, 0, 3600000},
    {"failure_interval_ms", &probe_settings::failure_interval_ms, 10, 3600000},
    {"recovery_interval_ms", &probe_settings::recovery_interval_ms, 10, 3600000},
};

// Shown (and in force) only when set: a port without them reads as before.
const setting_field kAlarmFields[] = {
    {"max_rtt_ms", &probe_settings::max_rtt_ms, 1, 60000},
    {"rtt_recover_ms", &probe_settings::rtt_recover_ms, 0, 60000},
    {"degraded_loss_pct", &probe_settings::degraded_loss_pct, 0, 100},
    {"loss_recover_pct", &probe_settings::loss_recover_pct, 0, 100},
};

unsigned or_interval(unsigned ms, const probe_settings &s) { return ms ? ms : s.interval_ms; }

unsigned or_alarm(unsigned recover, unsigned alarm) {
  return recover == kNoAlarm ? alarm : recover;
}

// A recovery threshold needs its alarm and may not lie above it.
bool alarms_valid(const probe_settings &s) {
  if (s.rtt_recover_ms != kNoAlarm && (s.max_rtt_ms == kNoAlarm || s.rtt_recover_ms > s.max_rtt_ms))
    return false;
  return s.loss_recover_pct == kNoAlarm ||
         (s.degraded_loss_pct != kNoAlarm && s.loss_recover_pct <= s.degraded_loss_pct);
}

std::string milliseconds_text(double v) {
  char text[32];
  snprintf(text, sizeof text, "%.3f ms", v);
  return text;
}

std::string in_a_row(unsigned n, const char *one, const char *many) {
  return std::to_string(n) + " " + (n == 1 ? one : many) + " in a row";
}

std::string percent(double v) {
  char text[32];
  snprintf(text, sizeof text, "%.4g%%", v);
  return text;
}

const unsigned kMaxTargets = 16;

// A member refused, in words, when why is given: the value found, what is allowed and the default
// that is in force instead.
bool refused(std::string *why, const std::string &name, const Json::Value &found,
             const std::string &allowed, const std::string &fallback) {
  if (why)
    *why = "\"gateway_probe\" " + name + " is " + value_text(found) + ", allowed " + allowed +
           ", default " + fallback;
  return false;
}

std::string quoted(const char *name) { return std::string("\"") + name + "\""; }

// A member's default as the line that refuses it gives it.
std::string default_text(const setting_field &f) {
  const probe_settings defaults;
  const unsigned d = defaults.*f.field;
  if (d == kNoAlarm) return "none";
  if (d == 0 && f.min > 0) return "\"interval_ms\" (" + std::to_string(defaults.interval_ms) + ")";
  return std::to_string(d);
}

// The members of the table that the settings hold, each in its range.
template <std::size_t N>
bool parse_fields(const Json::Value &settings, const setting_field (&fields)[N], probe_settings &s,
                  std::string *why) {
  for (const auto &f : fields) {
    const Json::Value *v = member(settings, f.name);
    if (!v) continue;
    if (!v->isUInt() || v->asUInt() < f.min || v->asUInt() > f.max)
      return refused(why, quoted(f.name), *v,
                     "an integer from " + std::to_string(f.min) + " to " + std::to_string(f.max),
                     default_text(f));
    s.*f.field = v->asUInt();
  }
  return true;
}

// "targets": distinct addresses, at least one; "reliability": 1 up to as many as there are. An
// IPv6 address has several texts: the addresses must differ, not only their texts.
bool parse_targets(const Json::Value &settings, probe_settings &s, std::string *why) {
  const char *const kAlone = "the gateway alone";
  if (const Json::Value *t = member(settings, "targets")) {
    if (!t->isArray() || t->empty() || t->size() > kMaxTargets)
      return refused(why, "\"targets\"", *t,
                     "an array of 1 to " + std::to_string(kMaxTargets) + " addresses", kAlone);
    std::vector<net_addr> seen;
    for (Json::ArrayIndex i = 0; i < t->size(); ++i) {
      const Json::Value &a = (*t)[i];
      const std::string at = "\"targets\"[" + std::to_string(i) + "]";
      net_addr parsed;
      if (!a.isString() || !parse_net_addr(a.asString(), parsed))
        return refused(why, at, a, "a dotted IPv4 or an IPv6 address", kAlone);
      if (std::any_of(seen.begin(), seen.end(),
                      [&](const net_addr &b) { return same_addr(parsed, b); }))
        return refused(why, at, a, "an address not listed before it", kAlone);
      seen.push_back(parsed);
      s.targets.push_back(a.asString());
    }
  }
  if (const Json::Value *k = member(settings, "reliability")) {
    const unsigned most = s.targets.empty() ? 1u : static_cast<unsigned>(s.targets.size());
    if (!k->isUInt() || k->asUInt() < 1 || k->asUInt() > most)
      return refused(why, "\"reliability\"", *k,
                     "an integer from 1 to " + std::to_string(most) + " (the targets listed)", "1");
    s.reliability = k->asUInt();
  }
  return true;
}

// The recovery threshold that alarms_valid refuses, in words.
bool refused_alarm(const Json::Value &settings, const probe_settings &s, std::string *why) {
  const bool rtt =
      s.rtt_recover_ms != kNoAlarm && (s.max_rtt_ms == kNoAlarm || s.rtt_recover_ms > s.max_rtt_ms);
  const char *name = rtt ? "rtt_recover_ms" : "loss_recover_pct";
  const char *alarm = rtt ? "max_rtt_ms" : "degraded_loss_pct";
  const unsigned limit = rtt ? s.max_rtt_ms : s.degraded_loss_pct;
  const std::string allowed =
      limit == kNoAlarm ? "only with \"" + std::string(alarm) + "\""
                        : "0 to \"" + std::string(alarm) + "\" (" + std::to_string(limit) + ")";
  return refused(why, quoted(name), *member(settings, name), allowed, "none");
}

}  // namespace

std::string value_text(const Json::Value &v) {
  constexpr std::size_t kMost = 64;
  Json::StreamWriterBuilder w;
  w["indentation"] = "";
  std::string text = Json::writeString(w, v);
  if (text.size() > kMost) text = text.substr(0, kMost) + "...";
  return text;
}

int parse_probe_settings(const Json::Value *settings, probe_settings &out, std::string *why) {
  probe_settings s;
  if (settings) {
    if (!settings->isObject()) {
      if (why)
        *why = "\"gateway_probe\" is " + value_text(*settings) + ", allowed an object, default {}";
      return VS_EFORMAT;
    }
    if (!parse_fields(*settings, kSettingFields, s, why) ||
        !parse_fields(*settings, kAlarmFields, s, why) || !parse_targets(*settings, s, why))
      return VS_EFORMAT;
    if (!alarms_valid(s)) {
      refused_alarm(*settings, s, why);
      return VS_EFORMAT;
    }
  }
  out = s;
  return VS_OK;
}

Json::Value probe_settings_json(const probe_settings &s) {
  probe_settings shown = s;
  shown.failure_interval_ms = or_interval(s.failure_interval_ms, s);
  shown.recovery_interval_ms = or_interval(s.recovery_interval_ms, s);
  Json::Value v(Json::objectValue);
  for (const auto &f : kSettingFields) v[f.name] = shown.*f.field;
  // Shown when set, so that a port without them reads as before.
  if (!s.targets.empty()) {
    Json::Value &t = v["targets"] = Json::Value(Json::arrayValue);
    for (const auto &a : s.targets) t.append(a);
    v["reliability"] = s.reliability;
  }
  if (s.max_rtt_ms != kNoAlarm) {
    v["max_rtt_ms"] = s.max_rtt_ms;
    v["rtt_recover_ms"] = or_alarm(s.rtt_recover_ms, s.max_rtt_ms);
  }
  if (s.degraded_loss_pct != kNoAlarm) {
    v["degraded_loss_pct"] = s.degraded_loss_pct;
    v["loss_recover_pct"] = or_alarm(s.loss_recover_pct, s.degraded_loss_pct);
  }
  return v;
}

void probe_window::add(std::uint16_t seq, mono_clock::time_point sent, std::int64_t wall_ns) {
  flight_.push_back({sent, wall_ns, 0, seq, outcome::pending});
}

void probe_window::add_lost(std::uint16_t seq, mono_clock::time_point sent) {
  flight_.push_back({sent, 0, 0, seq, outcome::lost});
}

template <typename F>
void probe_window::each_settled(F &&f) const {
  for (std::size_t i = 0; i < settled_.size(); ++i) f(settled_[(head_ + i) % settled_.size()]);
}

void probe_window::resize(unsigned size) {
  size_ = size ? size : 1;
  std::vector<double> kept;
  kept.reserve(std::min<std::size_t>(size_, settled_.size()));
  const std::size_t drop = settled_.size() > size_ ? settled_.size() - size_ : 0;
  std::size_t i = 0;
  each_settled([&](double r) {
    if (i++ >= drop) kept.push_back(r);
  });
  settled_ = std::move(kept);
  head_ = 0;
}

// In flight are at most timeout / interval + 1 probes, a handful as a rule.
probe_window::record *probe_window::in_flight(std::uint16_t seq) {
  for (auto &r : flight_)
    if (r.seq == seq) return &r;
  return nullptr;
}

bool probe_window::answer(std::uint16_t seq, double rtt_ms) {
  record *r = in_flight(seq);
  if (!r || r->result != outcome::pending) return false;
  r->result = outcome::answered;
  r->rtt_ms = rtt_ms < 0 ? 0 : rtt_ms;
  return true;
}

bool probe_window::lose(std::uint16_t seq) {
  record *r = in_flight(seq);
  if (!r || r->result != outcome::pending) return false;
  r->result = outcome::lost;
  return true;
}

unsigned probe_window::expire(mono_clock::time_point sent_before) {
  unsigned lost = 0;
  for (auto &r : flight_)
    if (r.result == outcome::pending && r.sent < sent_before) {
      r.result = outcome::lost;
      ++lost;
    }
  return lost;
}

bool probe_window::next_settled(bool &answered) {
  if (flight_.empty() || flight_.front().result == outcome::pending) return false;
  answered = flight_.front().result == outcome::answered;
  const double settled = answered ? flight_.front().rtt_ms : kLost;
  flight_.erase(flight_.begin());
  if (settled_.size() < size_) {
    // Grows to the window in order (head_ stays 0), then turns: the oldest gives way to the
    // newest.
    if (settled_.capacity() < size_) settled_.reserve(size_);
    settled_.push_back(settled);
  } else {
    settled_[head_] = settled;
    head_ = (head_ + 1) % settled_.size();
  }
  return true;
}

bool probe_window::sent_at(std::uint16_t seq, mono_clock::time_point &sent,
                           std::int64_t &wall_ns) const {
  for (const auto &r : flight_)
    if (r.seq == seq) {
      sent = r.sent;
      wall_ns = r.wall_ns;
      return true;
    }
  return false;
}

bool probe_window::oldest_pending(mono_clock::time_point &sent) const {
  for (const auto &r : flight_)
    if (r.result == outcome::pending) {
      sent = r.sent;
      return true;
    }
  return false;
}

window_stats probe_window::stats() const {
  window_stats w;
  double sum = 0, squares = 0, steps = 0, previous = 0;
  each_settled([&](double rtt_ms) {
    ++w.judged;
    if (rtt_ms == kLost) {
      ++w.lost;
      return;
    }
    w.rtt_min = w.answered ? std::min(w.rtt_min, rtt_ms) : rtt_ms;
    w.rtt_max = w.answered ? std::max(w.rtt_max, rtt_ms) : rtt_ms;
    if (w.answered) steps += std::fabs(rtt_ms - previous);
    previous = rtt_ms;
    ++w.answered;
    sum += rtt_ms;
    squares += rtt_ms * rtt_ms;
  });
  if (w.judged) w.loss_pct = 100.0 * w.lost / w.judged;
  if (w.answered) {
    w.rtt_avg = sum / w.answered;
    w.rtt_stddev = std::sqrt(std::max(0.0, squares / w.answered - w.rtt_avg * w.rtt_avg));
  }
  if (w.answered > 1) w.jitter = steps / (w.answered - 1);
  return w;
}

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
  *this = gateway_judge();
  since_ = now;
}

namespace {

bool is_up(gateway_state s) { return s == gateway_state::online || s == gateway_state::degraded; }

// Why an alarm of the settings is raised over this window; empty when none is.
std::string alarm_raised(const window_stats &w, const probe_settings &s) {
  std::string why;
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
  reason_ = std::move(why);
  if (to == state_) return false;
  // Between online and degraded the gateway stays up: the window since it came up still counts.
  if (!(is_up(to) && is_up(state_))) judged_since_change_ = 0;
  state_ = to;
  since_ = now;
  ++changes_;
  return true;
}

bool gateway_judge::held(const probe_settings &s, mono_clock::time_point now) const {
  return changes_ > 0 && now - since_ < std::chrono::milliseconds(s.hold_down_ms);
}

unsigned gateway_judge::interval_ms(const probe_settings &s) const {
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

bool gateway_judge::link_down(const std::string &why, mono_clock::time_point now) {
  link_up_ = false;
  answered_run_ = lost_run_ = 0;
  if (state_ == gateway_state::offline && reason_ == why) return false;
  bool changed = change(gateway_state::offline, why, now);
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
      auto kept = std::find_if(targets.begin(), targets.end(),
                               [&](const probe_target &t) { return t.address == a; });
      if (kept != targets.end())
        next.push_back(std::move(*kept));
      else
        next.emplace_back(a, s.window);
    }
    targets = std::move(next);
  }
  for (auto &t : targets) t.window.resize(s.window);
  return !same;
}

void iface_verdict::reset(mono_clock::time_point now) {
  *this = iface_verdict();
  since_ = now;
}

mono_clock::duration iface_verdict::time_in(gateway_state s, mono_clock::time_point now) const {
  mono_clock::duration d = time_in_[static_cast<std::size_t>(s)];
  if (s == state_ && now > since_) d += now - since_;
  return d;
}

bool iface_verdict::change(gateway_state to, std::string why, mono_clock::time_point now) {
  reason_ = std::move(why);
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
  if (up >= reliability)
    to = up - degraded >= reliability ? gateway_state::online : gateway_state::degraded;
  else if (up + unknown < reliability)
    to = gateway_state::offline;
  if (n == 1) return change(to, why, now);
  std::string summary = std::to_string(up) + " of " + std::to_string(n) + " targets online";
  if (degraded) summary += ", " + std::to_string(degraded) + " of them degraded";
  if (!is_up(to)) summary += ", " + std::to_string(reliability) + " needed";
  return change(to, summary + " (" + why + ")", now);
}

bool iface_verdict::link_down(const std::string &why, mono_clock::time_point now) {
  return change(gateway_state::offline, why, now);
}

}  // namespace veltosetup_detail
