// Whole short-lived processes, wall time from spawn to reaped exit: one `ctlbus call VeltoWmd
// help` against a minimal C client process doing the same exchange, `lanctl` with no word (its
// listing) against /bin/true. The programs take turns run by run. Beside lanctl are timed the
// steps of its start-up: the C++ runtime alone, liblinkcfg and what it links, its log set-up.
#include <cstdio>
#include <string>
#include <vector>

#include "proc.h"
#include "stats.h"
#include "wmd.h"

namespace {

using namespace bench;

constexpr int kWarmup = 20;
constexpr int kRuns = 500;

}  // namespace

int main() {
  temp_dir tmp;
  wmd_daemon daemon({}, tmp / "velto_wmd.out");

  const std::vector<std::string> env = {"LD_LIBRARY_PATH=" + lib_dir()};
  const spawn_spec cli({root_path("/usr/bin/ctlbus"), "call", kService, "help"}, env);
  const spawn_spec mini({BENCH_MINI_CLIENT}, env);
  const spawn_spec truth({"/bin/true"}, env);
  const spawn_spec lanctl({root_path("/usr/sbin/lanctl")}, env);
  const spawn_spec cxx({BENCH_EMPTY_CXX}, env);
  const spawn_spec linkcfg({BENCH_LINKCFG_START}, env);
  const spawn_spec log_setup({BENCH_LINKCFG_START, "init"}, env);
  const spawn_spec *programs[] = {&cli, &mini, &truth, &lanctl, &cxx, &linkcfg, &log_setup};
  constexpr int kPrograms = sizeof programs / sizeof programs[0];

  std::vector<double> times[kPrograms];
  for (int i = 0; i < kWarmup + kRuns; ++i) {
    for (int p = 0; p < kPrograms; ++p) {
      const double us = programs[p]->run_us();
      if (us < 0) fail(programs[p]->path() + " failed");
      if (i >= kWarmup) times[p].push_back(us);
    }
  }

  figure("cli_oneshot", median(times[0]), median(times[1]), "us", "<=1.3", 0);
  printf("  ctlbus call %s help: median %.0fus p99 %.0fus; minimal C client: median %.0fus p99 "
         "%.0fus (%d runs each, taking turns with the programs below, after %d warm-up runs)\n",
         kService, median(times[0]), p99(times[0]), median(times[1]), p99(times[1]), kRuns, kWarmup);
  printf("  /bin/true: median %.0fus p99 %.0fus\n", median(times[2]), p99(times[2]));
  figure("lanctl_listing", median(times[3]), median(times[2]), "us", "<=1.5", 0);
  printf("  (lanctl with no word: version lines and the listing, against /bin/true; %d runs each, "
         "standard output on /dev/null)\n",
         kRuns);
  printf("  steps: empty C++ program %.0fus, + liblinkcfg and the libraries it links %.0fus, "
         "+ INITIALIZE_LOG %.0fus, lanctl %.0fus (medians)\n",
         median(times[4]), median(times[5]), median(times[6]), median(times[3]));
  return 0;
}
