// The WAN setup library with many objects on one interface (as root, in namespaces of its own):
// the CPU of the whole process per object while it monitors (0 fails the benchmark), and per
// object the cost of a listing (get_state of every object, as Show does), of reloading every
// object's conditions in one condition walk (as Reload_condition does), of making and starting the
// pool from the device information (as a pool reload does) and of destroying it, at 10, 100 and
// 1000 objects. Each figure sets the per-object cost at 100 and 1000 against that at 10, measured
// in the same run:
//   bench_monitor_scale [SECONDS_OF_CPU_MEASUREMENT [N...]]   (default 5; 10 100 1000)
// Other counts N may be given, the first of them the baseline.
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <veltosetup.h>

#include "stats.h"
#include "threads.h"
#include "wan_ns.h"
#include "wan_pool.h"

namespace {

using pool = bench::wan_pool;

void device_info(int n) {
  std::string ports;
  for (int i = 0; i < n; ++i)
    ports += std::string(i ? ", " : "") + "\"wan" + std::to_string(i) +
             "\": {\"ifname\": \"vb0\", \"role\": \"wan\", \"ip4_gw\": \"192.0.2.2\", \"isp_bw\": " +
             std::to_string(100000 + i) +
             ", \"nf_condition\": {\"max_load\": 90}, \"gateway_probe\": {\"interval_ms\": 100, "
             "\"timeout_ms\": 100}}";
  bench::wan_ns::device_info("{\"ports\": {" + ports + "}}");
}

struct costs {
  double start_us = 0, show_us = 0, reload_us = 0, stop_us = 0, cpu_ns = 0;  // per object
};

costs measure(int n, int seconds) {
  costs c;
  device_info(n);
  pool objs;
  c.start_us = bench::make_wan_pool(objs) / n;
  std::this_thread::sleep_for(std::chrono::seconds(1));  // every object probing
  // The whole process while this thread sleeps: the monitor's thread and any other the library
  // runs, ended ones included.
  const double ran = bench::process_cpu_ns();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  c.cpu_ns = (bench::process_cpu_ns() - ran) / seconds / n;  // a second of monitoring
  bench::require_measured(("monitor CPU at " + std::to_string(n) + " objects").c_str(), c.cpu_ns);

  std::vector<double> show, reload;
  for (int round = 0; round < 7; ++round) {
    auto t0 = bench::clock_type::now();
    Json::Value listing(Json::objectValue);
    for (auto &o : objs) {
      const std::string dev = o->get_dev();
      listing[dev] = o->get_state()[dev];
    }
    show.push_back(bench::us_since(t0) / n);
    t0 = bench::clock_type::now();
    wm_condition_walk_begin();  // as Reload_condition does
    for (auto &o : objs)
      if (o->reload_nf_condition() != 0) bench::wan_fail("reload_nf_condition");
    wm_condition_walk_end();
    reload.push_back(bench::us_since(t0) / n);
  }
  c.show_us = bench::median(show);
  c.reload_us = bench::median(reload);
  const auto t0 = bench::clock_type::now();
  objs.clear();
  c.stop_us = bench::us_since(t0) / n;
  std::printf("  %4d objects: process %.1f us CPU per object-second, start %.1f us, show %.1f us, "
              "reload_nf_condition %.1f us, destroy %.1f us per object\n",
              n, c.cpu_ns / 1000, c.start_us, c.show_us, c.reload_us, c.stop_us);
  std::fflush(stdout);
  return c;
}

}  // namespace

int main(int argc, char **argv) {
  const int seconds = argc > 1 ? atoi(argv[1]) : 5;
  std::vector<int> counts;
  for (int i = 2; i < argc; ++i) counts.push_back(atoi(argv[i]));
  const bool at_cap = counts.empty();  // and the pool at the port cap after the default counts
  if (counts.empty()) counts = {10, 100, 1000};
  for (int n : counts)
    if (n < 1 || n > 1024) bench::wan_fail("object counts are 1 to 1024");
  if (seconds < 1) bench::wan_fail("SECONDS must be 1 or more");
  bench::wan_ns ns;
  reopen_setup_logger(ns.dir() + "/setup.log");
  const costs base = measure(counts.front(), seconds);
  for (std::size_t i = 1; i < counts.size(); ++i) {
    const int n = counts[i];
    const costs c = measure(n, seconds);
    const std::string at = std::to_string(n);
    bench::figure(("monitor_cpu_" + at).c_str(), c.cpu_ns / 1000, base.cpu_ns / 1000, "us", "<=1.2");
    bench::figure(("setup_show_" + at).c_str(), c.show_us, base.show_us, "us", "<=1.2");
    bench::figure(("setup_reload_condition_" + at).c_str(), c.reload_us, base.reload_us, "us", "<=1.2");
    bench::figure(("setup_start_" + at).c_str(), c.start_us, base.start_us, "us", "<=1.2");
    bench::figure(("setup_destroy_" + at).c_str(), c.stop_us, base.stop_us, "us", "<=1.2");
  }
  if (!at_cap) {
    reopen_setup_logger("");
    return 0;
  }
  // The documented port cap: start-up and shutdown of the whole pool.
  device_info(1024);
  pool objs;
  const double start_ms = bench::make_wan_pool(objs) / 1000;
  auto t0 = bench::clock_type::now();
  objs.clear();
  std::printf("  1024 objects: pool made and started in %.0f ms, destroyed in %.0f ms\n", start_ms,
              bench::us_since(t0) / 1000);
  reopen_setup_logger("");
  return 0;
}
