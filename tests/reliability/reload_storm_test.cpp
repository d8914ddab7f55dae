// Sixty-four clients loop Reload_monitor_iface over a large pool while SIGTERM comes: once the
// shutdown has begun no reload touches the pool any more (those still waiting are answered on the
// error path), so the daemon ends soon, in order, and every object it made is destroyed once.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <thread>

#include "reliability_support.h"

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

  // After the shutdown began, at most the one reload that held the pool then ran to its end; one
  // that had left the pool just before may log its end after the signal's line.
  const std::vector<std::string> lines = e2e::log_lines();
  const auto signalled = std::find(lines.begin(), lines.end(), warning_line("onSignal: 15"));
  ASSERT_NE(signalled, lines.end());
  const long reloads_after = std::count_if(signalled, lines.end(), [](const std::string &line) {
    return line.rfind(debug_line(kReloadExit), 0) == 0;
  });
  EXPECT_LE(reloads_after, 2) << "reloads that ran after the shutdown began";
  EXPECT_EQ(lines.back(), debug_line("===== Velto_WMD STOP ====="));

  // Every object destroyed once, the next-hop test stopped last.
  const size_t made = expect_destroyed_once_then_stopped(journal());
  std::cout << answered << " reloads answered, " << refused_at_shutdown << " of them refused at the shutdown; "
            << reloads_after << " ran after it began; " << made << " objects made\n";
}

}  // namespace
}  // namespace reliability
