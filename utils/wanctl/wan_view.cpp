/*
 * Reads the daemon's reply and the device information file into plain structures. read_wans finds
 * the interfaces in the reply and hands each to read_wan, which takes the members one by one
 * through a reader. The reader checks types and notes in the view's `missing` set what was absent
 * or unusable, which the table and the JSON form later report. Nested objects get a reader without
 * such a set, so gaps inside them just leave the field empty. ports_by_ifname is independent of
 * the reply; its caller joins the two by interface name.
 */
#include "wan_view.h"

#include <fstream>
#include <sstream>

namespace velto::wanctl {
namespace {

// Readers of one member: the value when it is there with a usable type, else nothing; a member
// the object lacks altogether goes to `missing` under its name.
class reader {
 public:
  // Keeps a reference and a pointer, so both must outlive the reader. With a null `missing`
  // nothing is recorded.
  reader(const Json::Value &obj, std::set<std::string> *missing) : obj_(obj), missing_(missing) {}

  // find tells an absent member (nullptr) from one that is null, which [] on a const value would
  // not. When the value is not an object, each name asked for counts as absent.
  const Json::Value *member(const char *name) const {
    const Json::Value *v = obj_.isObject() ? obj_.find(name, name + std::char_traits<char>::length(name)) : nullptr;
    if (!v && missing_) missing_->insert(name);
    return v;
  }
  std::optional<std::string> text(const char *name) const {
    const Json::Value *v = member(name);
    if (v && v->isString()) return v->asString();
    note_wrong(v, name);
    return std::nullopt;
  }
  std::optional<double> number(const char *name) const {
    const Json::Value *v = member(name);
    // Whole numbers are accepted too, but true and false are not taken for 1 and 0.
    if (v && v->isNumeric() && !v->isBool()) return v->asDouble();
    note_wrong(v, name);
    return std::nullopt;
  }
  std::optional<std::int64_t> integer(const char *name) const {
    const Json::Value *v = member(name);
    if (v && v->isInt64()) return v->asInt64();
    note_wrong(v, name);
    return std::nullopt;
  }
  std::optional<std::uint64_t> count(const char *name) const {
    const Json::Value *v = member(name);
    // A negative number does not fit and is noted as missing, unlike in integer().
    if (v && v->isUInt64() && !v->isBool()) return v->asUInt64();
    note_wrong(v, name);
    return std::nullopt;
  }
  std::optional<bool> flag(const char *name) const {
    const Json::Value *v = member(name);
    if (v && v->isBool()) return v->asBool();
    // "carrier" is 0 or 1.
    if (v && v->isUInt() && v->asUInt() <= 1) return v->asUInt() == 1;
    note_wrong(v, name);
    return std::nullopt;
  }

  // null is the daemon's "not known yet", not a missing member.
  void note_wrong(const Json::Value *v, const char *name) const {
    // A null pointer needs nothing here, as member() has already recorded the name.
    if (v && !v->isNull() && missing_) missing_->insert(name);
  }

 private:
  const Json::Value &obj_;
  std::set<std::string> *missing_;
};

// avg is required; the other three may be nullptr when the caller has no field for them, as in
// read_target.
void read_rtt(const reader &r, const char *name, std::optional<double> *avg, std::optional<double> *min,
              std::optional<double> *max, std::optional<double> *stddev) {
  const Json::Value *v = r.member(name);
  if (!v || !v->isObject()) return r.note_wrong(v, name);
  reader rtt(*v, nullptr);
  *avg = rtt.number("avg");
  if (min) *min = rtt.number("min");
  if (max) *max = rtt.number("max");
  if (stddev) *stddev = rtt.number("stddev");
}

target_view read_target(const Json::Value &t) {
  reader r(t, nullptr);
  target_view out;
  // A target without an address is kept with an empty one, so it still counts in the total.
  out.address = r.text("address").value_or("");
  out.state = r.text("state");
  out.since_s = r.integer("since");
  read_rtt(r, "rtt_ms", &out.rtt_avg_ms, nullptr, nullptr, nullptr);
  out.jitter_ms = r.number("jitter_ms");
  out.loss_pct = r.number("loss_pct");
  out.probes_sent = r.count("probes_sent");
  out.probes_lost = r.count("probes_lost");
  return out;
}

// The start of the present state comes from "since" and is refined at the end by the last change.
// With now 1000 and since 30 it is 970; a change into the same state at 969 is 31 seconds old,
// within since + 1, and replaces it, while one at 960 is too old and is ignored.
wan_view read_wan(const std::string &name, const Json::Value &st, std::int64_t now) {
  wan_view w;
  w.ifname = name;
  reader r(st, &w.missing);
  w.gateway = r.text("gateway");
  w.state = r.text("gateway_state");
  w.reason = r.text("gateway_reason");
  w.operstate = r.text("operstate");
  w.probe = r.text("probe");
  w.carrier = r.flag("carrier");
  w.since_s = r.integer("since");
  // since_s and since_epoch are set or empty together, which row_of relies on. A negative value
  // empties both without counting as missing.
  if (w.since_s && *w.since_s >= 0) w.since_epoch = now - *w.since_s;
  else w.since_s.reset();  // -1: not started
  read_rtt(r, "rtt_ms", &w.rtt_avg_ms, &w.rtt_min_ms, &w.rtt_max_ms, &w.rtt_stddev_ms);
  w.jitter_ms = r.number("jitter_ms");
  w.loss_pct = r.number("loss_pct");
  w.probes_sent = r.count("probes_sent");
  w.probes_lost = r.count("probes_lost");
  w.rx_bps = r.count("rx_bps");
  w.tx_bps = r.count("tx_bps");
  w.state_changes = r.count("state_changes");
  w.reliability = r.count("reliability");
  if (const Json::Value *s = r.member("shaping"); s && s->isObject()) {
    reader sh(*s, nullptr);
    w.shaping_rate_kbit = sh.count("rate_kbit");
    w.shaping_applied = sh.flag("applied");
    w.shaping_reason = sh.text("reason");
  } else if (s) {
    // Present but not an object. An absent member was already recorded by member().
    w.missing.insert("shaping");
  }
  if (const Json::Value *t = r.member("targets"); t && t->isArray()) {
    // Makes the list known even when the array is empty; entries that are not objects are left out
    // and do not count.
    w.targets.emplace();
    for (const Json::Value &one : *t)
      if (one.isObject()) w.targets->push_back(read_target(one));
  } else if (t) {
    w.missing.insert("targets");
  }
  if (const Json::Value *t = r.member("time_in_state_s"); t && t->isObject()) {
    w.time_in_state_s.emplace();
    for (const std::string &state : t->getMemberNames())
      if ((*t)[state].isNumeric() && !(*t)[state].isBool()) (*w.time_in_state_s)[state] = (*t)[state].asDouble();
  } else if (t) {
    w.missing.insert("time_in_state_s");
  }
  if (const Json::Value *c = r.member("last_change"); c && c->isObject()) {
    reader lc(*c, nullptr);
    // The values follow the order of the fields in change_view: from, to, reason, time_s.
    w.last_change = change_view{lc.text("from"), lc.text("to"), lc.text("reason"), lc.integer("time")};
  } else if (c && !c->isNull()) {
    w.missing.insert("last_change");
  }
  // "since" is whole seconds ago; the latest change's own time is exact where it is the present
  // state's beginning.
  if (w.since_epoch && w.last_change && w.last_change->time_s && w.last_change->to == w.state &&
      *w.last_change->time_s <= now && now - *w.last_change->time_s <= *w.since_s + 1)
    w.since_epoch = *w.last_change->time_s;
  return w;
}

}  // namespace

// "absent" outranks the carrier, and a known carrier outranks operstate. Without a carrier any
// operstate other than "up", such as "dormant", counts as down.
std::optional<std::string> wan_view::link() const {
  if (operstate && *operstate == "absent") return std::string("absent");
  if (carrier) return std::string(*carrier ? "up" : "down");
  if (operstate) return std::string(*operstate == "up" ? "up" : "down");
  return std::nullopt;
}

std::optional<unsigned> wan_view::targets_up() const {
  if (!targets) return std::nullopt;
  unsigned up = 0;
  // The condition adds 1 or 0. Online, degraded, offline and a target without a state give 2.
  for (const target_view &t : *targets) up += t.state && (*t.state == "online" || *t.state == "degraded");
  return up;
}

std::vector<wan_view> read_wans(const Json::Value &reply, std::int64_t now) {
  std::vector<wan_view> out;
  // Each level is checked before a name is looked up in it, because jsoncpp takes names only on an
  // object or null.
  if (!reply.isObject() || !reply["data"].isObject()) return out;
  const Json::Value &ifaces = reply["data"]["IFACE"];
  if (!ifaces.isObject()) return out;
  // getMemberNames gives the names in sorted order, so the rows keep their places from one view to
  // the next.
  for (const std::string &name : ifaces.getMemberNames()) out.push_back(read_wan(name, ifaces[name], now));
  return out;
}

std::map<std::string, std::string> ports_by_ifname(const std::string &path) {
  std::map<std::string, std::string> out;
  std::ifstream in(path);
  // An unreadable or malformed file is no error: the map stays empty and the ports are shown as
  // unknown.
  if (!in) return out;
  Json::Value root;
  Json::CharReaderBuilder b;
  std::string errors;
  if (!Json::parseFromStream(b, in, &root, &errors) || !root.isObject()) return out;
  const Json::Value &ports = root["ports"];
  // Keyed by port name, or the older list of {"name", ...}.
  std::map<std::string, const Json::Value *> by_name;
  if (ports.isObject()) {
    // by_name points into root, which lives until the function returns. Going through the map puts
    // both layouts of the file in name order.
    for (const std::string &name : ports.getMemberNames()) by_name[name] = &ports[name];
  } else if (ports.isArray()) {
    for (const Json::Value &p : ports)
      if (p.isObject() && p["name"].isString()) by_name.emplace(p["name"].asString(), &p);
  }
  for (const auto &[name, port] : by_name) {
    if (!port->isObject() || (*port)["role"] != "wan" || !(*port)["ifname"].isString()) continue;
    // With "wan1" and "wan2" both on eth0, eth0 maps to wan1, since emplace does not replace an
    // entry.
    out.emplace((*port)["ifname"].asString(), name);  // the first in port-name order stays
  }
  return out;
}

}  // namespace velto::wanctl
