// Gateway state changes per minute at random loss: one object probes a gateway in a namespace of
// its own whose nftables drop each echo request with the given chance (as root):
//   bench_monitor_flaps [LOSS_PCT [SECONDS [GATEWAY_PROBE_MEMBERS]]]   (defaults: 30, 300, none)
// e.g. bench_monitor_flaps 30 300 '"hold_down_ms": 0'. Prints the changes and the changes a minute.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <veltosetup.h>

#include "wan_ns.h"

int main(int argc, char **argv) {
  const int loss = argc > 1 ? atoi(argv[1]) : 30;
  const int seconds = argc > 2 ? atoi(argv[2]) : 300;
  const std::string members = argc > 3 ? argv[3] : "";
  bench::wan_ns ns;
  const std::string rules = ns.dir() + "/drop.nft";
  std::ofstream(rules) << "table ip bench {\n  chain in {\n    type filter hook input priority 0;\n"
                       << "    icmp type echo-request numgen random mod 100 < " << loss
                       << " drop\n  }\n}\n";
  if (ns.gw("nft -f " + rules)) bench::wan_fail("nft");
  bench::wan_ns::device_info(R"({"ports": {"wan0": {"ifname": "vb0", "role": "wan", "ip4_gw": "192.0.2.2", "gateway_probe": {)" +
                             members + "}}}}");
  const std::string log = ns.dir() + "/setup.log";
  reopen_setup_logger(log);
  WmObj *raw = nullptr;
  if (Create_wm_obj(&raw, "vb0", "192.0.2.2", 0) != 0) return 2;
  std::unique_ptr<WmObj> obj(raw);
  obj->setup_dbg(0);
  if (obj->start() != 0) return 3;
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  Json::Value st = obj->get_state()["vb0"];
  obj.reset();
  reopen_setup_logger("");
  int offline = 0, online = 0;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find(": gateway 192.0.2.2 offline") != std::string::npos) ++offline;
    if (line.find(": gateway 192.0.2.2 online") != std::string::npos) ++online;
  }
  // The first verdict is no change; "online" first is not even logged.
  const int changes = offline + online - (offline > online ? 1 : 0);
  printf("loss %d%%, %.0f s, settings {%s}: %d changes (%d offline, %d online), %.2f a minute; "
         "in force %s\n",
         loss, wall, members.c_str(), changes, offline, online, changes * 60.0 / wall,
         st["gateway_probe"].toStyledString().c_str());
  return 0;
}
