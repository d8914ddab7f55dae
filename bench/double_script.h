// The WAN setup double's script for the pool benchmarks: device information of n WAN ports (wan0000
// on eth0000 ...) under each named path, and no journal.
#ifndef BENCH_DOUBLE_SCRIPT_H
#define BENCH_DOUBLE_SCRIPT_H

#include <json/json.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace bench {

inline std::string double_script(const std::vector<std::pair<std::string, int>> &ports_by_path) {
  Json::Value paths(Json::objectValue);
  char port[32], ifname[32];
  for (const auto &[path, n] : ports_by_path) {
    Json::Value map(Json::objectValue);
    for (int i = 0; i < n; ++i) {
      snprintf(port, sizeof port, "wan%04d", i);
      snprintf(ifname, sizeof ifname, "eth%04d", i);
      Json::Value entry;
      entry["ifname"] = ifname;
      entry["role"] = "wan";
      entry["ip4_gw"] = "127.0.0.1";
      entry["isp_bw"] = Json::UInt64(100000 + i);
      map[port] = entry;
    }
    paths[path]["map"] = map;
  }
  Json::Value script;
  script["journal"] = false;
  script["wan_info"]["map"] = Json::Value(Json::objectValue);
  script["wan_info"]["paths"] = paths;
  return Json::FastWriter().write(script);
}

}  // namespace bench

#endif
