// What the history of the WAN setup library costs (as root, in namespaces of its own): the
// process's CPU per probe and its resident memory per WAN port, with the library against the same
// library built without its history (history_off.cpp, in history_off/), in the same run, rounds
// taking turns. Each of 16 ports is a veth to a gateway that answers, probed every 100 ms; each
// starts from a full day of history (1440 minutes, 50 changes) written beforehand, so that the
// memory is that of a full history, and each port writes its file once in a round (at its first
// sample; the library writes it every 5 minutes, 3000 probes at this interval, here once in
// SECONDS * 10 probes: the figure is an upper bound).
//   bench_monitor_history [SECONDS [ROUNDS]]   (default 10 s, 3 rounds each)
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <veltosetup.h>

#include "stats.h"
#include "wan_ns.h"

namespace {

constexpr int kPorts = 16;
constexpr int kIntervalMs = 100;

double cpu_s() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

std::string full_day(const std::string &ifname) {
  const long now = static_cast<long>(time(nullptr)) / 60;
  std::string changes, series;
  for (int i = 0; i < 50; ++i)
    changes += std::string(i ? ",\n" : "") + "{\"time_ms\": " + std::to_string((now - 1400 + i * 20) * 60000L) +
               ", \"from\": \"online\", \"to\": \"offline\", \"reason\": \"0 of 3 targets online, 1 needed "
               "(192.0.2.99: 3 probes lost in a row)\"}";
  for (long m = now - 1440; m < now; ++m)
    series += std::string(m == now - 1440 ? "" : ",") + "[" + std::to_string(m) + ",12.345,2.500]";
  return "{\"format\": \"velto-wan-history\", \"version\": 1, \"ifname\": \"" + ifname + "\", \"changes\": [" +
         changes + "], \"series\": [" + series + "]}\n";
}

// One round in this process: prints "CPU_US_PER_PROBE RSS_KIB_PER_PORT START_CPU_US_PER_PORT
// CPU_US_PER_CHANGE" (a change: the link going or coming back, with what the process did meanwhile).
int child(int seconds) {
  bench::wan_ns ns;
  const std::string hist = VELTO_PATH("/var/lib/network/history");
  shell("mkdir -p '" + hist + "'");
  const temp_dir dir("bench_history.");
  if (mount(dir.path().c_str(), hist.c_str(), nullptr, MS_BIND, nullptr) != 0)
    bench::wan_fail("history folder");
  std::string ports;
  for (int i = 0; i < kPorts; ++i) {
    const std::string n = std::to_string(i), near = "vh" + n, far = "vg" + n;
    if (ns.gw("ip link add " + far + " type veth peer name " + near + " netns " + std::to_string(getpid()) +
              " && ip addr add 198.18." + n + ".2/24 dev " + far + " && ip link set " + far + " up") ||
        shell("ip addr add 198.18." + n + ".1/24 dev " + near + " && ip link set " + near + " up"))
      bench::wan_fail("veth " + near);
    std::ofstream(hist + "/" + near + ".json") << full_day(near);
    ports += std::string(i ? ", " : "") + "\"wan" + n + "\": {\"ifname\": \"" + near +
             "\", \"role\": \"wan\", \"ip4_gw\": \"198.18." + n + ".2\", \"isp_bw\": 100000, \"gateway_probe\": "
             "{\"interval_ms\": " + std::to_string(kIntervalMs) + ", \"timeout_ms\": 300, \"hold_down_ms\": 0}}";
  }
  bench::wan_ns::device_info("{\"ports\": {" + ports + "}}");
  std::unordered_map<std::string, Json::Value> info;
  if (get_available_wan_info(info, "", 0) != 0) bench::wan_fail("device information");
  std::vector<std::unique_ptr<WmObj>> objs;
  const long rss0 = rss_kib();
  const double cpu0 = cpu_s();
  for (const auto &p : info) {
    WmObj *o = nullptr;
    if (Create_wm_obj(&o, p.second["ifname"].asString(), p.second["ip4_gw"].asString(), 100000) != 0 ||
        o->start() != 0)
      bench::wan_fail("start");
    objs.emplace_back(o);
  }
  auto samples = [&] {
    std::uint64_t n = 0;
    for (auto &o : objs) n += o->get_state()[o->get_dev()]["samples"].asUInt64();  // one a probe round
    return n;
  };
  // The start (the history read and written once per port) apart from the steady probing.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double cpu1 = cpu_s();
  const std::uint64_t probes0 = samples();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double cpu = cpu_s() - cpu1;
  const std::uint64_t probes = samples() - probes0;
  auto all_in = [&](const char *state) {
    for (int i = 0; i < 300; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
      bool all = true;
      for (auto &o : objs) all = all && o->get_state()[o->get_dev()]["gateway_state"] == state;
      if (all) return;
    }
    for (auto &o : objs) {
      const Json::Value st = o->get_state()[o->get_dev()];
      if (st["gateway_state"] != state)
        std::fprintf(stderr, "bench: %s %s (%s), not %s\n", o->get_dev().c_str(), st["gateway_state"].asCString(),
                     st["gateway_reason"].asCString(), state);
    }
    std::exit(1);
  };
  all_in("online");
  // Two changes a port, each written at once with the history: the links go and come back.
  const double cpu2 = cpu_s();
  ns.gw("for i in $(seq 0 " + std::to_string(kPorts - 1) + "); do ip link set vg$i down; done");
  all_in("offline");
  ns.gw("for i in $(seq 0 " + std::to_string(kPorts - 1) + "); do ip link set vg$i up; done");
  all_in("online");
  const double change_us = (cpu_s() - cpu2) * 1e6 / (2 * kPorts);
  // What stays resident, without the free memory that reading the files left to the allocator.
  malloc_trim(0);
  const long rss = rss_kib() - rss0;
  objs.clear();
  umount(hist.c_str());
  std::printf("%.3f %.1f %.1f %.1f\n", cpu * 1e6 / static_cast<double>(probes), static_cast<double>(rss) / kPorts,
              (cpu1 - cpu0) * 1e6 / kPorts, change_us);
  return 0;
}

// Runs one round with the library in lib_dir (empty: the real one); false when it failed.
bool round(const char *self, const std::string &lib_dir, int seconds, double *cpu_us, double *rss_kib,
           double *start_us, double *change_us) {
  const std::string cmd = (lib_dir.empty() ? "" : "LD_LIBRARY_PATH='" + lib_dir + "' ") + "'" + self + "' --round " +
                          std::to_string(seconds);
  const std::string out = shell_output(cmd);
  return std::sscanf(out.c_str(), "%lf %lf %lf %lf", cpu_us, rss_kib, start_us, change_us) == 4;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 2 && std::string(argv[1]) == "--round") return child(std::atoi(argv[2]));
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  std::vector<double> cpu_on, cpu_off, rss_on, rss_off, start_on, start_off, change_on, change_off;
  for (int r = 0; r < rounds; ++r) {
    double c, m, st, ch;
    if (!round(argv[0], BENCH_HISTORY_OFF_DIR, seconds, &c, &m, &st, &ch)) bench::wan_fail("round without history");
    cpu_off.push_back(c), rss_off.push_back(m), start_off.push_back(st), change_off.push_back(ch);
    if (!round(argv[0], "", seconds, &c, &m, &st, &ch)) bench::wan_fail("round with history");
    cpu_on.push_back(c), rss_on.push_back(m), start_on.push_back(st), change_on.push_back(ch);
    std::printf("round %d: without history %.2f us/probe %.1f KiB/port start %.0f us/port change %.0f us, "
                "with %.2f us/probe %.1f KiB/port start %.0f us/port change %.0f us\n",
                r + 1, cpu_off.back(), rss_off.back(), start_off.back(), change_off.back(), cpu_on.back(),
                rss_on.back(), start_on.back(), change_on.back());
  }
  using bench::median;
  bench::figure("history_cpu_per_probe", median(cpu_on), median(cpu_off), "us", "<=1.05");
  // The goal is on what the history adds: at most 64 KiB a port.
  bench::figure("history_rss_per_port", median(rss_on), median(rss_off), "KiB", "<=+64KiB", 1);
  std::printf("history_rss_added_per_port: %.1f KiB (goal <= 64)\n", median(rss_on) - median(rss_off));
  // A write of a full file comes with each change and every 5 minutes: at the default interval of
  // 1 s that is one write in 300 probes at most, when nothing changes.
  const double write_us = median(change_on) - median(change_off);
  std::printf("history_write_per_change: %.0f us with, %.0f us without: %.0f us a full file written; "
              "over 300 probes %.2f us/probe, %.1f %% of the steady %.2f us/probe\n",
              median(change_on), median(change_off), write_us, write_us / 300,
              write_us / 300 / median(cpu_off) * 100, median(cpu_off));
  std::printf("history_start_added_per_port: %.0f us (a full file read once per process, and written)\n",
              median(start_on) - median(start_off));
  return 0;
}
