// Resident memory per WAN port of the WAN setup library (as root, in namespaces of its own): N
// dummy devices, each a WAN port of the device information with its gateway, bandwidth (shaped)
// and probe settings, the pool made from it as the daemon makes it and probing for 3 s (the window of 20 probes full); then the
// same in the installed daemon (VmRSS with the ports against VmRSS with none). The
// memory the pool adds to the process, per port, at each N against that at the first N:
//   bench_monitor_memory [N...]   (default 100 1000)
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <veltosetup.h>

#include "proc.h"
#include "stats.h"
#include "threads.h"
#include "wan_ns.h"
#include "wan_pool.h"
#include "wmd.h"

namespace {

void device_info(int n) {
  std::string ports;
  for (int i = 0; i < n; ++i)
    ports += std::string(i ? ", " : "") + "\"wan" + std::to_string(i) + "\": {\"ifname\": \"d" +
             std::to_string(i) + "\", \"role\": \"wan\", \"ip4_gw\": \"" + bench::wan_ns::link_address(i, 2) +
             "\", \"isp_bw\": " + std::to_string(100000 + i) +
             ", \"nf_condition\": {\"max_load\": 90}, \"gateway_probe\": {\"interval_ms\": 100, "
             "\"timeout_ms\": 200}}";
  bench::wan_ns::device_info("{\"ports\": {" + ports + "}}");
}

// KiB per port that the pool of n ports adds.
double per_port_kb(int n) {
  device_info(n);
  const long before = bench::self_rss_kb();
  bench::wan_pool pool;
  bench::make_wan_pool(pool);
  std::this_thread::sleep_for(std::chrono::seconds(3));  // every window full
  const long after = bench::self_rss_kb();
  const double kb = static_cast<double>(after - before) / n;
  std::printf("  %4d ports: resident %ld KiB before the pool, %ld KiB with it: %.2f KiB per port\n",
              n, before, after, kb);
  std::fflush(stdout);
  bench::require_measured(("resident memory at " + std::to_string(n) + " ports").c_str(), kb);
  return kb;
}

// VmRSS of the installed daemon with the pool of n ports (0: none) made and probing for 3 s.
long daemon_kb(const bench::wan_ns &ns, int n) {
  if (n)
    device_info(n);
  else
    bench::wan_ns::device_info(R"({"ports": {}})");
  bench::wmd_daemon wmd({}, ns.dir() + "/wmd.out");
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const long kb = bench::status_kb(wmd.pid(), "VmRSS");
  if (kb <= 0) bench::wan_fail("daemon VmRSS");
  return kb;
}

// KiB per port that the pool of n ports adds to the daemon.
double daemon_per_port_kb(const bench::wan_ns &ns, int n) {
  const long empty = daemon_kb(ns, 0), full = daemon_kb(ns, n);
  const double kb = static_cast<double>(full - empty) / n;
  std::printf("  daemon, %4d ports: resident %ld KiB with no port, %ld KiB with them: %.2f KiB per "
              "port\n", n, empty, full, kb);
  std::fflush(stdout);
  bench::require_measured(("daemon's resident memory at " + std::to_string(n) + " ports").c_str(), kb);
  return kb;
}

// per_port_kb(n) in a child of its own, so that no earlier pool's heap is counted or reused.
// BENCH_IN_PROCESS=1 measures in this process instead, for a heap profiler to see it.
double in_child(const bench::wan_ns &ns, int n) {
  if (getenv("BENCH_IN_PROCESS")) {
    reopen_setup_logger(ns.dir() + "/setup.log");
    return per_port_kb(n);
  }
  int p[2];
  if (pipe(p) != 0) bench::wan_fail("pipe");
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) bench::wan_fail("fork");
  if (pid == 0) {
    close(p[0]);
    reopen_setup_logger(ns.dir() + "/setup.log");
    const double kb = per_port_kb(n);
    reopen_setup_logger("");
    std::fflush(stdout);
    _exit(write(p[1], &kb, sizeof kb) == sizeof kb ? 0 : 1);
  }
  close(p[1]);
  double kb = 0;
  const bool got = read(p[0], &kb, sizeof kb) == sizeof kb;
  close(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) std::exit(1);
  return kb;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(atoi(argv[i]));
  if (counts.empty()) counts = {100, 1000};
  int most = 0;
  for (int n : counts) {
    if (n < 1 || n > 1024) bench::wan_fail("port counts are 1 to 1024");
    most = std::max(most, n);
  }
  bench::wan_ns ns;
  ns.add_links(most);
  const double base = in_child(ns, counts.front());
  for (std::size_t i = 1; i < counts.size(); ++i)
    bench::figure(("setup_rss_per_port_" + std::to_string(counts[i])).c_str(),
                  in_child(ns, counts[i]), base, "KiB", "value<=8KiB");
  const double daemon_base = daemon_per_port_kb(ns, counts.front());
  for (std::size_t i = 1; i < counts.size(); ++i)
    bench::figure(("daemon_rss_per_port_" + std::to_string(counts[i])).c_str(),
                  daemon_per_port_kb(ns, counts[i]), daemon_base, "KiB", "value<=8KiB");
  return 0;
}
