/*
 * Renders WAN views in the Prometheus text format and stores such a text as a file for a textfile
 * collector. metrics_text() walks the interfaces once and hands each figure to its metric's family
 * object, because the format wants all samples of a metric together below its HELP and TYPE lines;
 * the families are joined at the end. A figure missing from a view adds no sample rather than a
 * zero. write_textfile() fills a temporary file and renames it, so a reader finds either the
 * previous file or the complete new one.
 */
#include "metrics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>

namespace velto::wanctl {
namespace {

// Compared literally with a view's state: a state not listed here would give 0 in all four
// samples.
const char *const kStates[] = {"unknown", "online", "degraded", "offline"};

// Escapes the three characters that the format reserves in label values; working character by
// character keeps an added backslash from being escaped again.
std::string escape_label(const std::string &v) {
  std::string out;
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// Nine significant digits, so large counts are rounded: 1234567891 is written as 1.23456789e+09.
std::string number(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.9g", v);
  return buf;
}

using labels = std::vector<std::pair<std::string, std::string>>;

// One metric family: its HELP and TYPE lines, then its samples; nothing when it has none.
class family {
 public:
  // Name and help are written out unescaped, so they must contain no line break or backslash.
  family(const char *name, const char *type, const char *help) : name_(name), type_(type), help_(help) {}
  // For example, ifname wan0 with value 1 adds velto_wan_link_up{ifname="wan0"} 1 to that family.
  void add(const labels &l, double v) {
    std::string line = name_;
    if (!l.empty()) {
      line += "{";
      for (size_t i = 0; i < l.size(); ++i)
        line += (i ? "," : "") + l[i].first + "=\"" + escape_label(l[i].second) + "\"";
      line += "}";
    }
    samples_ += line + " " + number(v) + "\n";
  }
  std::string text() const {
    if (samples_.empty()) return "";
    return "# HELP " + name_ + " " + help_ + "\n# TYPE " + name_ + " " + type_ + "\n" + samples_;
  }

 private:
  std::string name_, type_, help_, samples_;
};

// An unknown port still gets its label, with an empty value, which Prometheus treats like an
// absent label.
labels wan_labels(const wan_view &w) { return {{"ifname", w.ifname}, {"port", w.port.value_or("")}}; }

// Takes the labels by value, so the interface's shared set stays as it is for the next sample.
labels with(labels l, const std::string &name, const std::string &value) {
  l.emplace_back(name, value);
  return l;
}

}  // namespace

std::string metrics_text(const std::vector<wan_view> &wans, bool daemon_up) {
  family up("velto_wmd_up", "gauge", "Whether the WAN monitor daemon answered (1) or not (0).");
  family state("velto_wan_state", "gauge", "Gateway state of the WAN interface: 1 for the present state, 0 for the others.");
  family changes("velto_wan_state_changes_total", "counter", "Changes of the gateway state since the interface's monitoring started.");
  family duration("velto_wan_state_duration_seconds", "gauge", "Time spent in the present gateway state.");
  family in_state("velto_wan_time_in_state_seconds_total", "counter", "Time spent in each gateway state since the monitoring started.");
  family rtt("velto_wan_rtt_seconds", "gauge", "Average round trip time of the answered probes of the window, per target.");
  family jitter("velto_wan_rtt_jitter_seconds", "gauge", "Mean difference of consecutive round trips of the window, per target.");
  family loss("velto_wan_loss_ratio", "gauge", "Share of the window's probes that were lost, per target.");
  family probes("velto_wan_window_probes", "gauge", "Settled probes in the window, per target.");
  family lost("velto_wan_window_lost_probes", "gauge", "Lost probes in the window, per target.");
  family targets_up("velto_wan_targets_up", "gauge", "Targets online or degraded.");
  family targets_needed("velto_wan_targets_needed", "gauge", "Targets that must be online for the interface to be online.");
  family link("velto_wan_link_up", "gauge", "Whether the interface has its link (carrier) up.");
  family rate("velto_wan_shaping_rate_bytes_per_second", "gauge", "Egress shaping rate set for the interface.");
  family applied("velto_wan_shaping_applied", "gauge", "Whether the egress shaping is applied.");
  family rx("velto_wan_receive_bytes_per_second", "gauge", "Receive rate between the last two samples.");
  family tx("velto_wan_transmit_bytes_per_second", "gauge", "Transmit rate between the last two samples.");

  // Added outside the loop, so this metric is present even when there are no interfaces to report.
  up.add({}, daemon_up ? 1 : 0);
  for (const wan_view &w : wans) {
    const labels l = wan_labels(w);
    // One sample per known state: degraded gives 0, 0, 1, 0 in the order of kStates.
    if (w.state)
      for (const char *s : kStates) state.add(with(l, "state", s), *w.state == s ? 1 : 0);
    if (w.state_changes) changes.add(l, static_cast<double>(*w.state_changes));
    if (w.since_s) duration.add(l, static_cast<double>(*w.since_s));
    if (w.time_in_state_s)
      for (const auto &[s, secs] : *w.time_in_state_s) in_state.add(with(l, "state", s), secs);
    // Per target; the interface's own figures (those of its first target) when no list is given.
    auto per_target = [&](const std::string &address, const std::optional<double> &avg, const std::optional<double> &jit,
                          const std::optional<double> &pct, const std::optional<std::uint64_t> &sent,
                          const std::optional<std::uint64_t> &nlost) {
      const labels t = with(l, "target", address);
      // The views hold milliseconds and percentages, the metrics seconds and ratios: 12.5 ms
      // becomes 0.0125 and a loss of 2.5 % becomes 0.025.
      if (avg) rtt.add(t, *avg / 1000.0);
      if (jit) jitter.add(t, *jit / 1000.0);
      if (pct) loss.add(t, *pct / 100.0);
      if (sent) probes.add(t, static_cast<double>(*sent));
      if (nlost) lost.add(t, static_cast<double>(*nlost));
    };
    // An empty list counts as no list, so the interface's own figures are used then too, with the
    // gateway as target, or an empty label without one.
    if (w.targets && !w.targets->empty()) {
      for (const target_view &t : *w.targets)
        per_target(t.address, t.rtt_avg_ms, t.jitter_ms, t.loss_pct, t.probes_sent, t.probes_lost);
    } else {
      per_target(w.gateway.value_or(""), w.rtt_avg_ms, w.jitter_ms, w.loss_pct, w.probes_sent, w.probes_lost);
    }
    if (const auto n = w.targets_up()) targets_up.add(l, *n);
    if (w.reliability) targets_needed.add(l, static_cast<double>(*w.reliability));
    if (const auto k = w.link()) link.add(l, *k == "up" ? 1 : 0);
    // 1000 / 8 = 125, so 20000 kbit/s becomes 2500000.
    if (w.shaping_rate_kbit) rate.add(l, static_cast<double>(*w.shaping_rate_kbit) * 125.0);  // kbit/s in bytes/s
    if (w.shaping_applied) applied.add(l, *w.shaping_applied ? 1 : 0);
    if (w.rx_bps) rx.add(l, static_cast<double>(*w.rx_bps) / 8.0);
    if (w.tx_bps) tx.add(l, static_cast<double>(*w.tx_bps) / 8.0);
  }
  std::string out;
  // Sets the output order. A new family has to be added here as well, or its samples are collected
  // but never written.
  for (const family *f : {&up, &state, &changes, &duration, &in_state, &rtt, &jitter, &loss, &probes, &lost,
                          &targets_up, &targets_needed, &link, &rate, &applied, &rx, &tx})
    out += f->text();
  return out;
}

bool write_textfile(const std::string &dir, const std::string &text, std::string *error) {
  const std::string final_path = dir + "/" + kTextfileName;
  // A dot name without the .prom ending: the collector reads neither while it is being written.
  std::string tmp = dir + "/." + kTextfileName + ".XXXXXX";
  // Made in the target directory itself, since rename() replaces a file atomically only within one
  // file system. mkstemp() fills in the X characters, so tmp then holds the real name.
  int fd = mkstemp(&tmp[0]);
  if (fd < 0) {
    *error = "cannot make a file in " + dir + ": " + std::strerror(errno);
    return false;
  }
  // mkstemp() creates the file with mode 0600; this lets a collector running as another user read
  // it.
  bool ok = fchmod(fd, 0644) == 0;
  size_t done = 0;
  while (ok && done < text.size()) {
    // write() may take only part of the text, so done moves on by what was taken. An interrupted
    // call is repeated, and a result of 0 counts as failure, which keeps the loop from spinning.
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // Flushed before the rename, so that a crash does not leave the final name on contents that
  // never reached the disk.
  ok = ok && fsync(fd) == 0;
  // close() may overwrite errno, and the message needs the value of the step that failed above.
  const int saved = errno;
  // close() stands first so that the descriptor is released even when ok is already false.
  ok = close(fd) == 0 && ok;
  if (ok && rename(tmp.c_str(), final_path.c_str()) == 0) return true;
  *error = "cannot write " + final_path + ": " + std::strerror(ok ? errno : saved);
  // Runs after the message is built, because unlink() may change errno too; a failed attempt
  // leaves the previous file in place.
  unlink(tmp.c_str());
  return false;
}

}  // namespace velto::wanctl
