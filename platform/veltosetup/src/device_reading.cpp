/*
 * Turns the default device information file into a typed reading and keeps the latest one in a
 * single cache for the process. The cache reads the text, and parse_reading runs only when that
 * text differs from the last one parsed. Parts of the file carry result codes of their own, so a
 * bad "nexthop" does not spoil the WAN ports. Callers get a shared pointer to a constant reading,
 * which stays valid for them after the cache has moved on to newer content. One mutex covers the
 * cache's state and the file reads.
 */
#include "device_reading.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <mutex>

#include <velto/paths.h>
#include <veltosetup.h>

#include "device_info.h"
#include "json_member.h"
#include "netdev.h"

namespace velto::setup {

namespace {

// A member that is an unsigned integer from lo to hi, as text; fallback otherwise.
std::string unsigned_text(const Json::Value &port, const char *name, Json::UInt lo, Json::UInt hi,
                          const std::string &fallback) {
  // The type is tested before asUInt, which raises on a value it cannot convert. For "weight", 10
  // gives "10", while 300, -1 or the string "10" gives the fallback "1".
  const Json::Value *v = member(port, name);
  if (!v || !v->isUInt() || v->asUInt() < lo || v->asUInt() > hi) return fallback;
  return std::to_string(v->asUInt());
}

wan_port_ref port_ref(const std::string &name, const Json::Value &port) {
  wan_port_ref r(name);
  r.weight = unsigned_text(port, "weight", 1, 256, "1");
  r.table = unsigned_text(port, "route_table", 1, 2147483647u, "");
  // unsigned_text knows one unbroken range, so these three are taken out afterwards: 252 stays,
  // 254 becomes empty.
  if (r.table == "253" || r.table == "254" || r.table == "255") r.table.clear();
  return r;
}

void parse_wan_ports(const Json::Value &ports, device_reading &r) {
  std::size_t count = 0;
  for (const Json::Value &port : ports) count += is_wan_port(port);
  // Only raises a flag: the ports are still stored and conditions() still answers for them, while
  // wan_port_ref_of returns an empty reference.
  r.too_many_wan_ports = count > kMaxWanPorts;
  for (auto it = ports.begin(); it != ports.end(); ++it) {  // in port-name order
    if (!is_wan_port(*it)) continue;
    const Json::Value *name = member(*it, "ifname");
    // If ports "a" and "b" both name eth0, "a" is kept and "b" skipped. A port without a string
    // "ifname" cannot be looked up and is left out.
    if (!name || !name->isString() || r.wan_ports.count(name->asString())) continue;
    device_reading::wan_port p;
    p.ref = port_ref(it.name(), *it);
    // A port whose conditions do not parse is stored with that code, so a lookup can tell it from
    // an interface that has no WAN port.
    p.rc = parse_conditions(*it, p.conditions);
    r.wan_ports.emplace(name->asString(), std::move(p));
  }
}

// Absent members keep their defaults. On VS_EFORMAT n may be half set, for example a good target
// with max_hops 31, so rc has to be checked before the rest is used.
int parse_nexthop(const Json::Value &root, device_reading::nexthop_setting &n) {
  const Json::Value *v = member(root, "nexthop");
  if (!v) return VS_OK;
  if (!v->isObject()) return VS_EFORMAT;
  if (const Json::Value *t = member(*v, "target")) {
    if (!t->isString() || !valid_ipv4(t->asString())) return VS_EFORMAT;
    inet_pton(AF_INET, t->asCString(), &n.target);
    n.is_gateway = false;
  }
  if (const Json::Value *h = member(*v, "max_hops")) {
    if (!h->isUInt() || h->asUInt() < 1 || h->asUInt() > kMaxNexthopHops) return VS_EFORMAT;
    n.max_hops = static_cast<int>(h->asUInt());
  }
  return VS_OK;
}

// Unlike the next-hop setting, a link must have a target; only "probes" may be left out.
int parse_rglink(const Json::Value &link, device_reading::rglink &l) {
  if (!link.isObject()) return VS_EFORMAT;
  const Json::Value *t = member(link, "target");
  if (!t || !t->isString() || !valid_ipv4(t->asString())) return VS_EFORMAT;
  inet_pton(AF_INET, t->asCString(), &l.target);
  if (const Json::Value *p = member(link, "probes")) {
    if (!p->isUInt() || p->asUInt() < 1 || p->asUInt() > kMaxRglinkProbes) return VS_EFORMAT;
    l.probes = p->asUInt();
  }
  return VS_OK;
}

// Text that does not parse still gives a reading, with the code in rc. The cache can then keep it
// and need not parse the same bad text again.
reading_ptr parse_reading(std::string &&text) {
  auto r = std::make_shared<device_reading>();
  r->text = std::move(text);
  Json::Value root;
  const Json::Value *ports = nullptr;
  r->rc = parse_device_info(r->text, root);
  if (r->rc != VS_OK) return r;
  // The rest of the file is of use without ports.
  if (device_ports(root, ports) == VS_OK)
    parse_wan_ports(*ports, *r);
  else
    r->wan_ports_rc = VS_EFORMAT;
  r->nexthop.rc = parse_nexthop(root, r->nexthop);
  const Json::Value *links = member(root, "rglinks");
  r->rglinks_rc = !links ? VS_ENOENT : links->isObject() ? VS_OK : VS_EFORMAT;
  if (r->rglinks_rc == VS_OK)
    for (auto it = links->begin(); it != links->end(); ++it) {
      device_reading::rglink l;
      l.rc = parse_rglink(*it, l);
      r->rglinks.emplace(it.name(), l);
    }
  return r;
}

// What tells one version of a file from another without reading it.
struct file_version {
  // The size of -1 matches no real file, so a default version equals none that stat reports.
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  timespec mtime{}, ctime{};
  bool operator==(const file_version &o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
           ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

// A file's times may be coarser than its writes: a write in the same tick as the read leaves
// them as they were. Until a version is older than this, its bytes decide.
constexpr std::time_t kTimeGrain = 2;

class reading_cache {
 public:
  int current(reading_ptr &out) {
    std::lock_guard<std::mutex> hold(lock_);
    return read_locked(out);
  }

  reading_ptr by_version() {
    std::lock_guard<std::mutex> hold(lock_);
    struct stat st;
    if (stat(VELTO_DEVICE_INFO_PATH, &st) != 0) {
      of_version_.reset();
      return nullptr;
    }
    file_version v;
    v.dev = st.st_dev;
    v.ino = st.st_ino;
    v.size = st.st_size;
    v.mtime = st.st_mtim;
    v.ctime = st.st_ctim;
    // With a latest time of 100, the version is settled from 103 on; at 102 the file is read
    // again. A time in the future counts as unsettled too.
    const bool settled = std::time(nullptr) - std::max(v.mtime.tv_sec, v.ctime.tv_sec) > kTimeGrain;
    if (of_version_ && v == version_ && settled) return of_version_;
    reading_ptr r;
    if (read_locked(r) != VS_OK) {
      of_version_.reset();
      return nullptr;
    }
    // v was taken before the read. If the file changes in between, the newer text is stored under
    // the older version, and the next stat differs and leads to a new read.
    version_ = v;
    of_version_ = r;
    return r;
  }

 private:
  int read_locked(reading_ptr &out) {
    int rc = read_device_info_text("", text_);
    if (rc != VS_OK) {
      last_.reset();  // a failed read is no content to keep
      return rc;
    }
    // Equal text keeps the same reading object. After the move text_ has no content to rely on;
    // the next read clears it first.
    if (!last_ || text_ != last_->text) last_ = parse_reading(std::move(text_));
    out = last_;
    return VS_OK;
  }

  std::mutex lock_;
  std::string text_;  // the file as read by the latest look (its buffer is reused)
  reading_ptr last_;  // of the latest content read
  file_version version_;
  reading_ptr of_version_;  // of version_; null: none known
};

reading_cache &the_cache() {
  static reading_cache *c = new reading_cache;  // never destroyed: a hook may still ask at exit
  return *c;
}

}  // namespace

// The codes are checked from the whole file down to the single port, and out is written only on
// VS_OK.
int device_reading::conditions(const std::string &ifname, port_conditions &out) const {
  if (rc != VS_OK) return rc;
  if (wan_ports_rc != VS_OK) return wan_ports_rc;
  auto it = wan_ports.find(ifname);
  if (it == wan_ports.end()) return VS_ENOENT;
  if (it->second.rc == VS_OK) out = it->second.conditions;
  return it->second.rc;
}

int device_reading::rglink_of(int port, rglink &out) const {
  if (rc != VS_OK) return rc;
  if (rglinks_rc != VS_OK) return rglinks_rc;
  // Keys are compared as text: port 7 finds "7" but not "07".
  auto it = rglinks.find(std::to_string(port));
  if (it == rglinks.end()) return VS_ENOENT;
  if (it->second.rc == VS_OK) out = it->second;
  return it->second.rc;
}

int current_reading(reading_ptr &out) { return the_cache().current(out); }

wan_port_ref wan_port_ref_of(const std::string &ifname) {
  // The local pointer keeps the reading alive while the reference is copied out, even if another
  // thread replaces it in the cache.
  const reading_ptr r = the_cache().by_version();
  if (!r || r->rc != VS_OK || r->wan_ports_rc != VS_OK || r->too_many_wan_ports) return {};
  auto it = r->wan_ports.find(ifname);
  return it == r->wan_ports.end() ? wan_port_ref() : it->second.ref;
}

}  // namespace velto::setup
