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
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <veltosetup.h>

namespace veltosetup_detail {

namespace {

// Our root qdisc's handle: only a qdisc of this handle is ever removed.
const uint32_t our_handle = TC_HANDLE(0x7e10, 0);
constexpr int queue_latency_us = 50000;

struct claim {
  const void *owner;
  shaping_status status;
};

struct shaper {
  std::mutex lock;
  std::map<std::string, std::vector<claim>> devices;  // claims in the order they were made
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
  if (kbit > max_shaping_kbit) {
    st.reason = "rate over " + std::to_string(max_shaping_kbit) + " kbit/s";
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
  rtnl_tc_set_handle(TC_CAST(q.get()), our_handle);
  if ((err = rtnl_tc_set_kind(TC_CAST(q.get()), "tbf")) < 0) {
    st.reason = std::string("tbf: ") + nl_geterror(err);
    return VS_ESHAPE;
  }
  rtnl_qdisc_tbf_set_rate(q.get(), rate, bucket, 0);
  rtnl_qdisc_tbf_set_limit_by_latency(q.get(), queue_latency_us);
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
  rtnl_tc_set_handle(TC_CAST(q.get()), our_handle);  // the kernel refuses when the root is not ours
  rtnl_qdisc_delete(sk.get(), q.get());
}

claim *in_force(std::vector<claim> &claims) {
  for (auto it = claims.rbegin(); it != claims.rend(); ++it)
    if (it->status.rate_kbit) return &*it;
  return nullptr;
}

// Sets the claim in force on dev; the others on it say why they are not.
int apply_locked(const std::string &dev, std::vector<claim> &claims) {
  claim *top = in_force(claims);
  int rc = VS_OK;
  if (top) rc = set_tbf(dev, top->status.rate_kbit, top->status);
  for (auto &c : claims) {
    if (&c == top || !c.status.rate_kbit) continue;
    c.status.applied = false;
    c.status.reason = "superseded by a later setting on " + dev;
  }
  return rc;
}

// Takes the owner's claim off dev; when it was the one in force, the one before it is set again,
// or the qdisc goes when none is left.
void drop_locked(const std::string &dev, std::vector<claim> &claims, const void *owner) {
  claim *top = in_force(claims);
  bool was_top = top && top->owner == owner;
  bool was_shaped = top && top->status.applied;
  claims.erase(std::remove_if(claims.begin(), claims.end(),
                              [owner](const claim &c) { return c.owner == owner; }),
               claims.end());
  if (!was_top) return;
  if (in_force(claims))
    apply_locked(dev, claims);
  else if (was_shaped)
    remove_tbf(dev);
}

}  // namespace

int shaper_claim(const std::string &dev, const void *owner, unsigned long kbit) {
  shaper &s = the_shaper();
  std::lock_guard<std::mutex> hold(s.lock);
  std::vector<claim> &claims = s.devices[dev];
  drop_locked(dev, claims, owner);
  claim mine{owner, {}};
  mine.status.rate_kbit = kbit;
  if (!kbit) {
    mine.status.reason = "no bandwidth";
    claims.insert(claims.begin(), mine);
    return VS_OK;
  }
  claims.push_back(mine);
  return apply_locked(dev, claims);
}

void shaper_release(const std::string &dev, const void *owner) {
  shaper &s = the_shaper();
  std::lock_guard<std::mutex> hold(s.lock);
  auto it = s.devices.find(dev);
  if (it == s.devices.end()) return;
  drop_locked(dev, it->second, owner);
  if (it->second.empty()) s.devices.erase(it);
}

void shaper_reapply(const std::string &dev) {
  shaper &s = the_shaper();
  std::lock_guard<std::mutex> hold(s.lock);
  auto it = s.devices.find(dev);
  if (it != s.devices.end()) apply_locked(dev, it->second);
}

bool shaper_status(const void *owner, shaping_status &out) {
  shaper &s = the_shaper();
  std::lock_guard<std::mutex> hold(s.lock);
  for (auto &d : s.devices)
    for (const auto &c : d.second)
      if (c.owner == owner) {
        out = c.status;
        return true;
      }
  return false;
}

}  // namespace veltosetup_detail
