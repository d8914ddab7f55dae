#include <veltosetup.h>

#include <memory>

#include "device_info.h"
#include "monitor.h"
#include "netdev.h"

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

// The "nf_condition" member of a WAN port: 0 and max_load set (0 when the member is absent).
int parse_condition(const Json::Value &port, unsigned &max_load, Json::Value &condition) {
  max_load = 0;
  condition = Json::Value(Json::objectValue);
  const Json::Value *c = port.find("nf_condition", "nf_condition" + 12);
  if (!c) return VS_OK;
  if (!c->isObject()) return VS_EFORMAT;
  if (const Json::Value *m = c->find("max_load", "max_load" + 8)) {
    if (!m->isUInt() || m->asUInt() < 1 || m->asUInt() > 100) return VS_EFORMAT;
    max_load = m->asUInt();
  }
  condition = *c;
  return VS_OK;
}

}  // namespace

WmObj::WmObj(Impl *impl) : impl_(impl) {}

WmObj::~WmObj() {
  if (impl_->started) monitor_remove(impl_->entry);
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
  {
    std::lock_guard<std::mutex> hold(e.lock);
    e.started_at = std::chrono::steady_clock::now();
  }
  sample_entry(e);
  monitor_add(impl_->entry);
  return VS_OK;
}

std::string WmObj::get_dev() { return impl_->entry->name; }

std::string WmObj::get_slave() { return lower_device(impl_->entry->name); }

Json::Value WmObj::get_state() {
  iface_entry &e = *impl_->entry;
  Json::Value st;
  bool started = impl_->started;
  if (!started) st = sample_json(read_sample(e.name));  // a look now, nothing kept
  st["slave"] = get_slave();
  st["gateway"] = e.gateway;
  st["bandwidth"] = Json::UInt64(e.bandwidth.load());
  st["debug"] = e.debug.load();
  std::lock_guard<std::mutex> hold(e.lock);
  if (started) {
    Json::Value s = sample_json(e.last);
    for (const auto &name : s.getMemberNames()) st[name] = s[name];
  }
  st["rx_bps"] = Json::UInt64(started ? e.rx_bps : 0);
  st["tx_bps"] = Json::UInt64(started ? e.tx_bps : 0);
  st["samples"] = Json::UInt64(started ? e.samples : 0);
  st["started"] =
      started ? Json::Int64(std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::steady_clock::now() - e.started_at)
                                .count())
              : Json::Int64(-1);
  st["nf_condition"] = e.condition;
  st["overload"] = e.overload;
  Json::Value state(Json::objectValue);
  state[e.name] = st;
  return state;
}

int WmObj::reload_nf_condition() {
  Json::Value root;
  const Json::Value *ports = nullptr;
  int rc = read_device_info("", root);
  if (rc == VS_OK) rc = device_ports(root, ports);
  if (rc != VS_OK) return rc;
  iface_entry &e = *impl_->entry;
  for (auto it = ports->begin(); it != ports->end(); ++it) {
    if (!is_wan_port(*it)) continue;
    const Json::Value *name = it->find("ifname", "ifname" + 6);
    if (!name || !name->isString() || name->asString() != e.name) continue;
    unsigned max_load = 0;
    Json::Value condition;
    rc = parse_condition(*it, max_load, condition);
    if (rc != VS_OK) return rc;
    std::lock_guard<std::mutex> hold(e.lock);
    e.max_load = max_load;
    e.condition = condition;
    if (!max_load) e.overload = false;
    return VS_OK;
  }
  return VS_ENOENT;
}

int WmObj::reset_bandwidth(unsigned long bandwidth) {
  if (bandwidth == 0) return VS_EINVAL;
  impl_->entry->bandwidth = bandwidth;
  return VS_OK;
}

int WmObj::setup_dbg(int level) {
  impl_->entry->debug = level;
  return VS_OK;
}
