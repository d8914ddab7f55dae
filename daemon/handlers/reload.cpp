// Rebuild the pool from device information on request.
#include <string>

#include "envelope.h"
#include "velto_wmd.h"

namespace {

void reload_work(request &rq) {
  const std::string path = rq.root.get("path", "").asString();
  if (!path.empty()) log_debug("Conf path: ", path);
  rq.ret = reload_monitor_iface(path);
  rq.answer(rq.ret == 0 ? "Success." : "Reload monitor iface failed.", rq.ret);
}

}  // namespace

int Reload_monitor_iface(cbus_io *io, int) {
  return serve_command(io, {"Reload_monitor_iface", body_less::goes_on, handler_result::own},
                       reload_work);
}
