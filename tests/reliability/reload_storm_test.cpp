// Sixty-four clients loop Reload_monitor_iface over a large pool while SIGTERM comes: once the
// shutdown has begun no reload touches the pool any more (those still waiting are answered on the
// error path), so the daemon ends soon, in order, and every object it made is destroyed once.
#include <signal.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>

#include "reliability_support.h"
#include "sanitized.h"
#include "test_files.h"

namespace reliability {
namespace {

constexpr int kClients = 64;
constexpr int kPorts = 256;
const std::string kStormPath = "/storm/device_info.json";

// Device information of kPorts ports under kStormPath, for the double.
std::string storm_script() {
  std::string map;
  for (int i = 0; i < kPorts; ++i)
    map += std::string(i ? ", " : "") + "\"p" + std::to_string(i) + "\": {\"ifname\": \"wan" +
           std::to_string(i) + "\", \"ip4_gw\": \"192.0.2.1\", \"isp_bw\": 1000}";
  return "\"wan_info\": {\"paths\": {\"" + kStormPath + "\": {\"map\": {" + map + "}}}}";
}

const std::string kReloadExit = "Exit velto_wmd::77::reload_monitor_iface: ";

using ReloadStorm = ReliabilityTest;

TEST_F(ReloadStorm, SigtermAmidReloadsLetsNoneRunAfterTheShutdownBegan) {
  std::unique_ptr<process> daemon = start_daemon(storm_script());
  ASSERT_TRUE(daemon);
  const std::string body = "{\"path\": \"" + kStormPath + "\"}";

  std::atomic<int> answered{0};
  std::atomic<int> failed{0};      // replies that are not those of a reload or of a shutdown
  std::atomic<int> refused_at_shutdown{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&] {
      for (;;) {
        const call_result r = call_wmd("Reload_monitor_iface", body, 120000);
        if (r.status != CBUS_OK) break;  // the service is going away
        Json::Value reply;
        if (!well_formed(r.reply, "Reload_monitor_iface", &reply)) {
          ++failed;
          break;
        }
        if (reply["error"] == -3001 && reply["data"]["result"] == "UNSPEC error.")
          ++refused_at_shutdown;
        else if (reply["error"] != 0 || reply["data"]["result"] != "Success.")
          ++failed;
        ++answered;
      }
    });
  // Every client in its loop, each with a reload in progress or waiting.
  EXPECT_TRUE(wait_for([&] { return answered >= 2 * kClients; }, 120));
  daemon->signal(SIGTERM);
  const exit_info end = daemon->wait(120);  // a bound against a hang only
  for (std::thread &t : clients) t.join();
  EXPECT_TRUE(end.exited) << "signal " << end.signo << "\n" << daemon_output();
  EXPECT_EQ(end.code, 0) << daemon_output();
  EXPECT_EQ(failed, 0);

  // After the shutdown began, at most the one reload that held the pool then ran to its end:
  // reloads take turns, and a turn ends with its "Exit" line.
  const std::vector<std::string> lines = e2e::log_lines();
  const auto signalled = std::find(lines.begin(), lines.end(), warning_line("onSignal: 15"));
  ASSERT_NE(signalled, lines.end());
  const long reloads_after = std::count_if(signalled, lines.end(), [](const std::string &line) {
    return line.rfind(debug_line(kReloadExit), 0) == 0;
  });
  EXPECT_LE(reloads_after, 1) << "reloads that ran after the shutdown began";
  EXPECT_EQ(lines.back(), debug_line("===== Velto_WMD STOP ====="));

  // Every object destroyed once, the next-hop test stopped last.
  const size_t made = expect_destroyed_once_then_stopped(journal());
  std::cout << answered << " reloads answered, " << refused_at_shutdown << " of them refused at the shutdown; "
            << reloads_after << " ran after it began; " << made << " objects made\n";
}

// Reloads that arrive while one runs wait for a turn: each of the same path as the turn queued
// last joins it, so however many ask, one reload runs per turn, and every request still gets its
// own reply with its turn's outcome. A reload of another path, or one queued behind it, takes a
// turn of its own. The double makes each read of the device information take kReadMs.
constexpr int kReadMs = 1500;

struct turn_case {
  const char *label;
  // Paths of the requests, sent in groups: the first group's single request starts a read, the
  // later groups arrive (all at once within a group) while it runs, in group order.
  std::vector<std::vector<std::string>> groups;
  size_t reloads;  // reloads that run (their "Exit" lines)
};

const std::vector<turn_case> kTurns = {
    {"twenty of one path behind one", {{"/slow"}, std::vector<std::string>(20, "/slow")}, 2},
    {"another path in between takes its own turn",
     {{"/slow"}, {"/failing"}, std::vector<std::string>(6, "/slow")}, 3},
    {"a raised failure is every sharer's", {{"/slow"}, std::vector<std::string>(8, "/raising")}, 2},
};

struct turn_reply {
  std::string path;
  call_result r;
};

TEST_F(ReloadStorm, ReloadsWaitingForATurnShareOneRunAndEachIsAnswered) {
  const std::string info = R"("wan_info": {"paths": {
      "/slow": {"wait_ms": )" + std::to_string(kReadMs) + R"(, "map": {"p0": {"ifname": "wan0"}}},
      "/failing": {"result": -2},
      "/raising": {"throw": "unreadable"}}})";
  std::unique_ptr<process> daemon = start_daemon(info);
  ASSERT_TRUE(daemon);
  for (const turn_case &c : kTurns) {
    SCOPED_TRACE(c.label);
    const size_t log_from = e2e::log_lines().size();
    std::vector<std::thread> clients;
    std::vector<turn_reply> replies;
    size_t n = 0;
    for (const auto &g : c.groups) n += g.size();
    replies.resize(n);
    size_t k = 0;
    for (const auto &g : c.groups) {
      for (const std::string &path : g) {
        clients.emplace_back([&replies, k, path] {
          replies[k] = {path, call_wmd("Reload_monitor_iface", "{\"path\": \"" + path + "\"}", 60000)};
        });
        ++k;
      }
      // The next group comes while the first read runs.
      std::this_thread::sleep_for(std::chrono::milliseconds(kReadMs / 6));
    }
    for (std::thread &t : clients) t.join();

    for (const turn_reply &t : replies) {
      SCOPED_TRACE(t.path);
      ASSERT_EQ(t.r.status, CBUS_OK);
      Json::Value reply;
      ASSERT_TRUE(well_formed(t.r.reply, "Reload_monitor_iface", &reply));
      if (t.path == "/slow") {
        EXPECT_EQ(reply["data"]["result"], "Success.");
        EXPECT_EQ(reply["error"], 0);
      } else if (t.path == "/failing") {
        EXPECT_EQ(reply["data"]["result"], "Reload monitor iface failed.");
        EXPECT_EQ(reply["error"], -3001);
      } else {
        EXPECT_EQ(reply["data"]["result"], "UNSPEC error.");
        EXPECT_EQ(reply["error"], -3001);
      }
    }
    const std::vector<std::string> all = e2e::log_lines();
    const std::vector<std::string> lines(all.begin() + long(log_from), all.end());
    const size_t ran = size_t(std::count_if(lines.begin(), lines.end(), [](const std::string &line) {
      return line.rfind(debug_line(kReloadExit), 0) == 0;
    }));
    const size_t raising = std::count(c.groups.back().begin(), c.groups.back().end(), "/raising");
    // A raised reload logs no "Exit" line; each of its sharers logs the error it was answered with.
    EXPECT_EQ(ran + (raising ? 1 : 0), c.reloads);
    EXPECT_EQ(count_of(lines, debug_line("command: Reload_monitor_iface")), n);
    EXPECT_EQ(count_of(lines, error_line("Error: unreadable")), raising);
  }
  stop_daemon(*daemon);
}

int threads_of(pid_t pid) {
  int n = 0;
  if (DIR *d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
    while (const dirent *e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

std::vector<std::string> mappings_of(pid_t pid) {
  return read_lines("/proc/" + std::to_string(pid) + "/maps");
}

// A burst of reloads that each hold a request thread while they wait for their turn makes the bus
// add dozens of threads, which end once idle. Their stacks go with them: the daemon is left with
// the mappings it had before the burst (a stack the C library kept for reuse would stay mapped,
// with the pages its thread used at the top still resident).
TEST_F(ReloadStorm, StacksOfRequestThreadsThatEndedAreGivenBack) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's runtime maps memory of its own under load";
  constexpr int kBurst = 48;
  std::unique_ptr<process> daemon = start_daemon(
      R"("wan_info": {"paths": {"/slow": {"wait_ms": 300, "map": {"p0": {"ifname": "wan0"}}}}})");
  ASSERT_TRUE(daemon);
  const pid_t pid = daemon->pid();
  ASSERT_EQ(call_wmd("Reload_monitor_iface", "{\"path\": \"/slow\"}", 60000).status, CBUS_OK);
  const int idle_threads = threads_of(pid);
  const std::vector<std::string> idle = mappings_of(pid);

  std::atomic<bool> going{true};
  std::atomic<int> bad{0};
  int peak = idle_threads;
  std::vector<std::thread> clients;
  for (int i = 0; i < kBurst; ++i)
    clients.emplace_back([&] {
      while (going) {
        const call_result r = call_wmd("Reload_monitor_iface", "{\"path\": \"/slow\"}", 60000);
        bad += r.status != CBUS_OK || !well_formed(r.reply, "Reload_monitor_iface");
      }
    });
  // Until most clients hold a thread of their own (a bound against a hang only).
  EXPECT_TRUE(wait_for([&] { return (peak = std::max(peak, threads_of(pid))) >= idle_threads + kBurst / 2; }, 60));
  going = false;
  for (std::thread &t : clients) t.join();
  EXPECT_EQ(bad, 0);
  ASSERT_GE(peak, idle_threads + kBurst / 2) << "the burst added too few threads to show anything";

  EXPECT_TRUE(wait_for([&] { return threads_of(pid) <= idle_threads; }, 60)) << threads_of(pid);
  const std::vector<std::string> after = mappings_of(pid);
  // A few mappings may come with the load (a second malloc arena); a kept stack is two (its guard
  // and itself), and the C library keeps up to 40 MiB of them.
  std::string added;
  for (const std::string &m : after)
    if (std::find(idle.begin(), idle.end(), m) == idle.end()) added += "\n  " + m;
  EXPECT_LE(after.size(), idle.size() + 6) << peak << " threads at the peak; mappings not there before:" << added;
  stop_daemon(*daemon);
}

}  // namespace
}  // namespace reliability
