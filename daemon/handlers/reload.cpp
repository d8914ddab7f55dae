// Rebuild the pool from device information on request.
#include <string>

#include "commands.h"
#include "envelope.h"
#include "pool.h"
#include "wmd_log.h"

namespace velto::wmd {

namespace {

void Reload_monitor_iface(request &rq) {
  const std::string path = rq.root.get("path", "").asString();
  if (!path.empty()) log_debug("Conf path: ", from_peer(path));
  rq.ret = reload_in_turn(path);
  rq.answer(rq.ret == 0 ? "Success." : "Reload monitor iface failed.", rq.ret);
}

}  // namespace

// The commands' rows (commands.h). Each help text is a raw string, a source line for each of its
// lines; the argument lines begin with a tab.
// clang-format off
const cmd_entry Reload_monitor_iface_row = {
    "Reload_monitor_iface",
    R"(
    Reload_monitor_iface

    Description:
      Reload monitored Wan Interfae.

    Arguments(optional)
	path (string) : conf path

    Return:
      error: 0 (success)
      negative value (failed)
)",
    framed<Reload_monitor_iface_row, Reload_monitor_iface>,
    body_less::goes_on,
    handler_result::own,
};
// clang-format on

}  // namespace velto::wmd
