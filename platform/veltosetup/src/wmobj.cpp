#include <veltosetup.h>

#include <cmath>
#include <memory>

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

int parse_conditions(const Json::Value &port, port_conditions &out) {
  port_conditions c;
  if (int rc = parse_probe_settings(member(port, "gateway_probe"), c.probe))
    return rc;
  if (const Json::Value *nf = member(port, "nf_condition")) {
    if (!nf->isObject()) return VS_EFORMAT;
    if (const Json::Value *m = member(*nf, "max_load")) {
      if (!m->isUInt() || m->asUInt() < 1 || m->asUInt() > 100) return VS_EFORMAT;
      c.max_load = m->asUInt();
    }
    c.condition = *nf;
  }
  out = c;
  return VS_OK;
}

// The conditions of the WAN port of ifname in the default device information file (the first
// such port in port-name order). VS_ENOENT also when no WAN port has that interface.
int read_conditions(const std::string &ifname, port_conditions &out) {
  Json::Value root;
  const Json::Value *ports = nullptr;
  int rc = read_device_info("", root);
  if (rc == VS_OK) rc = device_ports(root, ports);
  if (rc != VS_OK) return rc;
  for (auto it = ports->begin(); it != ports->end(); ++it) {
    if (!is_wan_port(*it)) continue;
    const Json::Value *name = it->find("ifname", "ifname" + 6);
    if (name && name->isString() && name->asString() == ifname) return parse_conditions(*it, out);
  }
  return VS_ENOENT;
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

// The gateway probe's members of the state. Call with the entry's lock held.
void probe_json(const iface_entry &e, bool started, Json::Value &st) {
  window_stats w = e.window.stats();
  st["gateway_state"] = gateway_state_name(e.judge.state());
  std::string reason = e.judge.reason();
  if (!started)
    reason = "not started";
  else if (e.judge.state() == gateway_state::unknown && e.sock.fd < 0)
    reason = "probing impossible (" + e.probe_status + ")";
  st["gateway_reason"] = reason;
  st["since"] = started ? Json::Int64(seconds_since(e.judge.since())) : Json::Int64(-1);
  st["probe"] = e.probe_status;
  st["probe_error"] = e.probe_error;
  st["probes_sent"] = w.judged;
  st["probes_lost"] = w.lost;
  st["loss_pct"] = rounded(w.loss_pct);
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
  st["gateway_probe"] = probe_settings_json(e.settings);
}

Json::Value shaping_json(const shaping_status &s) {
  Json::Value v(Json::objectValue);
  v["rate_kbit"] = Json::UInt64(s.rate_kbit);
  v["applied"] = s.applied;
  v["reason"] = s.reason;
  return v;
}

}  // namespace

WmObj::WmObj(Impl *impl) : impl_(impl) {}

WmObj::~WmObj() {
  if (impl_->started) {
    monitor_remove(impl_->entry);
    shaper_release(impl_->entry->name, impl_->entry.get());
  }
  delete impl_;
}

int Create_wm_obj(WmObj **obj, std::string ifname, std::string gateway, unsigned long bandwidth) {
  if (!obj || !valid_ifname(ifname) || !valid_ipv4(gateway)) return VS_EINVAL;
  auto impl = std::make_unique<WmObj::Impl>();
  impl->entry = std::make_shared<iface_entry>(std::move(ifname), std::move(gateway), bandwidth);
  *obj = new WmObj(impl.release());
  return VS_OK;
}

int WmObj::start() {
  bool was = false;
  if (!impl_->started.compare_exchange_strong(was, true)) return VS_EBUSY;
  iface_entry &e = *impl_->entry;
  if (!iface_exists(e.name)) {
    impl_->started = false;
    return VS_ENOENT;
  }
  // The port's own conditions, when the device information lists it; else the defaults.
  port_conditions c;
  int rc = read_conditions(e.name, c);
  if (rc == VS_OK)
    apply_conditions(e, c);
  else if (rc != VS_ENOENT)
    log_line(log_level::error, e.name + ": conditions of the device information not used (error " +
                                   std::to_string(rc) + "), defaults in force");
  {
    std::lock_guard<std::mutex> hold(e.lock);
    e.started_at = mono_clock::now();
    e.judge.reset(e.started_at);
  }
  sample_entry(e);
  if (monitor_add(impl_->entry) != VS_OK) {
    impl_->started = false;
    return VS_ESYS;
  }
  if (shaper_claim(e.name, &e, e.bandwidth.load()) == VS_ESHAPE) {
    shaping_status s;
    shaper_status(&e, s);
    log_line(log_level::error, e.name + ": shaping at " + std::to_string(s.rate_kbit) +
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
  if (bandwidth == 0 || bandwidth > max_shaping_kbit) return VS_EINVAL;
  iface_entry &e = *impl_->entry;
  e.bandwidth = bandwidth;
  if (!impl_->started) return VS_OK;  // start() applies it
  return shaper_claim(e.name, &e, bandwidth);
}

int WmObj::setup_dbg(int level) {
  impl_->entry->debug = level;
  return VS_OK;
}
