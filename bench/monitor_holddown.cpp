// How fast a gateway that fails is declared offline, right after it came back and after it has
// been up for long (as root, in namespaces of its own): one object probing a gateway whose
// nftables start dropping every echo request. With the hold-down holding only the way back up,
// both take the counts' time, at most (down_count + 1) x interval + timeout:
//   bench_monitor_holddown [TRIALS [HOLD_DOWN_MS]]   (defaults: 3, 10000; the median of each)
// Probes every 200 ms, timeout 200 ms, down_count 3, up_count 2: the bound is 1000 ms. A trial
// takes about three hold-downs.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <veltosetup.h>

#include "stats.h"
#include "wan_ns.h"

namespace {

using steady = std::chrono::steady_clock;

constexpr unsigned kInterval = 200, kTimeout = 200, kDown = 3;

std::mutex lock;
std::condition_variable changed;
std::string state = "unknown";
steady::time_point since;

void on_change(const wm_state_change &c, void *) {
  if (c.link) return;
  std::lock_guard<std::mutex> hold(lock);
  state = c.to;
  since = steady::now();
  changed.notify_all();
}

// Waits for the state; when it came.
steady::time_point wait_state(const std::string &want) {
  std::unique_lock<std::mutex> hold(lock);
  if (!changed.wait_for(hold, std::chrono::seconds(120), [&] { return state == want; }))
    bench::wan_fail("no " + want);
  return since;
}

class gateway {
 public:
  explicit gateway(const bench::wan_ns &ns) : ns_(ns), rules_(ns.dir() + "/drop.nft") {
    std::ofstream(rules_) << "table ip holddown {\n  chain in {\n    type filter hook input "
                             "priority 0;\n    icmp type echo-request drop\n  }\n}\n";
  }
  // Dropping from the moment this returns.
  steady::time_point fail() {
    if (ns_.gw("nft -f " + rules_)) bench::wan_fail("nft");
    return steady::now();
  }
  void recover() {
    if (ns_.gw("nft delete table ip holddown")) bench::wan_fail("nft delete");
  }

 private:
  const bench::wan_ns &ns_;
  std::string rules_;
};

double ms(steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char **argv) {
  const int trials = argc > 1 ? atoi(argv[1]) : 3;
  const unsigned hold_down = argc > 2 ? static_cast<unsigned>(atoi(argv[2])) : 10000;
  if (trials < 1) bench::wan_fail("TRIALS must be 1 or more");
  bench::wan_ns ns;
  bench::wan_ns::device_info(
      R"({"ports": {"wan0": {"ifname": "vb0", "role": "wan", "ip4_gw": "192.0.2.2", "gateway_probe": {"interval_ms": )" +
      std::to_string(kInterval) + R"(, "timeout_ms": )" + std::to_string(kTimeout) +
      R"(, "down_count": )" + std::to_string(kDown) + R"(, "up_count": 2, "hold_down_ms": )" +
      std::to_string(hold_down) + "}}}}");
  reopen_setup_logger(ns.dir() + "/setup.log");
  set_wm_change_receiver(on_change, nullptr);
  WmObj *raw = nullptr;
  if (Create_wm_obj(&raw, "vb0", "192.0.2.2", 0) != 0) bench::wan_fail("create");
  std::unique_ptr<WmObj> obj(raw);
  if (obj->start() != 0) bench::wan_fail("start");
  gateway gw(ns);
  wait_state("online");

  std::vector<double> after_recovery, after_long;
  for (int t = 0; t < trials; ++t) {
    // Down and back: the hold-down runs from the failure, the recovery comes once it ends.
    gw.fail();
    wait_state("offline");
    gw.recover();
    const steady::time_point up = wait_state("online");
    std::this_thread::sleep_until(up + std::chrono::seconds(1));
    steady::time_point failed = gw.fail();
    after_recovery.push_back(ms(wait_state("offline") - failed));
    gw.recover();
    // Up for longer than the hold-down, then the same failure.
    const steady::time_point up_again = wait_state("online");
    std::this_thread::sleep_until(up_again + std::chrono::milliseconds(hold_down + 1000));
    failed = gw.fail();
    after_long.push_back(ms(wait_state("offline") - failed));
    gw.recover();
    wait_state("online");
    std::printf("  trial %d: offline %.0f ms after a failure 1 s after the recovery, %.0f ms after "
                "one %.1f s after it\n",
                t + 1, after_recovery.back(), after_long.back(), (hold_down + 1000) / 1000.0);
    std::fflush(stdout);
  }
  const double bound = (kDown + 1) * kInterval + kTimeout;
  const double worst = *std::max_element(after_recovery.begin(), after_recovery.end());
  std::printf("  hold-down %u ms; the counts' bound (down_count + 1) x interval + timeout = %.0f "
              "ms; the slowest after a recovery: %.0f ms, %s\n",
              hold_down, bound, worst, worst <= bound ? "within it" : "OVER IT");
  bench::figure("offline_after_recovery", bench::median(after_recovery), bench::median(after_long),
                "ms", "<=1.3", 0);
  set_wm_change_receiver(nullptr, nullptr);
  obj.reset();
  reopen_setup_logger("");
  return 0;
}
