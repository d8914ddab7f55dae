// How soon the monitor's verdicts follow the gateway, in namespaces of its own (as root):
//   bench_monitor_recovery [ROUNDS]   (default 8 each)
// Each round nftables on the gateway's side drop every echo request until the gateway is offline,
// then, at a different point of the probe interval each time, let them through again.
// gateway_recovery: the slowest round's time from letting them through to online (probes every
// 200 ms, up_count 2), against the bound the settings give: up_count intervals, or the timeout
// when longer.
// offline_in_doubt: the slowest round's time from the first loss to offline (down_count 3, probes
// at the failure interval of 100 ms while in doubt, timeout 100 ms), against the bound of
// (down_count - 1) failure intervals and the last probe's timeout. The normal interval is 3 s
// there, so a monitor that kept it would take seconds.
// The state is polled every millisecond, which the figures include.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <veltosetup.h>

#include "stats.h"
#include "wan_ns.h"

namespace {

using bench::clock_type;

double ms_since(clock_type::time_point t) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - t).count();
}

// Polls the object's state until pred holds; false after 60 s.
template <typename Pred>
bool poll_state(WmObj &obj, Pred pred) {
  const auto end = clock_type::now() + std::chrono::seconds(60);
  while (clock_type::now() < end) {
    if (pred(obj.get_state()["vb0"])) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

bool state_is(WmObj &obj, const char *state) {
  return poll_state(obj, [state](const Json::Value &st) { return st["gateway_state"] == state; });
}

struct round_times {
  double in_doubt_ms, recovery_ms;
};

// A started object on vb0 with these "gateway_probe" members, once it is online.
std::unique_ptr<WmObj> online_object(const std::string &members) {
  bench::wan_ns::device_info(
      R"({"ports": {"wan0": {"ifname": "vb0", "role": "wan", "ip4_gw": "192.0.2.2", "gateway_probe": {)" +
      members + "}}}}");
  WmObj *raw = nullptr;
  if (Create_wm_obj(&raw, "vb0", "192.0.2.2", 0) != 0) bench::wan_fail("Create_wm_obj");
  std::unique_ptr<WmObj> obj(raw);
  if (obj->start() != 0) bench::wan_fail("start");
  if (!state_is(*obj, "online")) bench::wan_fail("never online");
  return obj;
}

std::vector<round_times> rounds_of(const bench::wan_ns &ns, WmObj &obj, int rounds,
                                   const std::string &rules) {
  std::vector<round_times> out;
  for (int r = 0; r < rounds; ++r) {
    const unsigned lost_before = obj.get_state()["vb0"]["probes_lost"].asUInt();
    if (ns.gw("nft -f " + rules)) bench::wan_fail("nft");
    if (!poll_state(obj, [&](const Json::Value &st) { return st["probes_lost"].asUInt() > lost_before; }))
      bench::wan_fail("no probe lost");
    const auto first_loss = clock_type::now();
    if (!state_is(obj, "offline")) bench::wan_fail("never offline");
    const double in_doubt = ms_since(first_loss);
    // At a different point of the interval each round.
    std::this_thread::sleep_for(std::chrono::milliseconds(700 + 37 * r));
    if (ns.gw("nft delete table ip bench")) bench::wan_fail("nft delete");
    const auto back = clock_type::now();
    if (!state_is(obj, "online")) bench::wan_fail("never back online");
    out.push_back({in_doubt, ms_since(back)});
  }
  return out;
}

void print_figure(const char *name, std::vector<double> v, double bound, const char *goal,
                  const std::string &about) {
  bench::figure(name, *std::max_element(v.begin(), v.end()), bound, "ms", goal, 1);
  std::printf("  median %.1f ms over %zu rounds; %s\n", bench::median(v), v.size(), about.c_str());
}

}  // namespace

int main(int argc, char **argv) {
  const int rounds = argc > 1 ? atoi(argv[1]) : 8;
  if (rounds < 1 || rounds > 100) bench::wan_fail("ROUNDS must be 1 to 100");
  bench::wan_ns ns;
  const std::string rules = ns.dir() + "/drop.nft";
  std::ofstream(rules) << "table ip bench {\n  chain in {\n    type filter hook input priority 0;\n"
                       << "    icmp type echo-request drop\n  }\n}\n";
  reopen_setup_logger(ns.dir() + "/setup.log");

  std::vector<double> recovery;
  {
    std::unique_ptr<WmObj> obj = online_object(
        R"("hold_down_ms": 0, "max_loss_pct": 100, "interval_ms": 200, "timeout_ms": 200, "down_count": 2, "up_count": 2)");
    for (const round_times &t : rounds_of(ns, *obj, rounds, rules)) recovery.push_back(t.recovery_ms);
  }
  std::vector<double> in_doubt;
  {
    std::unique_ptr<WmObj> obj = online_object(
        R"("hold_down_ms": 0, "max_loss_pct": 100, "interval_ms": 3000, "failure_interval_ms": 100, "timeout_ms": 100, "down_count": 3, "up_count": 1)");
    for (const round_times &t : rounds_of(ns, *obj, rounds, rules)) in_doubt.push_back(t.in_doubt_ms);
  }
  reopen_setup_logger("");

  print_figure("gateway_recovery", recovery, 2 * 200, "<=1.2",
               "probes every 200 ms, timeout 200 ms, up_count 2");
  print_figure("offline_in_doubt", in_doubt, (3 - 1) * 100 + 100, "<=1.2",
               "interval 3000 ms, failure interval 100 ms, timeout 100 ms, down_count 3");
  return 0;
}
