// "help", which takes no lock in the daemon, beside peers that hold the pool lock: its round trip
// while 4 clients loop Reload_condition over 100 pooled interfaces, against the same calls with
// nothing beside them, both in this run. The WAN setup double serves the interfaces.
#include <ctlbus.h>
#include <json/json.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "double_script.h"
#include "load.h"
#include "proc.h"
#include "stats.h"
#include "wmd.h"

namespace {

using namespace bench;

constexpr int kPorts = 100;
constexpr int kHolders = 4;
constexpr int kCalls = 2000;
constexpr int kRounds = 3;
// The script lists the ports under this path and the reload request names the same one, so the two
// must match.
const char kInfo[] = "/bench-help-100";  // a path begins with /

// Success means the bus status alone: an error reported inside the reply's JSON still counts as a
// good call. The reply starts as null, so freeing it is harmless if none was set.
bool call_ok(const char *command, const std::string &body) {
  char *reply = nullptr;
  size_t len = 0;
  const int status = cbus_call(kService, command, body.data(), body.size(), 30000, &reply, &len);
  free(reply);
  return status == CBUS_OK;
}

}  // namespace

int main() {
  print_load("start");
  temp_dir tmp;
  const std::string script = tmp / "script.json";
  write_file(script, double_script({{kInfo, kPorts}}));
  // Locals are destroyed in reverse order, so the daemon goes before the double and the folder
  // with its script.
  setup_double_in_place in_place(BENCH_SETUP_DOUBLE);
  wmd_daemon daemon({"VELTO_SETUP_SCRIPT=" + script}, tmp / "velto_wmd.out");
  Json::Value reloaded;
  // A reply without an "error" member fails too, since a JSON null does not equal 0.
  if (!Json::Reader().parse(call_wmd("Reload_monitor_iface", std::string("{\"path\": \"") + kInfo + "\"}"),
                            reloaded, false) ||
      reloaded["error"] != 0)
    fail("the reload of the pool failed");

  std::atomic<long> failures{0};
  const call_fn help = [] { return call_ok("help", ""); };
  std::vector<double> alone, beside, holder_us;
  for (int r = 0; r < kRounds; ++r) {
    timed_calls(help, kCalls, alone, failures);
    std::atomic<bool> stop{false};
    std::vector<std::thread> holders;
    // One vector per holder, sized before the threads start, lets each append without a lock.
    std::vector<std::vector<double>> held(kHolders);
    for (int h = 0; h < kHolders; ++h)
      holders.emplace_back([&, h] {
        while (!stop) timed_calls([] { return call_ok("Reload_condition", "{}"); }, 1, held[size_t(h)], failures);
      });
    timed_calls(help, kCalls, beside, failures);
    // Holders test the flag between calls, so each finishes its current one; their vectors are
    // read only after the join.
    stop = true;
    for (auto &t : holders) t.join();
    for (const auto &v : held) holder_us.insert(holder_us.end(), v.begin(), v.end());
  }
  print_load("end");
  // Each side pools 3 rounds of 2000 calls, 6000 durations.
  figure("help_p99_beside_reload", p99(beside), p99(alone), "us", "value<=5000us");
  printf("  help p50 %.0fus beside, %.0fus alone; %d calls each in %d rounds, %d clients looping "
         "Reload_condition over %d pooled interfaces beside (%zu of them, p50 %.0fus)\n",
         median(beside), median(alone), kCalls * kRounds, kRounds, kHolders, kPorts, holder_us.size(),
         median(holder_us));
  // Counts failed help and Reload_condition calls alike; their durations stay in the figures
  // above.
  if (failures) {
    printf("failed calls: %ld\n", failures.load());
    return 1;
  }
  return 0;
}
