// Sixty-four clients send a mix of pool commands to the daemon while SIGTERM arrives at a random
// moment: the daemon ends in order, every object it made is destroyed once, and every request is
// either answered in full or refused because the service is going away.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <thread>

#include "reliability_support.h"

namespace reliability {
namespace {

constexpr int kClients = 64;
constexpr int kPerClient = 100;  // the most any client sends

struct outcome {
  std::string command;
  int status = 0;
  std::string reply;
  bool after_signal = false;
};

constexpr int kPorts = 24;  // in the device information: a reload fills the pool with them
constexpr int kNames = 32;

// Device information of kPorts WAN ports, wan0 to wan23, as the double's script gives it. A full
// pool makes the shutdown's emptying take a while, so that requests meet it.
std::string ports_script() {
  std::string map;
  for (int i = 0; i < kPorts; ++i) {
    map += std::string(i ? ", " : "") + "\"p" + std::to_string(i) + "\": {\"ifname\": \"wan" +
           std::to_string(i) + "\", \"ip4_gw\": \"192.0.2.1\", \"isp_bw\": 1000}";
  }
  return "\"wan_info\": {\"map\": {" + map + "}}";
}

// One request of the mix, on one of kNames names, most of them also in the device information.
std::pair<std::string, std::string> pick_request(std::mt19937 &rng) {
  const std::string name = "wan" + std::to_string(rng() % kNames);
  const std::string ifname = "\"ifname\": \"" + name + "\"";
  switch (rng() % 20) {
    case 0: case 1: case 2: case 3: case 4:
      return {"Add_monitor_iface", "{" + ifname + ", \"gateway\": \"192.0.2.7\", \"bandwidth\": \"900\"}"};
    case 5: case 6: case 7: case 8:
      return {"Del_monitor_iface", "{" + ifname + "}"};
    case 9: case 10:
      return {"Show_monitor_iface", ""};
    case 11: case 12:
      return {"Show_monitor_iface", "{" + ifname + "}"};
    case 13: case 14:
      return {"Reload_monitor_iface", "{}"};
    case 15: case 16: case 17:
      return {"Reset_iface_bandwidth", "{" + ifname + ", \"bandwidth\": \"" + std::to_string(100 + rng() % 900) + "\"}"};
    default:
      return {"Setup_debug", "{\"debug\": \"" + std::to_string(rng() % 4) + "\"}"};
  }
}

class Load : public ReliabilityTest {
 protected:
  // One daemon's life: started, loaded by the clients, signalled, checked.
  void one_round(unsigned seed);
};

// A request in progress meets the signal only now and then, so the daemon's life is run a few
// times, each with its own moment.
constexpr int kRounds = 3;

TEST_F(Load, SignalAtARandomMomentUnderSixtyFourClientsLosesNothing) {
  const unsigned seed = std::random_device{}();
  RecordProperty("seed", std::to_string(seed));
  for (int round = 0; round < kRounds && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + " of seed " + std::to_string(seed));
    one_round(seed + unsigned(round) * 1000);
  }
}

void Load::one_round(unsigned seed) {
  // Each life has a log and a journal of its own.
  std::filesystem::remove(e2e::kLogFile);
  std::ofstream(journal_path_, std::ios::trunc).close();

  std::mt19937 rng(seed);
  // The moment, counted in answered requests so that it does not depend on the machine's speed.
  const int signal_after = int(kClients * 5 + rng() % (kClients * kPerClient / 2));
  std::cout << "seed " << seed << ", SIGTERM after " << signal_after << " replies\n";

  std::unique_ptr<process> daemon = start_daemon(ports_script());
  ASSERT_TRUE(daemon);

  std::atomic<int> answered{0};
  std::atomic<bool> signalled{false};
  std::vector<std::vector<outcome>> outcomes(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      std::mt19937 own(seed + unsigned(i) + 1);
      for (int n = 0; n < kPerClient; ++n) {
        const auto request = pick_request(own);
        const call_result r = call_wmd(request.first, request.second);
        outcomes[size_t(i)].push_back({request.first, r.status, r.reply, signalled.load()});
        if (r.status != CBUS_OK) break;  // the service is going away
        if (++answered == signal_after) {
          signalled = true;  // before the signal, so that every refusal it causes sees it
          daemon->signal(SIGTERM);
        }
      }
    });
  }
  for (std::thread &t : clients) t.join();
  if (!signalled.exchange(true)) daemon->signal(SIGTERM);  // every client finished first

  const exit_info end = daemon->wait();
  EXPECT_TRUE(end.exited) << "signal " << end.signo << "\n" << daemon_output();
  EXPECT_EQ(end.code, 0) << daemon_output();

  // Every request: a whole, well-formed reply, or a refusal once the signal was sent.
  std::map<std::string, int> replies;
  int refused = 0, requests = 0, answered_after_signal = 0;
  for (const auto &client : outcomes) {
    for (const outcome &o : client) {
      ++requests;
      if (o.status == CBUS_OK) {
        EXPECT_TRUE(well_formed(o.reply, o.command));
        ++replies[o.command];
        answered_after_signal += o.after_signal ? 1 : 0;
        continue;
      }
      EXPECT_EQ(o.status, CBUS_ERR_NO_SERVICE) << o.command << ": " << cbus_strerror(o.status);
      EXPECT_TRUE(o.after_signal) << o.command << " refused before the signal";
      ++refused;
    }
  }
  int answered_total = 0;
  for (const auto &r : replies) answered_total += r.second;
  EXPECT_GE(answered_total, std::min(signal_after, kClients * kPerClient));

  const size_t made = expect_destroyed_once_then_stopped(journal());

  // Each handled request was answered, and none was handled once on_signal had emptied the
  // pool: cbus_stop returned only after the request threads had finished.
  const std::vector<std::string> lines = e2e::log_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), debug_line("===== Velto_WMD STOP ====="));
  EXPECT_EQ(count_of(lines, warning_line("onSignal: 15")), 1u);
  // cbus_start returned, so no request thread was left: the service was released.
  EXPECT_EQ(count_of(lines, debug_line("ctlbus free done.")), 1u);
  const auto done = std::find(lines.begin(), lines.end(), warning_line("onSignal done."));
  ASSERT_NE(done, lines.end());
  const std::string command_line = debug_line("command: ");
  auto is_load_command = [&](const std::string &line) {
    return line.rfind(command_line, 0) == 0 && line != debug_line("command: help");
  };
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), is_load_command), answered_total);
  EXPECT_EQ(std::count_if(done, lines.end(), is_load_command), 0);

  std::cout << "requests " << requests << ", answered " << answered_total << ", refused at shutdown "
            << refused << ", answered after the signal was sent " << answered_after_signal << ", objects made "
            << made << ", each destroyed once\n";
  for (const auto &r : replies) std::cout << "  " << r.first << ": " << r.second << "\n";
}

}  // namespace
}  // namespace reliability
