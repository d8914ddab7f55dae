/*
 * Carries an interface object from creation through start to destruction. Creation only checks the
 * arguments and makes the entry; start() then resets the verdicts, takes a sample, hands the entry
 * to the monitor and claims shaping. The entry is shared with the monitor, and its address
 * identifies the object to the shaper. The started flag decides whether a new bandwidth is applied
 * at once and what the destructor has to undo.
 */
#include <veltosetup.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <velto/log_text.h>

#include "logstream.h"
#include "netdev.h"
#include "shaper.h"
#include "wmobj_internal.h"

using namespace velto::setup;

namespace {

// A start that fails says so, with the interface and why.
int start_failed(const std::string &ifname, int rc, const std::string &why) {
  log_line(log_level::error, velto::escape_log_text(ifname) + ": not started: " + why);
  return rc;
}

}  // namespace

WmObj::WmObj(Impl *impl) : impl_(impl) {}

// A failed start() clears the flag, so there is nothing to undo then. The claim is released while
// impl_ still holds the entry: its address is the claim's key and could be reused once the entry
// is freed.
WmObj::~WmObj() {
  if (impl_->started) {
    monitor_remove(impl_->entry);
    shaper_release(impl_->entry->name, impl_->entry.get());
  }
  delete impl_;
}

// The first check that fails gives the reason, and *obj is then left as it was. The bandwidth is
// not checked: 0 is accepted and means no shaping.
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
  // The exchange lets just one of several concurrent callers through; the others get VS_EBUSY.
  if (!impl_->started.compare_exchange_strong(was, true))
    return start_failed(e.name, VS_EBUSY, "already started");
  if (!iface_exists(e.name)) {
    // Saved at once, since later calls may overwrite errno before strerror needs it.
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
    // All judges and the verdict begin at the same instant, before the monitor gets the entry.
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
  // Shaping that fails does not fail the start. The claim stays even when refused, so
  // shaper_status can still give the reason.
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

int WmObj::reload_nf_condition() {
  port_conditions c;
  int rc = read_conditions(impl_->entry->name, c);
  if (rc != VS_OK) return rc;  // the conditions in force stay
  apply_conditions(*impl_->entry, c);
  return VS_OK;
}

int WmObj::reset_bandwidth(unsigned long bandwidth) {
  // The upper limit keeps bytes per second within a signed 32-bit int: 17179869 * 125 is
  // 2147483625, and one kbit more would exceed 2147483647.
  if (bandwidth == 0 || bandwidth > kMaxShapingKbit) return VS_EINVAL;
  iface_entry &e = *impl_->entry;
  // Stored before the flag is read, so that a start() coming after the check finds the new value.
  e.bandwidth = bandwidth;
  if (!impl_->started) return VS_OK;  // start() applies it
  // Replaces the object's earlier claim and becomes the latest on the device, ahead of those of
  // other objects.
  return shaper_claim(e.name, &e, bandwidth);
}

int WmObj::setup_dbg(int level) {
  impl_->entry->debug = level;
  return VS_OK;
}
