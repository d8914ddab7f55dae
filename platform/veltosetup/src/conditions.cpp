// The conditions of the WAN ports in the device information, and the condition walk: the looks
// of one thread between wm_condition_walk_begin and wm_condition_walk_end share one reading.
#include <mutex>

#include <velto/paths.h>

#include "device_info.h"
#include "device_reading.h"
#include "json_member.h"
#include "wmobj_internal.h"

namespace velto::setup {

namespace {

// A thread's condition walk: the one reading that its looks share, taken at the first of them.
struct condition_walk {
  unsigned depth = 0;
  bool read = false;
  int rc = VS_OK;
  reading_ptr reading;
};
thread_local condition_walk walk;

}  // namespace

int read_conditions(const std::string &ifname, port_conditions &out) {
  if (walk.depth && walk.read)
    return walk.rc != VS_OK ? walk.rc : walk.reading->conditions(ifname, out);
  reading_ptr reading;
  const int rc = current_reading(reading);
  if (walk.depth) {
    walk.read = true;
    walk.rc = rc;
    walk.reading = reading;
  }
  return rc != VS_OK ? rc : reading->conditions(ifname, out);
}

std::string conditions_problem(const std::string &ifname, int rc) {
  Json::Value root;
  const Json::Value *ports = nullptr;
  std::string why;
  if (read_device_info("", root, &why) != VS_OK || device_ports(root, ports, &why) != VS_OK)
    return std::string(VELTO_DEVICE_INFO_PATH) + ": " + why;
  for (auto it = ports->begin(); it != ports->end(); ++it) {  // the first port in name order
    const Json::Value *name = member(*it, "ifname");
    if (!is_wan_port(*it) || !name || !name->isString() || name->asString() != ifname) continue;
    port_conditions c;
    if (parse_conditions(*it, c, &why) == VS_OK) break;
    return "port " + it.name() + ": " + why;
  }
  return "error " + std::to_string(rc);  // the file changed in the meantime
}

void apply_conditions(iface_entry &e, const port_conditions &c) {
  {
    std::lock_guard<std::mutex> hold(e.lock);
    e.max_load = c.max_load;
    e.condition = c.condition;
    if (!c.max_load) e.overload = false;
  }
  apply_probe_settings(e, c.probe);
}

}  // namespace velto::setup

void wm_condition_walk_begin(void) { ++velto::setup::walk.depth; }

void wm_condition_walk_end(void) {
  if (velto::setup::walk.depth == 0 || --velto::setup::walk.depth > 0) return;
  velto::setup::walk.read = false;
  velto::setup::walk.reading.reset();  // the reading is not held between walks
}
