// The installed daemon when its start cannot serve (no threads, no signal descriptor) and a SIGTERM
// just before the bus takes the signals: faults come from a preloaded library.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "notify_socket.h"
#include "test_cases.h"
#include "test_root.h"

namespace e2e {
namespace {

const std::string kTwoPorts =
    R"("wan_info": {"map": {"p0": {"ifname": "wan0", "ip4_gw": "192.0.2.1", "isp_bw": 1000},
                           "p1": {"ifname": "wan1", "ip4_gw": "192.0.2.2", "isp_bw": 2000}}})";

// The environment that preloads the fault library with one switch set.
std::vector<std::string> with_fault(std::vector<std::string> env, const std::string &fault) {
  env.push_back("LD_PRELOAD=" WMD_FAULT_PRELOAD);
  env.push_back(fault);
  // A daemon built with AddressSanitizer wants its runtime first; the preload only wraps calls.
  const char *asan = getenv("ASAN_OPTIONS");
  env.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                "verify_asan_link_order=0");
  return env;
}

bool has(const std::vector<std::string> &lines, const std::string &line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

struct start_fault {
  const char *label;
  const char *fault;
  const char *error;  // the ERROR line's message, or its start
};

class FailedStart : public DaemonTest, public ::testing::WithParamInterface<start_fault> {};

// A start that cannot serve ends with 70 (restarted by the unit) and an ERROR line saying why,
// after every loaded interface has been destroyed; READY=1 is never sent.
TEST_P(FailedStart, EndsWith70AfterDestroyingTheInterfacesAndSaysNotReady) {
  const start_fault &c = GetParam();
  const std::string name = dir_ + "/notify";
  notify_socket manager(name);
  ASSERT_TRUE(manager.bound());
  std::vector<std::string> env = with_fault(double_env(kTwoPorts), c.fault);
  env.push_back("NOTIFY_SOCKET=" + name);
  process daemon({kWmd, "-f"}, env, out_path("out"), dir_);
  const exit_info end = daemon.wait();
  EXPECT_TRUE(end.exited) << "still serving, or ended by signal " << end.signo;
  EXPECT_EQ(end.code, 70);

  // The process has ended: whatever it sent is queued by now.
  EXPECT_EQ(manager.next(0), "");
  const std::vector<std::string> j = journal();
  ASSERT_EQ(created_ids(j).size(), 2u);
  std::vector<unsigned long> gone = destroyed_ids(j);
  std::sort(gone.begin(), gone.end());
  EXPECT_EQ(gone, (std::vector<unsigned long>{1, 2}));

  const std::vector<std::string> lines = log_lines();
  const std::string error = error_line(c.error);
  const auto at = std::find_if(lines.begin(), lines.end(), [&](const std::string &l) {
    return l.rfind(error, 0) == 0;
  });
  ASSERT_NE(at, lines.end()) << read_file(kLogFile);
  EXPECT_FALSE(has(lines, debug_line("===== Velto_WMD STOP =====")));
  // In the foreground the terminal is told too.
  EXPECT_NE(read_file(out_path("out")).find(std::string("velto_wmd: ") + c.error), std::string::npos)
      << read_file(out_path("out"));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FailedStart,
    ::testing::Values(start_fault{"NoThreads", "VELTO_FAULT_THREADS=1",
                                  "Start service: VeltoWmd failed"},
                      start_fault{"NoSignalDescriptor", "VELTO_FAULT_SIGNALFD=1",
                                  "Register signal: 2 failed: Too many open files."}),
    param_label<start_fault>);

using LateStartSignal = DaemonTest;

// A SIGTERM after the start-up load, while the bus is still taking the signals, waits for the
// service and shuts the daemon down in order, instead of ending it by its default effect.
TEST_F(LateStartSignal, WaitsForTheServiceAndShutsDownInOrder) {
  process daemon({kWmd, "-f"}, with_fault(double_env(kTwoPorts), "VELTO_FAULT_TERM_EARLY=1"),
                 out_path("out"), dir_);
  const exit_info end = daemon.wait();
  ASSERT_TRUE(end.exited) << "ended by signal " << end.signo;
  EXPECT_EQ(end.code, 0);
  const std::vector<std::string> j = journal();
  EXPECT_EQ(destroyed_ids(j).size(), 2u);
  EXPECT_EQ(std::count(j.begin(), j.end(), "Stop_nexthop_udp_test()"), 1);
  const std::vector<std::string> lines = log_lines();
  EXPECT_TRUE(has(lines, warning_line("onSignal: 15"))) << read_file(kLogFile);
  EXPECT_TRUE(has(lines, warning_line("onSignal done.")));
  EXPECT_EQ(lines.back(), debug_line("===== Velto_WMD STOP ====="));
}

}  // namespace
}  // namespace e2e
