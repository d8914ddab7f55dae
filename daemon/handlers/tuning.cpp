// Filter conditions, bandwidth and debug level of the monitored interfaces.
#include <mutex>
#include <string>

#include "commands.h"
#include "envelope.h"
#include "errors.h"
#include "extensions.h"
#include "members.h"
#include "pool.h"
#include "wmd_log.h"

namespace velto::wmd {

namespace {

// Text goes through leading_int, so "12abc" gives 12; a value that is neither text nor a 32-bit
// integer gives 0.
int debug_level(const Json::Value &value) {
  if (value.isString()) return leading_int(value.asCString());
  if (value.isInt()) return value.asInt();
  return 0;
}

void Reload_condition(request &rq) {
  int failures = 0;
  {
    const std::unique_lock<std::mutex> hold = hold_pool();
    const condition_walk walk;  // the file read once for the whole pool
    for (WmObj *obj : wm_obj_pool) {
      if (obj->reload_nf_condition() != 0) {
        log_error(from_peer(obj->get_slave()), " reload_nf_condition() failed.");
        ++failures;
      }
    }
  }
  if (failures == 0)
    rq.answer("Success.", WMD_OK);
  else
    rq.answer("Reload condition failed.", WMD_ERR_UNSPEC);
}

void Reset_iface_bandwidth(request &rq) {
  const std::string name = rq.root.get("ifname", "").asString();
  const uint64_t bandwidth = bandwidth_member(rq.root.get("bandwidth", Json::UInt64(0)));
  if (name.empty() || bandwidth == 0) {
    rq.answer("missing attribute ifname or bandwidth.", WMD_ERR_MISSING_INPUT);
    return;
  }
  const std::unique_lock<std::mutex> hold = hold_pool();
  for (WmObj *obj : wm_obj_pool) {
    // Only the slave name counts here, unlike delete and show.
    if (obj->get_slave() == name) {
      log_debug("Reset Ifname: ", from_peer(name), "'s Bandwidth: ", ", Bandwidth: ", bandwidth);
      rq.answer_library(obj->reset_bandwidth(bandwidth));
      return;
    }
  }
  rq.answer("Can't find iface.", WMD_ERR_NOT_FOUND);
}

void Setup_debug(request &rq) {
  const int level = debug_level(rq.root.get("debug", 0));
  {
    const std::unique_lock<std::mutex> hold = hold_pool();
    for (WmObj *obj : wm_obj_pool) obj->setup_dbg(level);
  }
  rq.answer("Success", WMD_OK);
}

}  // namespace

// The commands' rows (commands.h). Each help text is a raw string, a source line for each of its
// lines; the argument lines begin with a tab.
// clang-format off
const cmd_entry Reload_condition_row = {
    "Reload_condition",
    R"(
    Reload_condition

    Description:
      Reload WAN interfaces' nf condition.

    Arguments
	N/A

    Return:
      error: 0 (success)
      negative value (failed)
)",
    framed<Reload_condition_row, Reload_condition>,
    body_less::goes_on,
    handler_result::zero,
};

const cmd_entry Reset_iface_bandwidth_row = {
    "Reset_iface_bandwidth",
    R"(
    Reset_iface_bandwidth

    Description:
      Reset iface's bandwidth.

    Arguments
	ifname (string) : IFNAME
	bandwidth (string) : Bandwidth

    Return:
      error: 0 (success)
      negative value (failed)
)",
    framed<Reset_iface_bandwidth_row, Reset_iface_bandwidth>,
    body_less::refused,
    handler_result::error,
};

const cmd_entry Setup_debug_row = {
    "Setup_debug",
    R"(
    Setup_debug

    Description:
      Setup debug level.

    Arguments
	debug (string) : level for debugging.

    Return:
      error: 0 (success)
      negative value (failed)
)",
    framed<Setup_debug_row, Setup_debug>,
    body_less::goes_on,
    handler_result::zero,
};
// clang-format on

}  // namespace velto::wmd
