// The pool of WAN objects as the daemon makes it from the device information, for the benchmarks
// of the WAN setup library.
#ifndef BENCH_WAN_POOL_H
#define BENCH_WAN_POOL_H

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <veltosetup.h>

#include "stats.h"
#include "wan_ns.h"

namespace bench {

using wan_pool = std::vector<std::unique_ptr<WmObj>>;

// Makes and starts an object for every WAN port of the default device information, in one
// condition walk as the daemon's pool reload does; the microseconds it took. Any failure ends the
// benchmark.
inline double make_wan_pool(wan_pool &objs) {
  const auto t0 = clock_type::now();
  std::unordered_map<std::string, Json::Value> ports;
  if (get_available_wan_info(ports, "", 0) != 0) wan_fail("device information");
  wm_condition_walk_begin();
  for (const auto &p : ports) {
    WmObj *o = nullptr;
    if (Create_wm_obj(&o, p.second["ifname"].asString(), p.second["ip4_gw"].asString(),
                      p.second["isp_bw"].asUInt64()) != 0 || o->start() != 0)
      wan_fail("start");
    objs.emplace_back(o);
  }
  wm_condition_walk_end();
  return us_since(t0);
}

}  // namespace bench

#endif
