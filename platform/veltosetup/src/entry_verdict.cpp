// What the monitor makes of an entry's samples, link and settled probes: rates, link changes,
// overload and the gateway's verdict, and when the entry is next due.
#include <algorithm>
#include <string>

#include <velto/log_text.h>

#include "history.h"
#include "monitor_internal.h"
#include "state_observers.h"

namespace velto::setup {

namespace {

// Bytes over a time span as bits per second: 125000 bytes in one second give 1000000. long double
// is used because the product of bits and 1000000 could overflow 64 bits.
std::uint64_t rate(std::uint64_t before, std::uint64_t after, mono_clock::duration span) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(span).count();
  if (after < before || us <= 0) return 0;  // counters reset, e.g. the interface was remade
  long double bits = static_cast<long double>(after - before) * 8.0L;
  return static_cast<std::uint64_t>(bits * 1000000.0L / static_cast<long double>(us));
}

// What a target's verdict says, for the interface's reason.
std::string target_reason(const iface_entry &e, const probe_target &t) {
  // With several targets the address is put in front, to show which one caused the change.
  return e.targets.size() == 1 ? t.judge.reason() : t.address + ": " + t.judge.reason();
}

}  // namespace

// To be called after e.verdict has changed, since the new state and reason are read from it.
void note_change(iface_entry &e, notes &out) {
  history_note_change(e, wall_ms());
  tell_gateway_changed(e);
  gateway_state st = e.verdict.state();
  out.push_back({log_level::warning, velto::escape_log_text(e.name) + ": gateway " + e.gateway +
                                         " " + gateway_state_name(st) + " (" + e.verdict.reason() +
                                         ")"});
}

void link_update(iface_entry &e, bool known, link_state before, link_state after,
                 mono_clock::time_point now, notes &out) {
  tell_link_seen(e, known, before.up, after.up, after.present);
  // Also taken when a link stays down but the device appears or vanishes, so that the reason
  // follows from "no carrier" to "interface absent". On the first sample before means nothing,
  // hence the test of known.
  if (!after.up && (!known || before.up || before.present != after.present)) {
    const char *why = after.present ? "no carrier" : "interface absent";
    for (auto &t : e.targets) t.judge.link_down(why, now);
    // A new reason alone is no change: an interface already offline gets no second note.
    if (e.verdict.link_down(why, now)) note_change(e, out);
  } else if (after.up && (!known || !before.up)) {
    // The verdict is not touched here: the gateway comes back only through answered probes. The
    // next one is made due at once, except on the first sample, which leaves the schedule alone.
    for (auto &t : e.targets) t.judge.link_up();
    if (known) e.next_probe = now;
  }
}

void judge_settled(iface_entry &e, probe_target &t, mono_clock::time_point now, notes &out) {
  bool answered = false, any = false;
  while (t.window.next_settled(answered)) {
    any = true;
    // Probes are judged one by one, so several settling together can cause several notes. The
    // interface's verdict is recomputed only if this target's own state changed.
    if (t.judge.judge(answered, t.window.stats(), e.settings, now) &&
        e.verdict.update(e.targets, e.settings.reliability, target_reason(e, t), now))
      note_change(e, out);
  }
  // min can only bring the next probe forward, as when a loss calls for a shorter interval.
  if (any)
    e.next_probe = std::min(e.next_probe, next_on_grid(now, t.judge.interval_ms(e.settings)));
}

// The most urgent target sets the pace: with 1000 ms configured and one judge asking for 250, the
// result is 250.
unsigned interval_of(const iface_entry &e) {
  unsigned ms = e.settings.interval_ms;
  for (const auto &t : e.targets) ms = std::min(ms, t.judge.interval_ms(e.settings));
  return ms;
}

// oldest is written only when true is returned. Testing any first keeps the comparison from using
// the caller's unset value.
bool oldest_pending(const iface_entry &e, mono_clock::time_point &oldest) {
  bool any = false;
  mono_clock::time_point sent;
  for (const auto &t : e.targets)
    if (t.window.oldest_pending(sent) && (!any || sent < oldest)) {
      oldest = sent;
      any = true;
    }
  return any;
}

bool apply_sample(iface_entry &e, iface_sample s, mono_clock::time_point now, notes &out) {
  const bool known = e.samples > 0;
  // Copied because e.last is overwritten below, while the rates, the link change and the return
  // value need the old sample.
  const iface_sample before = e.last;
  if (known && s.present) {
    e.rx_bps = rate(before.rx_bytes, s.rx_bytes, now - e.last_time);
    e.tx_bps = rate(before.tx_bytes, s.tx_bytes, now - e.last_time);
  } else {
    e.rx_bps = e.tx_bps = 0;
  }
  // If the device returns with counters restarted from zero, they are below the kept ones and
  // rate() gives 0 instead of a false peak.
  if (!s.present) {  // keep the last counters seen
    s.rx_bytes = before.rx_bytes;
    s.tx_bytes = before.tx_bytes;
  }
  e.last = s;
  e.last_time = now;
  ++e.samples;
  history_note_sample(e);
  link_update(e, known, link_of(before), link_of(s), now, out);

  // Loaded once, so the value tested for zero is the one divided by.
  unsigned long bw = e.bandwidth.load();
  bool over = false;
  std::uint64_t load = 0;
  if (e.max_load && bw) {
    // 85000000 bit/s on 100000 kbit/s gives 85. Division drops the fraction, so 80.9% is not over
    // a limit of 80.
    load = std::max(e.rx_bps, e.tx_bps) / 10 / bw;  // bit/s over kbit/s, in percent
    over = load > e.max_load;
  }
  // Logged only when the state flips, not at each sample over the limit.
  if (over != e.overload) {
    out.push_back({log_level::warning,  // one level both ways, as for the gateway
                   velto::escape_log_text(e.name) + ": load " + std::to_string(load) + "% " +
                       (over ? "over" : "back under") + " the limit of " +
                       std::to_string(e.max_load) + "%"});
    e.overload = over;
  }
  if (e.debug.load() >= 1)
    out.push_back(
        {log_level::debug, "monitor " + velto::escape_log_text(e.name) + ": operstate " +
                               s.operstate + ", carrier " + std::to_string(s.carrier) + ", mtu " +
                               std::to_string(s.mtu) + ", rx_bytes " + std::to_string(s.rx_bytes) +
                               ", tx_bytes " + std::to_string(s.tx_bytes) + ", rx_bps " +
                               std::to_string(e.rx_bps) + ", tx_bps " + std::to_string(e.tx_bps)});
  // As apply_link judges it: a sample may see the device back before its link event does.
  return known && device_renewed(before, s);
}

// The earlier of the next probe and the oldest pending probe's timeout: with a probe due at 1000
// ms and one sent at 400 with a timeout of 500, the entry is due at 900. One timeout applies to
// the whole entry, so the oldest probe expires first.
mono_clock::time_point due_time(const iface_entry &e) {
  mono_clock::time_point due = e.next_probe, sent;
  if (oldest_pending(e, sent)) due = std::min(due, sent + milliseconds(e.settings.timeout_ms));
  return due;
}

}  // namespace velto::setup
