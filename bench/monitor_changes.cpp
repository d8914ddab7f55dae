// The CPU that gateway changes cost the WAN setup library (as root, in namespaces of its own):
// 1000 WAN ports (veth links) whose gateways' links all go down and up once, 1000 simultaneous
// changes each way, against 10 ports whose gateways' links go down and up 100 times: as many
// changes, ten at a time. The CPU is the whole process's (every thread, the hook runner's included) from
// the link going down to the last change handed on and the hook runner idle again, per change.
// Once with no hook folder, once with a folder holding one hook. Each device information file
// lists as many ports as there are objects, as the daemon's would.
//   bench_monitor_changes [TRIALS]   (default 1; the median of each)
// A trial takes about four minutes: each of the 100 rounds waits for the carrier to come back.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <veltosetup.h>

#include "stats.h"
#include "threads.h"
#include "wan_ns.h"

namespace {

std::mutex seen_lock;
std::condition_variable seen_cv;
unsigned long offline_seen = 0, online_seen = 0;

void count_change(const wm_state_change &c, void *) {
  if (c.link) return;
  std::lock_guard<std::mutex> hold(seen_lock);
  if (c.to == "offline") ++offline_seen;
  if (c.to == "online") ++online_seen;
  seen_cv.notify_all();
}

// Waits until `counter` reaches `want`; false after 60 s.
bool wait_seen(const unsigned long &counter, unsigned long want) {
  std::unique_lock<std::mutex> hold(seen_lock);
  return seen_cv.wait_for(hold, std::chrono::seconds(60), [&] { return counter >= want; });
}

void device_info(int n) {
  std::string ports;
  for (int i = 0; i < n; ++i)
    ports += std::string(i ? ", " : "") + "\"wan" + std::to_string(i) + "\": {\"ifname\": \"d" +
             std::to_string(i) + "\", \"role\": \"wan\", \"ip4_gw\": \"" +
             bench::wan_ns::link_address(i, 2) + "\", \"isp_bw\": " + std::to_string(100000 + i) +
             ", \"nf_condition\": {\"max_load\": 90}, \"gateway_probe\": {\"interval_ms\": 3600000, "
             "\"timeout_ms\": 1000, \"down_count\": 1, \"up_count\": 1, \"hold_down_ms\": 0}}";
  bench::wan_ns::device_info("{\"ports\": {" + ports + "}}");
}

// The gateways' ends of the first n links, all down or all up. (Ours set down and up again would
// lose their routes for a moment, and the first probe with them.) The kernel reports a carrier
// coming back at most once a second: a round takes a second.
void set_links(const bench::wan_ns &ns, int n, bool up) {
  std::string lines;
  for (int i = 0; i < n; ++i)
    lines += "link set g" + std::to_string(i) + (up ? " up\n" : " down\n");
  if (ns.batch(lines, true)) bench::wan_fail(up ? "links up" : "links down");
}

// The threads once the library is idle (the hook runner ends when it is): the count, once it has
// stood still for 300 ms.
std::size_t settled_threads() {
  std::size_t last = bench::own_threads().size();
  for (int i = 0; i < 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::size_t now = bench::own_threads().size();
    if (now == last) return now;
    last = now;
  }
  return last;
}

// Waits for the library's threads beyond `threads` to end.
void wait_threads(std::size_t threads) {
  for (int i = 0; i < 6000 && bench::own_threads().size() > threads; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// CPU ns per change: n objects, `rounds` times link down and up.
double changes_cpu(const bench::wan_ns &ns, int n, int rounds) {
  device_info(n);
  std::vector<std::unique_ptr<WmObj>> pool;
  unsigned long online;
  {
    std::lock_guard<std::mutex> hold(seen_lock);
    online = online_seen;
  }
  for (int i = 0; i < n; ++i) {
    WmObj *o = nullptr;
    if (Create_wm_obj(&o, "d" + std::to_string(i), bench::wan_ns::link_address(i, 2), 0) != 0 ||
        o->start() != 0)
      bench::wan_fail("start");
    pool.emplace_back(o);
  }
  if (!wait_seen(online_seen, online + n)) bench::wan_fail("first verdicts");
  online += n;
  unsigned long offline;
  {
    std::lock_guard<std::mutex> hold(seen_lock);
    offline = offline_seen;
  }
  const std::size_t threads = settled_threads();
  const double cpu0 = bench::process_cpu_ns();
  for (int r = 0; r < rounds; ++r) {
    set_links(ns, n, false);
    if (!wait_seen(offline_seen, offline += n)) bench::wan_fail("offline");
    set_links(ns, n, true);
    if (!wait_seen(online_seen, online += n)) bench::wan_fail("online");
  }
  wait_threads(threads);
  const double per_change = (bench::process_cpu_ns() - cpu0) / (2.0 * n * rounds);
  pool.clear();
  bench::require_measured("CPU per change", per_change);
  return per_change;
}

}  // namespace

int main(int argc, char **argv) {
  const int trials = argc > 1 ? atoi(argv[1]) : 1;
  if (trials < 1) bench::wan_fail("TRIALS must be 1 or more");
  bench::wan_ns ns;
  ns.add_links(1000);
  reopen_setup_logger(ns.dir() + "/setup.log");
  set_wm_change_receiver(count_change, nullptr);
  const std::string hooks = ns.dir() + "/wan.d";  // the configuration folder is the namespace's
  for (const bool hook : {false, true}) {
    if (hook) {
      if (mkdir(hooks.c_str(), 0755) != 0 || chmod(hooks.c_str(), 0755) != 0) bench::wan_fail("wan.d");
      const std::string path = hooks + "/10-nothing";
      std::ofstream(path) << "#!/bin/sh\nexit 0\n";
      if (chmod(path.c_str(), 0755) != 0) bench::wan_fail("hook");
    }
    std::vector<double> mass, spread;
    for (int t = 0; t < trials; ++t) {
      spread.push_back(changes_cpu(ns, 10, 100));
      mass.push_back(changes_cpu(ns, 1000, 1));
      std::printf("  %s: trial %d: %.1f us CPU per change, 1000 at once; %.1f us, 10 at once\n",
                  hook ? "one hook" : "no hook folder", t + 1, mass.back() / 1000,
                  spread.back() / 1000);
      std::fflush(stdout);
    }
    bench::figure(hook ? "changes_cpu_1000_at_once_one_hook" : "changes_cpu_1000_at_once",
                  bench::median(mass) / 1000, bench::median(spread) / 1000, "us", "<=2");
  }
  set_wm_change_receiver(nullptr, nullptr);
  reopen_setup_logger("");
  return 0;
}
