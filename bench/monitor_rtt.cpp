// Round trip times of the gateway probes beside ping (iputils-ping) on the same veth link, at the
// same time, in namespaces of its own (as root):
//   bench_monitor_rtt [PROBES]   (default 100, one every 50 ms for each)
// The figure sets the monitor's average round trip against ping's; the goal is a difference of
// at most 0.05 ms.
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include <veltosetup.h>

#include "stats.h"
#include "wan_ns.h"

int main(int argc, char **argv) {
  const int probes = argc > 1 ? atoi(argv[1]) : 100;
  if (probes < 1 || probes > 100) bench::wan_fail("PROBES must be 1 to 100");
  bench::wan_ns ns;
  bench::wan_ns::device_info(R"({"ports": {"wan0": {"ifname": "vb0", "role": "wan", "ip4_gw": "192.0.2.2",
                                 "gateway_probe": {"interval_ms": 50, "timeout_ms": 1000, "window": )" +
                             std::to_string(probes) + "}}}}");
  reopen_setup_logger(ns.dir() + "/setup.log");
  WmObj *raw = nullptr;
  if (Create_wm_obj(&raw, "vb0", "192.0.2.2", 0) != 0) return 2;
  std::unique_ptr<WmObj> obj(raw);
  // Warm the link (neighbour entries) first, then both measure side by side.
  shell("ping -c 3 -i 0.05 -q 192.0.2.2 >/dev/null");
  if (obj->start() != 0) return 3;
  const std::string ping = shell_output("ping -c " + std::to_string(probes) +
                                             " -i 0.05 -q 192.0.2.2");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the last probe settles
  const Json::Value st = obj->get_state()["vb0"];
  obj.reset();
  reopen_setup_logger("");
  double pmin = 0, pavg = 0, pmax = 0, pmdev = 0;
  const std::size_t at = ping.find("= ");
  if (at == std::string::npos ||
      sscanf(ping.c_str() + at + 2, "%lf/%lf/%lf/%lf", &pmin, &pavg, &pmax, &pmdev) != 4)
    bench::wan_fail("ping gave no round trip times: " + ping);
  const Json::Value &rtt = st["rtt_ms"];
  if (!rtt.isObject()) bench::wan_fail("the monitor gave no round trip times");
  const double avg = rtt["avg"].asDouble();
  std::printf("FIGURE gateway_rtt value=%.3fms baseline=%.3fms ratio=%.2f goal=<=baseline+0.050ms\n",
              avg, pavg, avg / pavg);
  std::printf("  difference %+.3f ms (%s); monitor min/avg/max/stddev %.3f/%.3f/%.3f/%.3f ms over %u "
              "probes, ping %.3f/%.3f/%.3f/%.3f ms over %d\n",
              avg - pavg, std::fabs(avg - pavg) <= 0.05 ? "within the goal" : "OVER the goal",
              rtt["min"].asDouble(), avg, rtt["max"].asDouble(), rtt["stddev"].asDouble(),
              st["loss_probes"].asUInt(), pmin, pavg, pmax, pmdev, probes);
  return 0;
}
