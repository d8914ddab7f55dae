/*
 * Turns the JSON of a port's probe settings into checked values and back into JSON. Parsing starts
 * from the defaults in a local copy, then reads the plain numbers, the alarm thresholds and the
 * targets in turn; the rule between an alarm and its recovery threshold is checked once both are
 * known. The first member refused ends the parse, and the caller's settings are assigned only at
 * the end. Two tables drive the parsing of numbers, and one of them also drives the output, which
 * shows the values in force.
 */
#include "probe_settings.h"

#include <algorithm>

#include <veltosetup.h>

#include "json_member.h"
#include "netdev.h"

namespace velto::setup {

namespace {

// One numeric member: its JSON name, the field it fills through a pointer to member, and its
// range, both ends allowed.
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

// A recovery threshold needs its alarm and may not lie above it.
bool rtt_recovery_valid(const probe_settings &s) {
  return s.rtt_recover_ms == kNoAlarm ||
         (s.max_rtt_ms != kNoAlarm && s.rtt_recover_ms <= s.max_rtt_ms);
}

// An unset alarm is UINT_MAX, which no threshold exceeds, so it is tested on its own: a
// loss_recover_pct of 5 without degraded_loss_pct is refused, as is 30 beside a degraded_loss_pct
// of 20.
bool alarms_valid(const probe_settings &s) {
  return rtt_recovery_valid(s) &&
         (s.loss_recover_pct == kNoAlarm ||
          (s.degraded_loss_pct != kNoAlarm && s.loss_recover_pct <= s.degraded_loss_pct));
}

const unsigned kMaxTargets = 16;

// A member refused, in words, when why is given: the value found, what is allowed and the default
// that is in force instead.
bool refused(std::string *why, const std::string &name, const Json::Value &found,
             const std::string &allowed, const std::string &fallback) {
  if (why)
    *why = "\"gateway_probe\" " + name + " is " + value_text(found) + ", allowed " + allowed +
           ", default " + fallback;
  // The result is false whether or not why is given, so a parser can return this call directly.
  return false;
}

std::string quoted(const char *name) { return std::string("\"") + name + "\""; }

// A member's default as the line that refuses it gives it.
std::string default_text(const setting_field &f) {
  const probe_settings defaults;
  const unsigned d = defaults.*f.field;
  if (d == kNoAlarm) return "none";
  // A default of 0 under a least value above 0 stands for the probe interval: failure_interval_ms
  // starts at 10, so its default reads as "interval_ms" (1000), while that of max_loss_pct reads
  // as 50.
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
    // isUInt goes first because asUInt throws on a string or a negative number; 2.5 is refused
    // here too.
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
    // The parsed forms of the addresses accepted so far, at most kMaxTargets, so a plain search is
    // enough; s keeps each text as it was written.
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
    // Read after the targets, whose number is the limit: 3 targets allow 1 to 3, none allow only
    // 1, for the gateway.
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
  // Called once alarms_valid has failed, so when the round trip pair holds, the loss pair is the
  // one refused. If both fail, the round trip is named.
  const bool rtt = !rtt_recovery_valid(s);
  const char *name = rtt ? "rtt_recover_ms" : "loss_recover_pct";
  const char *alarm = rtt ? "max_rtt_ms" : "degraded_loss_pct";
  const unsigned limit = rtt ? s.max_rtt_ms : s.degraded_loss_pct;
  const std::string allowed =
      limit == kNoAlarm ? "only with \"" + std::string(alarm) + "\""
                        : "0 to \"" + std::string(alarm) + "\" (" + std::to_string(limit) + ")";
  // The member is there to dereference: its field starts as kNoAlarm, which passes, so only a
  // parsed value can fail.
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
  // Without settings these defaults go to out as they are.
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
  // A copy with the two intervals resolved, so that the table loop below needs no special case:
  // interval_ms 500 and failure_interval_ms 0 show 500 for both.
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
  // A recovery threshold that was not given is shown as its alarm's: max_rtt_ms 200 alone gives
  // rtt_recover_ms 200.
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

}  // namespace velto::setup
