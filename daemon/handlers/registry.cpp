// Add, delete and show single monitored interfaces of the pool.
#include <memory>
#include <mutex>
#include <string>

#include "commands.h"
#include "envelope.h"
#include "errors.h"
#include "members.h"
#include "pool.h"
#include "wmd_log.h"

namespace velto::wmd {

namespace {

// Delete and show accept either name of an interface, while the duplicate check of add compares
// the device name alone. Where several objects bear the name, the first in pool order is taken.
bool bears_name(WmObj *obj, const std::string &name) {
  return obj->get_dev() == name || obj->get_slave() == name;
}

void Add_monitor_iface(request &rq) {
  const std::string name = rq.root.get("ifname", "").asString();
  const std::string gateway = rq.root.get("gateway", "").asString();
  // The text "1000" gives 1000, and an absent member gives 0, which is refused below. Text without
  // a number raises instead, so serve_command answers "UNSPEC error." and the pool is never
  // touched.
  const uint64_t bandwidth = bandwidth_member(rq.root.get("bandwidth", Json::UInt64(0)));
  if (name.empty() || gateway.empty() || bandwidth == 0) {
    log_warning("ifname: [", from_peer(name), "], gateway: [", from_peer(gateway), "], bandwidth: [", bandwidth,
                "]");
    rq.answer("missing attribute ifname, gateway or bandwidth.", WMD_ERR_MISSING_INPUT);
    return;
  }

  // One hold from the duplicate check through the append, so that two Adds of one name cannot
  // both pass the check.
  const std::unique_lock<std::mutex> hold = hold_pool();
  for (WmObj *obj : wm_obj_pool) {
    if (obj->get_dev() == name) {
      log_warning("Duplicated ifname: ", from_peer(name));
      rq.answer("Duplicate IFNAME.", WMD_ERR_DUPLICATE);
      return;
    }
  }
  log_debug("Ifname: ", from_peer(name), ", Gateway: ", from_peer(gateway), ", Bandwidth: ", bandwidth);
  // Set ahead of the work: each failure below overwrites both the result and the error.
  rq.answer("Success.", WMD_OK);

  WmObj *made = nullptr;
  int rc = Create_wm_obj(&made, name, gateway, bandwidth);
  if (rc != 0) {
    rq.answer("Failed", rc);
    return;
  }
  // Owns the object until the pool does, so a failed start deletes it on return. Being declared
  // after the hold, it is destroyed first, with the pool still held.
  std::unique_ptr<WmObj> obj(made);
  rc = obj->start();
  if (rc != 0) {
    rq.answer("Failed", rc);
    return;
  }
  wm_obj_pool.push_back(obj.get());
  // Released only after the append: if push_back raises, the object is still deleted here.
  obj.release();
}

void Del_monitor_iface(request &rq) {
  const std::string name = rq.root.get("ifname", "").asString();
  if (name.empty()) {
    rq.answer("missing attribute ifname", WMD_ERR_NOT_FOUND);
    return;
  }
  const std::unique_lock<std::mutex> hold = hold_pool();
  for (auto it = wm_obj_pool.begin(); it != wm_obj_pool.end(); ++it) {
    if (bears_name(*it, name)) {
      log_debug("Del iface: ", from_peer(name));
      // The pool stores plain pointers, so erase drops the slot but frees nothing. Both steps
      // happen under one hold, and the return follows at once because erase invalidates the
      // iterator.
      delete *it;
      wm_obj_pool.erase(it);
      rq.answer("Success.", WMD_OK);
      return;
    }
  }
  rq.answer("Can't find iface.", WMD_ERR_NOT_FOUND);
}

void Show_monitor_iface(request &rq) {
  const std::string filter = rq.root.get("ifname", "").asString();
  const std::unique_lock<std::mutex> hold = hold_pool();
  if (filter.empty()) {
    for (WmObj *obj : wm_obj_pool) {
      const std::string dev = obj->get_dev();
      const Json::Value state = obj->get_state();
      // Takes the device's own entry out of its state, null if there is none, so that IFACE
      // gathers one member for each device name. The filtered case below hands over the whole
      // state instead.
      rq.data()["IFACE"][dev] = state.get(dev, Json::Value());
      rq.set_error(WMD_OK);
    }
    return;
  }
  for (WmObj *obj : wm_obj_pool) {
    if (bears_name(obj, filter)) {
      rq.data()["IFACE"] = obj->get_state();
      rq.set_error(WMD_OK);
      return;
    }
  }
}

}  // namespace

// The commands' rows (commands.h). Each help text is a raw string, a source line for each of its
// lines; the argument lines begin with a tab.
// clang-format off
const cmd_entry Add_monitor_iface_row = {
    "Add_monitor_iface",
    R"(
    Add_monitor_iface

    Description:
      Add Wan Interfae to be monitored.

    Arguments
	ifname (string) : IFNAME
	gateway (string) : GATEWAY IP
	bandwidth (string) : Bandwidth

    Return:
      error: 0 (success)
      negative value (failed)
)",
    framed<Add_monitor_iface_row, Add_monitor_iface>,
    body_less::refused,
    handler_result::zero,
};

// With zero, a reply carrying -3005 still makes the handler return 0, so service_handler logs no
// failure for it.
const cmd_entry Del_monitor_iface_row = {
    "Del_monitor_iface",
    R"(
    Del_monitor_iface

    Description:
      Delete monitored Wan Interfae.

    Arguments
	ifname (string) : IFNAME

    Return:
      error: 0 (success)
      negative value (failed)
)",
    framed<Del_monitor_iface_row, Del_monitor_iface>,
    body_less::refused,
    handler_result::zero,
};

// Without a body the root stays null, the filter reads as empty and the whole pool is listed.
const cmd_entry Show_monitor_iface_row = {
    "Show_monitor_iface",
    R"(
    Show_monitor_iface

    Description:
      Show monitored Wan Interfae.

    Arguments(optional)
	ifname (string) : IFNAME

    Return:
      error: 0 (success)
      negative value (failed)
)",
    framed<Show_monitor_iface_row, Show_monitor_iface>,
    body_less::goes_on,
    handler_result::zero,
};
// clang-format on

}  // namespace velto::wmd
