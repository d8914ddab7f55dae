// Rebuild the pool from device information on request.
#include <string>

#include "envelope.h"
#include "velto_wmd.h"

void Reload_monitor_iface(request &rq) {
  const std::string path = rq.root.get("path", "").asString();
  if (!path.empty()) log_debug("Conf path: ", from_peer(path));
  rq.ret = reload_in_turn(path);
  rq.answer(rq.ret == 0 ? "Success." : "Reload monitor iface failed.", rq.ret);
}
