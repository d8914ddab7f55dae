#include "shaper.h"

#include <linux/pkt_sched.h>
#include <net/if.h>
#include <netlink/errno.h>
#include <netlink/netlink.h>
#include <netlink/route/link.h>
#include <netlink/route/qdisc.h>
#include <netlink/route/qdisc/tbf.h>
#include <netlink/route/tc.h>

#include <algorithm>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <veltosetup.h>

#include "state_observers.h"

namespace velto::setup {

namespace {

// Our root qdisc's handle: only a qdisc of this handle is ever removed.
const uint32_t kOurHandle = TC_HANDLE(0x7e10, 0);
constexpr int kQueueLatencyUs = 50000;

struct claim {
  const void *owner;
  shaping_status status;
};

// The claims of a device in the order they were made, those without a rate first: the last one
// is in force when it has a rate. Each owner's claim is found at once, so that many objects on
// one device cost each the same.
using claim_list = std::list<claim>;

struct shaper {
  std::mutex lock;
  std::map<std::string, claim_list> devices;
  std::unordered_map<const void *, std::pair<std::string, claim_list::iterator>> owners;
};

shaper &the_shaper() {
  static shaper *s = new shaper;  // never destroyed: objects may be released during exit
  return *s;
}

struct nl_deleter {
  void operator()(nl_sock *s) const { nl_socket_free(s); }
  void operator()(rtnl_link *l) const { rtnl_link_put(l); }
  void operator()(rtnl_qdisc *q) const { rtnl_qdisc_put(q); }
};
template <typename T>
using nl_ptr = std::unique_ptr<T, nl_deleter>;

nl_ptr<nl_sock> connect_route(std::string &reason) {
  nl_ptr<nl_sock> sk(nl_socket_alloc());
  if (!sk) {
    reason = "netlink: out of memory";
    return nullptr;
  }
  if (int err = nl_connect(sk.get(), NETLINK_ROUTE)) {
    reason = std::string("netlink: ") + nl_geterror(err);
    return nullptr;
  }
  return sk;
}

// Sets the TBF qdisc of kbit on dev, or says why not. VS_OK, VS_ENOENT or VS_ESHAPE.
int set_tbf(const std::string &dev, unsigned long kbit, shaping_status &st) {
  st.rate_kbit = kbit;
  st.applied = false;
  if (kbit == 0) {
    st.reason = "no bandwidth";
    return VS_OK;
  }
  nl_ptr<nl_sock> sk = connect_route(st.reason);
  if (!sk) return VS_ESHAPE;
  rtnl_link *raw_link = nullptr;
  int err = rtnl_link_get_kernel(sk.get(), 0, dev.c_str(), &raw_link);
  nl_ptr<rtnl_link> link(raw_link);
  if (err < 0 || !link) {
    st.reason = "no such interface";
    return VS_ENOENT;
  }
  if (rtnl_link_get_flags(link.get()) & IFF_LOOPBACK) {
    // Loopback carries the host's own traffic: shaping it would slow everything local.
    st.reason = "loopback device";
    return VS_OK;
  }
  if (kbit > kMaxShapingKbit) {
    st.reason = "rate over " + std::to_string(kMaxShapingKbit) + " kbit/s";
    return VS_ESHAPE;
  }
  nl_ptr<rtnl_qdisc> q(rtnl_qdisc_alloc());
  if (!q) {
    st.reason = "out of memory";
    return VS_ESHAPE;
  }
  const int rate = static_cast<int>(kbit * 125);  // bytes per second
  const int mtu = static_cast<int>(rtnl_link_get_mtu(link.get()));
  // A bucket of 20 ms at the rate, and never less than a full frame, which TBF would drop.
  const int bucket = std::max(rate / 50, mtu + 64);
  rtnl_tc_set_link(TC_CAST(q.get()), link.get());
  rtnl_tc_set_parent(TC_CAST(q.get()), TC_H_ROOT);
  rtnl_tc_set_handle(TC_CAST(q.get()), kOurHandle);
  if ((err = rtnl_tc_set_kind(TC_CAST(q.get()), "tbf")) < 0) {
    st.reason = std::string("tbf: ") + nl_geterror(err);
    return VS_ESHAPE;
  }
  rtnl_qdisc_tbf_set_rate(q.get(), rate, bucket, 0);
  rtnl_qdisc_tbf_set_limit_by_latency(q.get(), kQueueLatencyUs);
  if ((err = rtnl_qdisc_add(sk.get(), q.get(), NLM_F_CREATE | NLM_F_REPLACE)) < 0) {
    st.reason = std::string("tbf: ") + nl_geterror(err);
    return VS_ESHAPE;
  }
  st.applied = true;
  st.reason.clear();
  return VS_OK;
}

void remove_tbf(const std::string &dev) {
  std::string reason;
  nl_ptr<nl_sock> sk = connect_route(reason);
  unsigned index = if_nametoindex(dev.c_str());
  if (!sk || index == 0) return;
  nl_ptr<rtnl_qdisc> q(rtnl_qdisc_alloc());
  if (!q) return;
  rtnl_tc_set_ifindex(TC_CAST(q.get()), static_cast<int>(index));
  rtnl_tc_set_parent(TC_CAST(q.get()), TC_H_ROOT);
  rtnl_tc_set_handle(TC_CAST(q.get()), kOurHandle);  // the kernel refuses when the root is not ours
  rtnl_qdisc_delete(sk.get(), q.get());
}

claim *in_force(claim_list &claims) {
  return claims.empty() || !claims.back().status.rate_kbit ? nullptr : &claims.back();
}

// Sets the claim in force on dev. The others show as superseded (shaper_status).
int apply_locked(const std::string &dev, claim_list &claims) {
  claim *top = in_force(claims);
  return top ? set_tbf(dev, top->status.rate_kbit, top->status) : VS_OK;
}

// Takes the owner's claim off its device; when it was the one in force, the one before it is set
// again, or the qdisc goes when none is left.
void drop_locked(shaper &s, const void *owner) {
  auto own = s.owners.find(owner);
  if (own == s.owners.end()) return;
  const std::string dev = own->second.first;
  auto device = s.devices.find(dev);
  claim_list &claims = device->second;
  claim *top = in_force(claims);
  const bool was_top = top && top->owner == owner;
  const bool was_shaped = top && top->status.applied;
  claims.erase(own->second.second);
  s.owners.erase(own);
  if (was_top) {
    if (in_force(claims))
      apply_locked(dev, claims);
    else if (was_shaped)
      remove_tbf(dev);
  }
  if (claims.empty()) s.devices.erase(device);
}

}  // namespace

int shaper_claim(const std::string &dev, const void *owner, unsigned long kbit) {
  shaper &s = the_shaper();
  std::lock_guard<std::mutex> hold(s.lock);
  drop_locked(s, owner);
  claim_list &claims = s.devices[dev];
  claim mine{owner, {}};
  mine.status.rate_kbit = kbit;
  if (!kbit) {
    mine.status.reason = "no bandwidth";
    s.owners[owner] = {dev, claims.insert(claims.begin(), mine)};
    return VS_OK;
  }
  s.owners[owner] = {dev, claims.insert(claims.end(), mine)};
  return apply_locked(dev, claims);
}

void shaper_release(const std::string &dev, const void *owner) {
  (void)dev;  // the owner's claim knows its device
  shaper &s = the_shaper();
  std::lock_guard<std::mutex> hold(s.lock);
  drop_locked(s, owner);
}

namespace {

// The device came back (or is new): the claim in force is set on it again.
void reapply(const std::string &dev) {
  shaper &s = the_shaper();
  std::lock_guard<std::mutex> hold(s.lock);
  auto it = s.devices.find(dev);
  if (it != s.devices.end()) apply_locked(dev, it->second);
}

[[maybe_unused]] const bool registered = [] {
  state_observer o;
  o.device_renewed = reapply;
  add_state_observer(observer_stage::act, o);
  return true;
}();

}  // namespace

bool shaper_status(const void *owner, shaping_status &out) {
  shaper &s = the_shaper();
  std::lock_guard<std::mutex> hold(s.lock);
  auto own = s.owners.find(owner);
  if (own == s.owners.end()) return false;
  const claim &mine = *own->second.second;
  out = mine.status;
  if (mine.status.rate_kbit && in_force(s.devices[own->second.first]) != &mine) {
    out.applied = false;
    out.reason = "superseded by a later setting on " + own->second.first;
  }
  return true;
}

}  // namespace velto::setup
