#include <veltosetup.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include <velto/log_text.h>
#include <velto/paths.h>

#include "device_info.h"
#include "logstream.h"
#include "monitor.h"
#include "netdev.h"
#include "shaper.h"

using namespace veltosetup_detail;

struct WmObj::Impl {
  std::shared_ptr<iface_entry> entry;
  std::atomic<bool> started{false};
};

namespace {

Json::Value sample_json(const iface_sample &s) {
  Json::Value v(Json::objectValue);
  v["operstate"] = s.operstate;
  v["carrier"] = s.carrier;
  v["mtu"] = Json::UInt64(s.mtu);
  v["rx_bytes"] = Json::UInt64(s.rx_bytes);
  v["tx_bytes"] = Json::UInt64(s.tx_bytes);
  return v;
}

// The conditions of one WAN port as the device information gives them.
struct port_conditions {
  unsigned max_load = 0;  // 0: none
  Json::Value condition{Json::objectValue};
  probe_settings probe;
};

// why, when given, says which member was refused (parse_probe_settings).
int parse_conditions(const Json::Value &port, port_conditions &out, std::string *why = nullptr) {
  port_conditions c;
  if (int rc = parse_probe_settings(member(port, "gateway_probe"), c.probe, why)) return rc;
  if (const Json::Value *nf = member(port, "nf_condition")) {
    if (!nf->isObject()) {
      if (why) *why = "\"nf_condition\" is " + value_text(*nf) + ", allowed an object, default {}";
      return VS_EFORMAT;
    }
    if (const Json::Value *m = member(*nf, "max_load")) {
      if (!m->isUInt() || m->asUInt() < 1 || m->asUInt() > 100) {
        if (why)
          *why = "\"nf_condition\" \"max_load\" is " + value_text(*m) +
                 ", allowed an integer from 1 to 100, default none";
        return VS_EFORMAT;
      }
      c.max_load = m->asUInt();
    }
    c.condition = *nf;
  }
  out = c;
  return VS_OK;
}

// The conditions of every WAN port of one content of the default device information file.
struct conditions_reading {
  std::string text;  // the content they come from
  int rc = VS_OK;    // of parsing it
  std::unordered_map<std::string, std::pair<int, port_conditions>> ports;

  // The conditions of the first WAN port of ifname in port-name order; VS_ENOENT also when no
  // WAN port has that interface.
  int find(const std::string &ifname, port_conditions &out) const {
    if (rc != VS_OK) return rc;
    auto it = ports.find(ifname);
    if (it == ports.end()) return VS_ENOENT;
    if (it->second.first == VS_OK) out = it->second.second;
    return it->second.first;
  }
};

std::shared_ptr<const conditions_reading> parse_reading(std::string &&text) {
  auto r = std::make_shared<conditions_reading>();
  r->text = std::move(text);
  Json::Value root;
  const Json::Value *ports = nullptr;
  r->rc = parse_device_info(r->text, root);
  if (r->rc == VS_OK) r->rc = device_ports(root, ports);
  if (r->rc == VS_OK)
    for (auto it = ports->begin(); it != ports->end(); ++it) {
      if (!is_wan_port(*it)) continue;
      const Json::Value *name = member(*it, "ifname");
      if (!name || !name->isString() || r->ports.count(name->asString())) continue;
      port_conditions c;
      int port_rc = parse_conditions(*it, c);
      r->ports.emplace(name->asString(), std::make_pair(port_rc, std::move(c)));
    }
  return r;
}

// The file's conditions as it is now, parsed once for each content of it. Every look reads the
// file anew and compares its text with the text parsed last: a change shows whatever way it was
// made, through a shared mapping too, which neither inotify nor the file's times report.
class conditions_cache {
 public:
  // 0 and the reading of the file's present content, or the code of the failed read.
  int current(std::shared_ptr<const conditions_reading> &out) {
    std::lock_guard<std::mutex> hold(lock_);
    int rc = read_device_info_text("", text_);
    if (rc != VS_OK) {
      last_.reset();  // a failed read is no content to keep
      return rc;
    }
    if (!last_ || text_ != last_->text) last_ = parse_reading(std::move(text_));
    out = last_;
    return VS_OK;
  }

 private:
  std::mutex lock_;
  std::string text_;  // the file as read by the latest look (its buffer is reused)
  std::shared_ptr<const conditions_reading> last_;
};

// A thread's condition walk: the one reading that its looks share, taken at the first of them.
struct condition_walk {
  unsigned depth = 0;
  bool read = false;
  int rc = VS_OK;
  std::shared_ptr<const conditions_reading> reading;
};
thread_local condition_walk walk;

int read_conditions(const std::string &ifname, port_conditions &out) {
  static conditions_cache *cache = new conditions_cache;  // used until the process ends
  if (walk.depth && walk.read) return walk.rc != VS_OK ? walk.rc : walk.reading->find(ifname, out);
  std::shared_ptr<const conditions_reading> reading;
  const int rc = cache->current(reading);
  if (walk.depth) {
    walk.read = true;
    walk.rc = rc;
    walk.reading = reading;
  }
  return rc != VS_OK ? rc : reading->find(ifname, out);
}

// Why the conditions of ifname's port were refused with rc, in words: the file's fault, or the
// port and the member at fault. Read afresh, so that only a refusal costs it.
std::string conditions_problem(const std::string &ifname, int rc) {
  Json::Value root;
  const Json::Value *ports = nullptr;
  std::string why;
  if (read_device_info("", root, &why) != VS_OK || device_ports(root, ports, &why) != VS_OK)
    return std::string(VELTO_DEVICE_INFO_PATH) + ": " + why;
  for (auto it = ports->begin(); it != ports->end(); ++it) {  // the first port in name order
    const Json::Value *name = member(*it, "ifname");
    if (!is_wan_port(*it) || !name || !name->isString() || name->asString() != ifname) continue;
    port_conditions c;
    if (parse_conditions(*it, c, &why) == VS_OK) break;
    return "port " + it.name() + ": " + why;
  }
  return "error " + std::to_string(rc);  // the file changed in the meantime
}

// A start that fails says so, with the interface and why.
int start_failed(const std::string &ifname, int rc, const std::string &why) {
  log_line(log_level::error, velto::escape_log_text(ifname) + ": not started: " + why);
  return rc;
}

void apply_conditions(iface_entry &e, const port_conditions &c) {
  {
    std::lock_guard<std::mutex> hold(e.lock);
    e.max_load = c.max_load;
    e.condition = c.condition;
    if (!c.max_load) e.overload = false;
  }
  apply_probe_settings(e, c.probe);
}

double rounded(double v) { return std::round(v * 1000.0) / 1000.0; }

std::int64_t seconds_since(mono_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(mono_clock::now() - t).count();
}

// The figures of a target's window.
void window_json(const window_stats &w, Json::Value &st) {
  st["probes_sent"] = w.judged;
  st["probes_lost"] = w.lost;
  st["loss_pct"] = rounded(w.loss_pct);
  st["loss_probes"] = w.judged;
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
  st["jitter_ms"] = w.answered > 1 ? Json::Value(rounded(w.jitter)) : Json::Value(Json::nullValue);
}

double seconds_of(mono_clock::duration d) {
  return rounded(std::chrono::duration<double>(d).count());
}

// The interface's states since start: how often it changed, how long it stood in each state, the
// last change.
void history_json(const iface_verdict &v, bool started, Json::Value &st) {
  const mono_clock::time_point now = mono_clock::now();
  st["state_changes"] = started ? v.changes() : 0u;
  Json::Value &in = st["time_in_state_s"] = Json::Value(Json::objectValue);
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
  if (!started)
    reason = "not started";
  else if (e.verdict.state() == gateway_state::unknown && !e.probing())
    reason = "probing impossible (" + e.probe_status + ")";
  st["gateway_reason"] = reason;
  st["since"] = started ? Json::Int64(seconds_since(e.verdict.since())) : Json::Int64(-1);
  st["probe"] = e.probe_status;
  st["probe_error"] = e.probe_error;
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

void wm_condition_walk_begin(void) { ++walk.depth; }

void wm_condition_walk_end(void) {
  if (walk.depth == 0 || --walk.depth > 0) return;
  walk.read = false;
  walk.reading.reset();  // the reading is not held between walks
}

WmObj::WmObj(Impl *impl) : impl_(impl) {}

WmObj::~WmObj() {
  if (impl_->started) {
    monitor_remove(impl_->entry);
    shaper_release(impl_->entry->name, impl_->entry.get());
  }
  delete impl_;
}

int Create_wm_obj(WmObj **obj, std::string ifname, std::string gateway, unsigned long bandwidth) {
  net_addr gateway_addr;
  std::string why;
  if (!obj)
    why = "no place for the object given";
  else if (!valid_ifname(ifname))
    why = "\"" + ifname +
          "\" is no interface name (1 to 15 bytes, not \".\" or \"..\", without '/', ':', "
          "white space or NUL)";
  else if (!parse_net_addr(gateway, gateway_addr))
    why = "gateway \"" + gateway + "\" of " + ifname +
          " is neither a dotted IPv4 address nor an IPv6 address without a zone";
  if (!why.empty()) {
    log_line(log_level::error, "interface object not made: " + velto::escape_log_text(why));
    return VS_EINVAL;
  }
  auto impl = std::make_unique<WmObj::Impl>();
  impl->entry = std::make_shared<iface_entry>(std::move(ifname), std::move(gateway), bandwidth);
  *obj = new WmObj(impl.release());
  return VS_OK;
}

int WmObj::start() {
  bool was = false;
  iface_entry &e = *impl_->entry;
  if (!impl_->started.compare_exchange_strong(was, true))
    return start_failed(e.name, VS_EBUSY, "already started");
  if (!iface_exists(e.name)) {
    const int err = errno;
    impl_->started = false;
    return start_failed(e.name, VS_ENOENT,
                        "no such interface in /sys/class/net (" + std::string(strerror(err)) +
                            "); start it again once the interface exists");
  }
  // The port's own conditions, when the device information lists it; else the defaults.
  port_conditions c;
  int rc = read_conditions(e.name, c);
  if (rc == VS_OK)
    apply_conditions(e, c);
  else if (rc != VS_ENOENT)
    log_line(log_level::error,
             velto::escape_log_text(e.name + ": conditions of the device information not used (" +
                                    conditions_problem(e.name, rc) + "), defaults in force"));
  {
    std::lock_guard<std::mutex> hold(e.lock);
    e.started_at = mono_clock::now();
    for (auto &t : e.targets) t.judge.reset(e.started_at);
    e.verdict.reset(e.started_at);
  }
  sample_entry(e);
  std::string why;
  if (monitor_add(impl_->entry, why) != VS_OK) {
    impl_->started = false;
    return start_failed(e.name, VS_ESYS, why);
  }
  if (shaper_claim(e.name, &e, e.bandwidth.load()) == VS_ESHAPE) {
    shaping_status s;
    shaper_status(&e, s);
    log_line(log_level::error, velto::escape_log_text(e.name) + ": shaping at " +
                                   std::to_string(s.rate_kbit) +
                                   " kbit/s not applied: " + s.reason);
  }
  return VS_OK;
}

std::string WmObj::get_dev() { return impl_->entry->name; }

std::string WmObj::get_slave() { return lower_device(impl_->entry->name); }

Json::Value WmObj::get_state() {
  iface_entry &e = *impl_->entry;
  Json::Value st;
  bool started = impl_->started;
  if (!started) st = sample_json(read_sample(e.name));  // a look now, nothing kept
  shaping_status shaping;
  if (!started || !shaper_status(&e, shaping)) {
    shaping.rate_kbit = e.bandwidth.load();
    shaping.reason = "not started";
  }
  st["slave"] = get_slave();
  st["gateway"] = e.gateway;
  st["bandwidth"] = Json::UInt64(e.bandwidth.load());
  st["debug"] = e.debug.load();
  st["shaping"] = shaping_json(shaping);
  std::lock_guard<std::mutex> hold(e.lock);
  if (started) {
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

int WmObj::reload_nf_condition() {
  port_conditions c;
  int rc = read_conditions(impl_->entry->name, c);
  if (rc != VS_OK) return rc;  // the conditions in force stay
  apply_conditions(*impl_->entry, c);
  return VS_OK;
}

int WmObj::reset_bandwidth(unsigned long bandwidth) {
  if (bandwidth == 0 || bandwidth > kMaxShapingKbit) return VS_EINVAL;
  iface_entry &e = *impl_->entry;
  e.bandwidth = bandwidth;
  if (!impl_->started) return VS_OK;  // start() applies it
  return shaper_claim(e.name, &e, bandwidth);
}

int WmObj::setup_dbg(int level) {
  impl_->entry->debug = level;
  return VS_OK;
}
