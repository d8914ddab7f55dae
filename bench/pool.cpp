// The pool: time of Show_monitor_iface (every interface) and of Reload_monitor_iface with N = 10,
// 100 and 1000 pooled interfaces, per interface at 1000 against at 10; and the resident memory of
// velto_wmd serving 100 pooled interfaces against an idle program that links the same libraries.
// The WAN setup double serves the interfaces (no real ones, no journal), so that the daemon's own
// cost is what grows.
#include <ctlbus.h>
#include <json/json.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "double_script.h"
#include "load.h"
#include "proc.h"
#include "stats.h"
#include "wmd.h"

namespace {

using namespace bench;

const int kSizes[] = {10, 100, 1000};
constexpr int kRounds = 60;
constexpr int kPerRound = 5;
constexpr int kRssSamples = 5;
constexpr int kRssCalls = 200;

std::string info_key(int n) { return "/bench-" + std::to_string(n); }  // a path begins with /

Json::Value parse(const std::string &text) {
  Json::Value root;
  if (!Json::Reader().parse(text, root, false)) fail("reply is no JSON: " + text.substr(0, 200));
  return root;
}

std::string reload_body(int n) { return "{\"path\": \"" + info_key(n) + "\"}"; }

void reload(int n) {
  const Json::Value r = parse(call_wmd("Reload_monitor_iface", reload_body(n)));
  if (r["error"] != 0) fail("reload of " + std::to_string(n) + " interfaces failed");
}

// The pool holds exactly n interfaces, seen in the listing.
void check_listing(const std::string &reply, int n) {
  const Json::Value r = parse(reply);
  if (r["error"] != 0 || static_cast<int>(r["data"]["IFACE"].size()) != n)
    fail("listing does not show " + std::to_string(n) + " interfaces");
}

call_fn bus_call(const char *command, const std::string &body, std::string &last) {
  return [command, body, &last] {
    char *reply = nullptr;
    size_t len = 0;
    const int status = cbus_call(kService, command, body.data(), body.size(), 30000, &reply, &len);
    if (status == CBUS_OK) last.assign(reply, len);
    free(reply);
    return status == CBUS_OK;
  };
}

}  // namespace

int main() {
  temp_dir tmp;
  const std::string script = tmp / "script.json";
  std::vector<std::pair<std::string, int>> sizes;  // each size under a path of its own
  for (int n : kSizes) sizes.emplace_back(info_key(n), n);
  write_file(script, double_script(sizes));
  setup_double_in_place in_place(BENCH_SETUP_DOUBLE);
  const std::vector<std::string> env = {"VELTO_SETUP_SCRIPT=" + script};
  std::atomic<long> failures{0};
  std::string last;

  std::vector<double> show_us[3], reload_us[3];
  {
    wmd_daemon daemon(env, tmp / "velto_wmd.out");
    for (int r = 0; r < kRounds; ++r) {
      for (int s = 0; s < 3; ++s) {
        const int n = kSizes[s];
        reload(n);  // the timed reloads then replace n objects with n
        timed_calls(bus_call("Reload_monitor_iface", reload_body(n), last), kPerRound, reload_us[s],
                    failures);
        if (parse(last)["error"] != 0) fail("reload failed");
        timed_calls(bus_call("Show_monitor_iface", "", last), kPerRound, show_us[s], failures);
        check_listing(last, n);
      }
    }
  }

  // A fresh daemon, so that no memory of the larger pools is left in it.
  std::vector<double> wmd_kb, idle_kb;
  long wmd_anon = 0, idle_anon = 0;
  {
    wmd_daemon daemon(env, tmp / "velto_wmd_rss.out");
    reload(100);
    std::vector<double> untimed;
    for (int i = 0; i < kRssSamples; ++i) {
      timed_calls(bus_call("Show_monitor_iface", "", last), kRssCalls, untimed, failures);
      check_listing(last, 100);
      timed_calls(bus_call("help", "", last), kRssCalls, untimed, failures);
      wmd_kb.push_back(static_cast<double>(status_kb(daemon.pid(), "VmRSS")));
      wmd_anon = status_kb(daemon.pid(), "RssAnon");

      std::vector<std::string> idle_env = env;
      idle_env.push_back("LD_LIBRARY_PATH=" + lib_dir());
      child idle({BENCH_IDLE_LINKED}, idle_env, tmp / "idle.out");
      if (!idle.wait_stopped()) fail("the idle program did not come up");
      idle_kb.push_back(static_cast<double>(status_kb(idle.pid(), "VmRSS")));
      idle_anon = status_kb(idle.pid(), "RssAnon");
    }
  }

  auto per_iface = [](const std::vector<double> &v, int n) { return median(v) / n; };
  figure("pool_show_N", per_iface(show_us[2], 1000), per_iface(show_us[0], 10), "us/iface", "<=1.2");
  for (int s = 0; s < 3; ++s)
    printf("  pool_show_%d median %.0fus (%.2fus/iface) p99 %.0fus\n", kSizes[s], median(show_us[s]),
           per_iface(show_us[s], kSizes[s]), p99(show_us[s]));
  figure("pool_reload_N", per_iface(reload_us[2], 1000), per_iface(reload_us[0], 10), "us/iface",
         "<=1.2");
  for (int s = 0; s < 3; ++s)
    printf("  pool_reload_%d median %.0fus (%.2fus/iface) p99 %.0fus\n", kSizes[s],
           median(reload_us[s]), per_iface(reload_us[s], kSizes[s]), p99(reload_us[s]));
  printf("  (%d rounds, each N in turn: one untimed reload to N, %d timed reloads of N, %d timed "
         "listings; %d samples per figure and N)\n",
         kRounds, kPerRound, kPerRound, kRounds * kPerRound);
  figure("daemon_rss", median(wmd_kb), median(idle_kb), "KiB", "<=1.3", 0);
  printf("  (VmRSS of velto_wmd serving 100 pooled interfaces after every %d listings and %d help "
         "calls, against the idle program on the same libraries and script, median of %d; "
         "RssAnon %ld KiB against %ld KiB)\n",
         kRssCalls, kRssCalls, kRssSamples, wmd_anon, idle_anon);
  if (failures) {
    printf("failed calls: %ld\n", failures.load());
    return 1;
  }
  return 0;
}
