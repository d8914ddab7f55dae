// The installed daemon when its start cannot serve (no threads, no signal descriptor), a SIGTERM
// just before the bus takes the signals, and the descriptors it holds and opens: faults come from
// a preloaded library, which also records every descriptor made without close-on-exec.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "notify_socket.h"
#include "test_cases.h"
#include "test_netns.h"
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

// The descriptors of a process, each with whether it is close-on-exec (from fdinfo's flags).
std::vector<std::string> inheritable_descriptors(pid_t pid) {
  std::vector<std::string> found;
  const std::string proc = "/proc/" + std::to_string(pid);
  for (const auto &entry : std::filesystem::directory_iterator(proc + "/fd")) {
    const std::string fd = entry.path().filename();
    if (std::stoi(fd) <= 2) continue;
    std::istringstream info(read_file(proc + "/fdinfo/" + fd));
    std::string key, flags;
    while (info >> key && key != "flags:") {
    }
    info >> flags;
    if (flags.empty()) continue;  // closed meanwhile
    if ((std::stoul(flags, nullptr, 8) & 02000000) == 0) {
      std::error_code ec;
      found.push_back(fd + " -> " + std::filesystem::read_symlink(entry.path(), ec).string());
    }
  }
  return found;
}

using Descriptors = DaemonTest;

// A program the daemon runs inherits none of its descriptors: each is close-on-exec from its
// open on, the log and the short reads of the PID file, of /proc/PID/comm and of the routes
// included. The real library monitors lo in a network namespace of the daemon's own, where the
// next-hop test finds no gateway.
TEST_F(Descriptors, EveryOneIsCloseOnExecFromItsOpen) {
  const std::string audit = dir_ + "/inheritable";
  // A live process that is no velto_wmd: the guard reads its command name and goes on.
  std::ofstream(kPidFile, std::ios::trunc) << getpid();
  // Only what the daemon opens itself: none of the test program's descriptors (those of the test
  // runner among them) come through the exec.
  auto alone = [] {
    closefrom(3);
    own_network_namespace();
  };
  process daemon({kWmd, "-f"}, with_fault(real_env(), "VELTO_FAULT_FD_AUDIT=" + audit),
                 out_path("out"), dir_, alone);
  ASSERT_TRUE(wait_serving(daemon.pid())) << read_file(out_path("out"));
  const client_result nexthop = ctlbus({"call", "VeltoWmd", "Nexthop_Ping_Test"});
  EXPECT_EQ(nexthop.status, 0);
  EXPECT_NE(nexthop.out.find("\"error\" : -6"), std::string::npos) << nexthop.out;

  EXPECT_EQ(inheritable_descriptors(daemon.pid()), std::vector<std::string>{});
  daemon.signal(SIGTERM);
  const exit_info end = daemon.wait();
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 0);
  EXPECT_EQ(read_file(audit), "");
}

}  // namespace
}  // namespace e2e
