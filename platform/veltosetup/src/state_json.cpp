// The state of an object as get_state shows it.
#include <cmath>
#include <mutex>

#include "netdev.h"
#include "shaper.h"
#include "wmobj_internal.h"

using namespace velto::setup;

namespace {

// Serves both the sample a started object keeps and the fresh look before start, so the same
// members appear either way.
Json::Value sample_json(const iface_sample &s) {
  Json::Value v(Json::objectValue);
  v["operstate"] = s.operstate;
  v["carrier"] = s.carrier;
  v["mtu"] = Json::UInt64(s.mtu);
  v["rx_bytes"] = Json::UInt64(s.rx_bytes);
  v["tx_bytes"] = Json::UInt64(s.tx_bytes);
  return v;
}

// Keeps three decimals: 12.34567 is scaled to 12345.67, rounded to 12346 and gives 12.346.
double rounded(double v) { return std::round(v * 1000.0) / 1000.0; }

// The cast cuts the fraction off, so 59.9 s count as 59.
std::int64_t seconds_since(mono_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(mono_clock::now() - t).count();
}

// The figures of a target's window.
void window_json(const window_stats &w, Json::Value &st) {
  st["probes_sent"] = w.judged;
  st["probes_lost"] = w.lost;
  st["loss_pct"] = rounded(w.loss_pct);
  st["loss_probes"] = w.judged;
  // Without an answer there is no round-trip time, and null keeps that apart from a measured 0.
  if (w.answered) {
    Json::Value rtt(Json::objectValue);
    rtt["avg"] = rounded(w.rtt_avg);
    rtt["min"] = rounded(w.rtt_min);
    rtt["max"] = rounded(w.rtt_max);
    rtt["stddev"] = rounded(w.rtt_stddev);
    st["rtt_ms"] = rtt;
  } else {
    st["rtt_ms"] = Json::Value(Json::nullValue);
  }
  // Jitter needs two answers: with exactly one, rtt_ms is filled while jitter_ms is still null.
  st["jitter_ms"] = w.answered > 1 ? Json::Value(rounded(w.jitter)) : Json::Value(Json::nullValue);
}

double seconds_of(mono_clock::duration d) {
  return rounded(std::chrono::duration<double>(d).count());
}

// The interface's states since start: how often it changed, how long it stood in each state, the
// last change.
void history_json(const iface_verdict &v, bool started, Json::Value &st) {
  // One instant serves the whole loop, so that no state is measured up to a later moment than
  // another.
  const mono_clock::time_point now = mono_clock::now();
  st["state_changes"] = started ? v.changes() : 0u;
  Json::Value &in = st["time_in_state_s"] = Json::Value(Json::objectValue);
  // Relies on the states being numbered from 0 to kGatewayStates - 1 without gaps.
  for (std::size_t i = 0; i < kGatewayStates; ++i) {
    const auto s = static_cast<gateway_state>(i);
    in[gateway_state_name(s)] = started ? seconds_of(v.time_in(s, now)) : 0.0;
  }
  if (started && v.changes()) {
    Json::Value last(Json::objectValue);
    last["from"] = gateway_state_name(v.last().from);
    last["to"] = gateway_state_name(v.last().to);
    last["reason"] = v.last().reason;
    last["time"] = Json::Int64(v.last().wall_s);
    st["last_change"] = last;
  } else {
    st["last_change"] = Json::Value(Json::nullValue);
  }
}

// The gateway probe's members of the state. Call with the entry's lock held.
void probe_json(const iface_entry &e, bool started, Json::Value &st) {
  st["gateway_state"] = gateway_state_name(e.verdict.state());
  std::string reason = e.verdict.reason();
  // The verdict's own reason gives way in two cases: before start, and when the state is unknown
  // because no probe can run, where probe_status tells why. A state other than unknown keeps its
  // reason even while probing is impossible.
  if (!started)
    reason = "not started";
  else if (e.verdict.state() == gateway_state::unknown && !e.probing())
    reason = "probing impossible (" + e.probe_status + ")";
  st["gateway_reason"] = reason;
  // -1 marks an object not started, since 0 is a true age during the first second.
  st["since"] = started ? Json::Int64(seconds_since(e.verdict.since())) : Json::Int64(-1);
  st["probe"] = e.probe_status;
  st["probe_error"] = e.probe_error;
  // The first target's figures stand at the top level as well as in its own element of targets.
  // There must be at least one target, as front() of an empty container is undefined.
  window_json(e.targets.front().window.stats(), st);
  st["gateway_probe"] = probe_settings_json(e.settings);
  Json::Value &targets = st["targets"] = Json::Value(Json::arrayValue);
  for (const auto &t : e.targets) {
    Json::Value one(Json::objectValue);
    one["address"] = t.address;
    one["state"] = gateway_state_name(started ? t.judge.state() : gateway_state::unknown);
    one["reason"] = started ? t.judge.reason() : std::string("not started");
    one["since"] = started ? Json::Int64(seconds_since(t.judge.since())) : Json::Int64(-1);
    window_json(t.window.stats(), one);
    targets.append(one);
  }
  st["reliability"] = e.settings.reliability;
  history_json(e.verdict, started, st);
}

Json::Value shaping_json(const shaping_status &s) {
  Json::Value v(Json::objectValue);
  v["rate_kbit"] = Json::UInt64(s.rate_kbit);
  v["applied"] = s.applied;
  v["reason"] = s.reason;
  return v;
}

}  // namespace

Json::Value WmObj::get_state() {
  iface_entry &e = *impl_->entry;
  Json::Value st;
  // Read once, so that the whole answer rests on one value even if start() runs meanwhile.
  bool started = impl_->started;
  if (!started) st = sample_json(read_sample(e.name));  // a look now, nothing kept
  shaping_status shaping;
  // The entry's address is the key start() claims under. A started object may still have no claim,
  // as start() sets the flag well before it claims; it then shows the wanted rate, not applied.
  if (!started || !shaper_status(&e, shaping)) {
    shaping.rate_kbit = e.bandwidth.load();
    shaping.reason = "not started";
  }
  st["slave"] = get_slave();
  st["gateway"] = e.gateway;
  st["bandwidth"] = Json::UInt64(e.bandwidth.load());
  st["debug"] = e.debug.load();
  st["shaping"] = shaping_json(shaping);
  // Taken only after shaper_status has let go of the shaper's lock, so the two are not held
  // together here. It stays held to the end, as probe_json requires.
  std::lock_guard<std::mutex> hold(e.lock);
  if (started) {
    // Copied member by member, because assigning the whole sample to st would drop what is already
    // in it.
    Json::Value s = sample_json(e.last);
    for (const auto &name : s.getMemberNames()) st[name] = s[name];
  }
  st["rx_bps"] = Json::UInt64(started ? e.rx_bps : 0);
  st["tx_bps"] = Json::UInt64(started ? e.tx_bps : 0);
  st["samples"] = Json::UInt64(started ? e.samples : 0);
  st["started"] = started ? Json::Int64(seconds_since(e.started_at)) : Json::Int64(-1);
  st["nf_condition"] = e.condition;
  st["overload"] = e.overload;
  probe_json(e, started, st);
  Json::Value state(Json::objectValue);
  state[e.name] = st;
  return state;
}
