// The WAN monitor's CPU while its state changes go out as bus events to 100 subscribers, against
// the same monitoring with no subscriber (as root, in a namespace of its own): 10 objects probe a
// gateway whose nftables drop half the echo requests in runs, so that states change several
// times a second; the changes are published as the daemon does. Phases of each kind alternate.
//   bench_monitor_events [SECONDS_PER_PHASE [ROUNDS]]   (defaults: 3, 4)
#include <ctlbus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <veltosetup.h>

#include "velto_wmd.h"

#include "stats.h"
#include "subscribers.h"
#include "threads.h"
#include "wan_ns.h"

using namespace velto::wmd;

namespace {

constexpr int kObjects = 10;
constexpr int kSubscribers = 100;

std::atomic<long> changes{0};

// The daemon's receiver, counting the changes.
void publish_change(const wm_state_change &c, void *svc) {
  publish_wan_change(c, svc);
  changes.fetch_add(1, std::memory_order_relaxed);
}

void no_handler(const char *, cbus_io *io, int fd) {
  cbus_io_free(io);
  close(fd);
}

struct phase {
  double cpu_us_per_s;
  double changes_per_s;
};

}  // namespace

int main(int argc, char **argv) {
  const int seconds = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
  const int rounds = argc > 2 ? std::max(1, atoi(argv[2])) : 4;
  bench::print_load("start");
  bench::wan_ns ns;
  const std::string rules = ns.dir() + "/flap.nft";
  std::ofstream(rules) << "table ip bench {\n  chain in {\n    type filter hook input priority 0;\n"
                       << "    icmp type echo-request numgen inc mod 40 < 20 drop\n  }\n}\n";
  if (ns.gw("nft -f " + rules)) bench::wan_fail("nft");
  std::string ports;
  for (int i = 0; i < kObjects; ++i)
    ports += std::string(i ? ", " : "") + "\"wan" + std::to_string(i) +
             "\": {\"ifname\": \"vb0\", \"role\": \"wan\", \"ip4_gw\": \"192.0.2.2\", \"gateway_probe\": "
             "{\"interval_ms\": 20, \"timeout_ms\": 20, \"down_count\": 2, \"up_count\": 2, "
             "\"hold_down_ms\": 0}}";
  bench::wan_ns::device_info("{\"ports\": {" + ports + "}}");
  reopen_setup_logger(ns.dir() + "/setup.log");

  const std::string name = "bench-monitor-events-" + std::to_string(getpid());
  cbus_service *svc = cbus_create(name.c_str(), 4, 0, no_handler);
  if (!svc) return 1;
  cbus_limits limits{};
  limits.max_queued_events = 4096;
  cbus_set_limits(svc, &limits);
  std::thread serving([svc] { cbus_start(svc); });
  set_wm_change_receiver(publish_change, svc);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the request threads are up

  const std::vector<long> before = bench::own_threads();
  std::unordered_map<std::string, Json::Value> info;
  if (get_available_wan_info(info, "", 0) != 0) bench::wan_fail("device information");
  std::vector<std::unique_ptr<WmObj>> objs;
  for (const auto &p : info) {
    WmObj *o = nullptr;
    if (Create_wm_obj(&o, "vb0", "192.0.2.2", 0) != 0 || o->start() != 0) bench::wan_fail("start");
    objs.emplace_back(o);
  }
  // The thread the objects brought: the bus's own are named cbus-*.
  long monitor = 0;
  for (long tid : bench::own_threads()) {
    std::string comm;
    std::getline(std::ifstream("/proc/self/task/" + std::to_string(tid) + "/comm"), comm);
    if (std::find(before.begin(), before.end(), tid) == before.end() && comm.rfind("cbus", 0) != 0)
      monitor = tid;
  }
  if (!monitor) bench::wan_fail("no monitor thread");
  std::this_thread::sleep_for(std::chrono::seconds(1));

  auto measure = [&] {
    const long c0 = changes.load();
    const double r0 = bench::thread_run_ns(monitor);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    return phase{(bench::thread_run_ns(monitor) - r0) / 1000.0 / seconds, double(changes.load() - c0) / seconds};
  };
  std::vector<double> with_cpu, none_cpu, with_changes, none_changes;
  long received = 0;
  for (int r = 0; r < rounds; ++r) {
    phase none = measure();
    none_cpu.push_back(none.cpu_us_per_s);
    none_changes.push_back(none.changes_per_s);

    bench::reading_subscribers subs(name, WMD_STATE_EVENT, kSubscribers);
    if (!subs.ok()) bench::wan_fail("subscribe");
    phase with = measure();
    with_cpu.push_back(with.cpu_us_per_s);
    with_changes.push_back(with.changes_per_s);
    received += subs.received();
  }
  set_wm_change_receiver(nullptr, nullptr);
  objs.clear();
  reopen_setup_logger("");
  cbus_stop(svc);
  serving.join();
  cbus_free(svc);

  bench::print_load("end");
  bench::figure("monitor_cpu_100_subscribers", bench::median(with_cpu), bench::median(none_cpu), "us/s",
                "<=1.2");
  printf("  (monitor thread CPU per second, median of %d phases of %d s each way; %d objects, "
         "%.1f and %.1f state changes/s; %ld events read by %d subscribers)\n",
         rounds, seconds, kObjects, bench::median(with_changes), bench::median(none_changes), received,
         kSubscribers);
  return 0;
}
