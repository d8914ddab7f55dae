// Round trip times of the gateway probes beside ping (iputils-ping) on the same veth link, at the
// same time, in namespaces of its own (as root), over IPv4 and then IPv6:
//   bench_monitor_rtt [PROBES]   (default 100, one every 50 ms for each)
// Each figure sets the monitor's average round trip against ping's; the goal is a difference of
// at most 0.05 ms.
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include <veltosetup.h>

#include "stats.h"
#include "wan_ns.h"

namespace {

// One side-by-side run against gateway gw; false when either side gave no figures.
bool measure(bench::wan_ns &ns, const char *figure, const std::string &gw, int probes) {
  bench::wan_ns::device_info(R"({"ports": {"wan0": {"ifname": "vb0", "role": "wan", "ip4_gw": ")" + gw +
                             R"(", "gateway_probe": {"interval_ms": 50, "timeout_ms": 1000, "window": )" +
                             std::to_string(probes) + "}}}}");
  reopen_setup_logger(ns.dir() + "/setup.log");
  WmObj *raw = nullptr;
  if (Create_wm_obj(&raw, "vb0", gw, 0) != 0) bench::wan_fail("Create_wm_obj " + gw);
  std::unique_ptr<WmObj> obj(raw);
  // Warm the link (neighbour entries) first, then both measure side by side.
  shell("ping -c 3 -i 0.05 -q " + gw + " >/dev/null");
  if (obj->start() != 0) bench::wan_fail("start " + gw);
  const std::string ping = shell_output("ping -c " + std::to_string(probes) + " -i 0.05 -q " + gw);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the last probe settles
  const Json::Value st = obj->get_state()["vb0"];
  obj.reset();
  reopen_setup_logger("");
  double pmin = 0, pavg = 0, pmax = 0, pmdev = 0;
  const std::size_t at = ping.find("= ");
  if (at == std::string::npos ||
      sscanf(ping.c_str() + at + 2, "%lf/%lf/%lf/%lf", &pmin, &pavg, &pmax, &pmdev) != 4) {
    std::fprintf(stderr, "bench: ping %s gave no round trip times: %s\n", gw.c_str(), ping.c_str());
    return false;
  }
  const Json::Value &rtt = st["rtt_ms"];
  if (!rtt.isObject()) {
    std::fprintf(stderr, "bench: the monitor gave no round trip times to %s\n", gw.c_str());
    return false;
  }
  const double avg = rtt["avg"].asDouble();
  std::printf("FIGURE %s value=%.3fms baseline=%.3fms ratio=%.2f goal=<=baseline+0.050ms\n", figure,
              avg, pavg, avg / pavg);
  std::printf("  difference %+.3f ms (%s); monitor min/avg/max/stddev %.3f/%.3f/%.3f/%.3f ms over %u "
              "probes, ping %.3f/%.3f/%.3f/%.3f ms over %d, gateway %s\n",
              avg - pavg, std::fabs(avg - pavg) <= 0.05 ? "within the goal" : "OVER the goal",
              rtt["min"].asDouble(), avg, rtt["max"].asDouble(), rtt["stddev"].asDouble(),
              st["loss_probes"].asUInt(), pmin, pavg, pmax, pmdev, probes, gw.c_str());
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  const int probes = argc > 1 ? atoi(argv[1]) : 100;
  if (probes < 1 || probes > 100) bench::wan_fail("PROBES must be 1 to 100");
  bench::wan_ns ns;
  // No duplicate address detection, so that the addresses answer at once.
  if (shell("ip addr add 2001:db8:2::1/64 dev vb0 nodad") ||
      ns.gw("ip addr add 2001:db8:2::2/64 dev vb1 nodad"))
    bench::wan_fail("IPv6 addresses");
  bool ok = measure(ns, "gateway_rtt", "192.0.2.2", probes);
  ok = measure(ns, "gateway_rtt6", "2001:db8:2::2", probes) && ok;
  return ok ? 0 : 1;
}
