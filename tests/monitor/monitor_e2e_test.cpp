// The installed daemon monitors a real WAN: its network namespace holds vt0 (192.0.2.1), a veth
// whose other end vt1 (192.0.2.2, the gateway) lies in a second namespace. Both namespaces belong
// to the test; nothing is set up outside them. What the monitor sees reaches the client through
// Show_monitor_iface, and the bandwidth commands shape vt0 for real.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>

#include "test_json.h"
#include "test_netns.h"
#include "test_root.h"

namespace e2e {
namespace {

const std::string kRunDir = kRoot + "/var/run/network";

std::string port_info(const std::string &probe_members) {
  return R"({"ports": {"wan0": {"ifname": "vt0", "role": "wan", "ip4_gw": "192.0.2.2",
                                "isp_bw": 4000, "gateway_probe": {)" +
         probe_members + R"(}}},
             "rglinks": {"500": {"target": "192.0.2.2", "probes": 2}}})";
}

class MonitorE2E : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    if (HasFatalFailure()) return;
    saved_info_ = read_file(kInfoFile);
    near_ = std::make_unique<peer_ns>();
    far_ = std::make_unique<peer_ns>();
    ASSERT_TRUE(near_->ready() && far_->ready());
    // Made straight inside the two namespaces.
    ASSERT_EQ(quiet_shell("ip link add vt0 netns " + std::to_string(near_->pid()) +
                          " type veth peer name vt1 netns " + std::to_string(far_->pid())),
              0);
    ASSERT_EQ(near_->run("ip addr add 192.0.2.1/24 dev vt0 && ip link set vt0 up && "
                         "ip route add default via 192.0.2.2"),
              0);
    ASSERT_EQ(far_->run("ip addr add 192.0.2.2/24 dev vt1 && ip link set vt1 up"), 0);
    for (const char *f : {"/nexthop_test.json", "/rglink_test_500.json"})
      std::remove((kRunDir + f).c_str());
  }
  void TearDown() override {
    daemon_.reset();
    near_.reset();
    far_.reset();
    std::ofstream(kInfoFile, std::ios::trunc) << saved_info_;
    DaemonTest::TearDown();
  }

  void start_daemon() {
    const std::string ns = "/proc/" + std::to_string(near_->pid()) + "/ns/net";
    // As ip netns exec does: the namespace, and a sysfs that shows its interfaces.
    auto enter = [ns] {
      int fd = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) _exit(120);
      close(fd);
      if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        _exit(121);
      umount2("/sys", MNT_DETACH);
      if (mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) _exit(122);
    };
    daemon_ = std::make_unique<process>(std::vector<std::string>{kWmd, "-f"}, real_env(),
                                        out_path("out"), dir_, enter);
    ASSERT_TRUE(wait_serving(daemon_->pid()));
  }

  Json::Value call(const std::string &command, const std::string &body = "") {
    std::vector<std::string> args = {"call", "VeltoWmd", command};
    if (!body.empty()) args.push_back(body);
    const client_result r = ctlbus(args);
    EXPECT_EQ(r.status, 0) << command << " " << body << ": " << r.out;
    last_reply_ = r.out;
    return parse_json(r.out);
  }
  // vt0's state as Show_monitor_iface gives it.
  Json::Value shown() {
    Json::Value reply = call("Show_monitor_iface", R"({"ifname":"vt0"})");
    return reply.isObject() ? reply["data"]["IFACE"]["vt0"] : Json::Value();
  }
  bool shown_state(const char *state) {
    Json::Value st = shown();
    return st.isObject() && st["gateway_state"] == state;
  }
  std::string qdisc() const { return near_->out("tc qdisc show dev vt0"); }
  // The bus's events thread starts with the first subscription, under the lock that publishing
  // takes: once it runs, every later change reaches a listener.
  bool events_thread_runs() const {
    const std::string tasks = "/proc/" + std::to_string(daemon_->pid()) + "/task";
    std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(tasks.c_str()), closedir);
    for (dirent *t; dir && (t = readdir(dir.get()));)
      if (read_file(tasks + "/" + t->d_name + "/comm") == "cbus-events\n") return true;
    return false;
  }
  // The events a listener printed, one JSON line each.
  static std::vector<Json::Value> events_in(const std::string &file) {
    std::vector<Json::Value> out;
    for (const std::string &line : split_lines(read_file(file)))
      if (!line.empty() && line[0] == '{') out.push_back(parse_json(line));
    return out;
  }

  std::unique_ptr<peer_ns> near_, far_;
  std::unique_ptr<process> daemon_;
  std::string saved_info_;
  std::string last_reply_;
};

TEST_F(MonitorE2E, ShowCarriesTheMonitorAndTheShaping) {
  std::ofstream(kInfoFile, std::ios::trunc)
      << port_info(R"("interval_ms": 100, "timeout_ms": 300, "down_count": 3, "up_count": 2)");
  start_daemon();

  ASSERT_TRUE(wait_for([&] { return shown_state("online"); })) << last_reply_;
  std::cout << "$ ctlbus call VeltoWmd Show_monitor_iface '{\"ifname\":\"vt0\"}'\n" << last_reply_;
  Json::Value st = shown();
  EXPECT_EQ(st["gateway"], "192.0.2.2");
  EXPECT_EQ(st["gateway_reason"], "2 replies in a row");
  EXPECT_EQ(st["carrier"], 1);
  EXPECT_EQ(st["probe"], "raw socket");
  EXPECT_GE(st["since"].asInt64(), 0);
  EXPECT_GE(st["probes_sent"].asUInt(), 2u);
  EXPECT_TRUE(st["probes_lost"].isUInt());
  EXPECT_TRUE(st["loss_pct"].isNumeric());
  for (const char *m : {"avg", "min", "max", "stddev"}) EXPECT_TRUE(st["rtt_ms"][m].isNumeric()) << m;
  EXPECT_TRUE(st["rx_bps"].isUInt());
  EXPECT_TRUE(st["tx_bps"].isUInt());
  EXPECT_EQ(st["gateway_probe"]["interval_ms"], 100);
  EXPECT_EQ(st["shaping"], parse_json(R"({"rate_kbit": 4000, "applied": true, "reason": ""})"));
  EXPECT_NE(qdisc().find("rate 4Mbit"), std::string::npos) << qdisc();

  // The bandwidth command shapes the device.
  EXPECT_EQ(call("Reset_iface_bandwidth", R"({"ifname":"vt0","bandwidth":"8000"})")["error"], 0)
      << last_reply_;
  EXPECT_NE(qdisc().find("rate 8Mbit"), std::string::npos) << qdisc();
  EXPECT_EQ(shown()["shaping"]["rate_kbit"], 8000);

  // Reload_condition puts the file's settings in force, or says it could not.
  std::ofstream(kInfoFile, std::ios::trunc) << port_info(R"("interval_ms": 200, "up_count": 2, "hold_down_ms": 0)");
  EXPECT_EQ(call("Reload_condition")["error"], 0) << last_reply_;
  EXPECT_EQ(shown()["gateway_probe"]["interval_ms"], 200);
  std::ofstream(kInfoFile, std::ios::trunc) << port_info(R"("interval_ms": 5)");
  EXPECT_EQ(call("Reload_condition")["data"]["result"], "Reload condition failed.") << last_reply_;
  EXPECT_EQ(shown()["gateway_probe"]["interval_ms"], 200);

  // The gateway's link goes: offline at once, with no carrier.
  ASSERT_EQ(far_->run("ip link set vt1 down"), 0);
  ASSERT_TRUE(wait_for([&] { return shown_state("offline"); })) << last_reply_;
  st = shown();
  EXPECT_EQ(st["carrier"], 0);
  EXPECT_EQ(st["gateway_reason"], "no carrier");
  ASSERT_EQ(far_->run("ip link set vt1 up"), 0);
  ASSERT_TRUE(wait_for([&] { return shown_state("online"); })) << last_reply_;

  daemon_->signal(SIGTERM);
  const exit_info end = daemon_->wait();
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 0);
  // The daemon destroyed its objects, and their shaping went with them.
  EXPECT_EQ(qdisc().find("tbf"), std::string::npos) << qdisc();
  bool offline_logged = false;
  for (const std::string &line : log_lines())
    offline_logged |= strip_real_prefix(line) == "WARNING vt0: gateway 192.0.2.2 offline (no carrier)";
  EXPECT_TRUE(offline_logged) << read_file(kLogFile);
}

// An IPv6 gateway given to Add_monitor_iface is taken as it is and probed over ICMPv6.
TEST_F(MonitorE2E, AddTakesAnIpv6Gateway) {
  std::ofstream(kInfoFile, std::ios::trunc) << R"({"ports": {}})";
  ASSERT_EQ(near_->run("ip addr add 2001:db8:6::1/64 dev vt0 nodad"), 0);
  ASSERT_EQ(far_->run("ip addr add 2001:db8:6::2/64 dev vt1 nodad"), 0);
  start_daemon();
  const Json::Value reply =
      call("Add_monitor_iface", R"({"ifname":"vt0","gateway":"2001:db8:6::2","bandwidth":"4000"})");
  EXPECT_EQ(reply["error"], 0) << last_reply_;
  EXPECT_EQ(reply["data"]["result"], "Success.") << last_reply_;
  ASSERT_TRUE(wait_for([&] { return shown_state("online"); })) << last_reply_;
  const Json::Value st = shown();
  EXPECT_EQ(st["gateway"], "2001:db8:6::2");
  EXPECT_EQ(st["probe"], "raw socket");
  EXPECT_TRUE(st["rtt_ms"]["avg"].isNumeric()) << st;
  EXPECT_EQ(st["shaping"]["applied"], true) << st;

  daemon_->signal(SIGTERM);
  EXPECT_EQ(daemon_->wait().code, 0);
}

TEST_F(MonitorE2E, LinkTestResultsAreLeftForLaterReading) {
  std::ofstream(kInfoFile, std::ios::trunc) << port_info("");
  start_daemon();
  EXPECT_EQ(call("Nexthop_Ping_Test")["error"], 0) << last_reply_;
  EXPECT_EQ(call("Rglink_Ping_Test", R"({"rglink":"500"})")["error"], 0) << last_reply_;

  auto doc = [](const std::string &name) { return json_object_in(kRunDir + "/" + name); };
  ASSERT_TRUE(wait_for([&] { return doc("nexthop_test.json")["state"] == "done"; }))
      << read_file(kRunDir + "/nexthop_test.json");
  const Json::Value nexthop = doc("nexthop_test.json");
  EXPECT_EQ(nexthop["target"], "192.0.2.2");
  EXPECT_EQ(nexthop["target_is_gateway"], true);
  EXPECT_EQ(nexthop["reached"], true);
  EXPECT_EQ(nexthop["next_active_hop"], "192.0.2.2");

  ASSERT_TRUE(wait_for([&] { return doc("rglink_test_500.json")["state"] == "done"; }))
      << read_file(kRunDir + "/rglink_test_500.json");
  const Json::Value rglink = doc("rglink_test_500.json");
  EXPECT_EQ(rglink["target"], "192.0.2.2");
  EXPECT_EQ(rglink["received"], 2);

  daemon_->signal(SIGTERM);
  EXPECT_EQ(daemon_->wait().code, 0);
}

// A subscriber of the daemon's events (ctlbus listen) sees each change of the gateway, in order.
TEST_F(MonitorE2E, AListenerSeesTheGatewayGoOfflineAndOnlineAgainInOrder) {
  std::ofstream(kInfoFile, std::ios::trunc) << port_info(
      R"("interval_ms": 100, "timeout_ms": 200, "down_count": 3, "up_count": 2, "hold_down_ms": 0)");
  start_daemon();
  const std::string events = out_path("events");
  process listener({kCtlbus, "listen", "VeltoWmd", "wan.state"}, real_env(), events);
  ASSERT_TRUE(wait_for([&] { return events_thread_runs(); }));
  ASSERT_TRUE(wait_for([&] { return shown_state("online"); })) << last_reply_;

  // The gateway stops answering, then answers again.
  const std::string rules = out_path("quiet.nft");
  std::ofstream(rules) << "table ip quiet {\n chain in {\n  type filter hook input priority 0;\n"
                          "  icmp type echo-request drop\n }\n}\n";
  ASSERT_EQ(far_->run("nft -f " + rules), 0) << far_->out("nft -f " + rules);
  ASSERT_TRUE(wait_for([&] { return shown_state("offline"); })) << last_reply_;
  ASSERT_EQ(far_->run("nft delete table ip quiet"), 0);
  ASSERT_TRUE(wait_for([&] { return shown_state("online"); })) << last_reply_;

  auto changes = [&] { return events_in(events); };
  ASSERT_TRUE(wait_for([&] { return changes().size() >= 2 && changes().back()["data"]["new"] == "online"; }))
      << read_file(events);
  std::vector<Json::Value> seen = changes();
  std::cout << "$ ctlbus listen VeltoWmd wan.state\n" << read_file(events);
  // unknown to online may come first, when the listener was there before the first verdict.
  ASSERT_GE(seen.size(), 2u);
  ASSERT_LE(seen.size(), 3u) << read_file(events);
  const Json::Value &off = seen[seen.size() - 2]["data"], &on = seen.back()["data"];
  if (seen.size() == 3) {
    EXPECT_EQ(seen[0]["data"]["old"], "unknown");
    EXPECT_EQ(seen[0]["data"]["new"], "online");
  }
  for (const Json::Value &e : seen) {
    EXPECT_EQ(e["event"], "wan.state");
    EXPECT_EQ(e["data"]["ifname"], "vt0");
    EXPECT_EQ(e["data"]["gateway"], "192.0.2.2");
  }
  EXPECT_EQ(off["old"], "online");
  EXPECT_EQ(off["new"], "offline");
  EXPECT_EQ(off["reason"], "3 probes lost in a row");
  EXPECT_EQ(on["old"], "offline");
  EXPECT_EQ(on["new"], "online");
  EXPECT_EQ(on["reason"], "2 replies in a row");
  const std::int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(off["time"].asInt64(), on["time"].asInt64());
  EXPECT_GT(off["time"].asInt64(), now_ms - 120000);
  EXPECT_LE(on["time"].asInt64(), now_ms);

  // The daemon going away ends the listener with the status of a service that stopped.
  daemon_->signal(SIGTERM);
  EXPECT_EQ(daemon_->wait().code, 0);
  const exit_info end = listener.wait();
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 4) << read_file(events);
}

// ctlbus listen --reconnect follows the daemon across a restart: the change after it reaches the
// same listener, which told on its standard error that it subscribed again.
TEST_F(MonitorE2E, AListenerWithReconnectFollowsTheDaemonAcrossARestart) {
  std::ofstream(kInfoFile, std::ios::trunc) << port_info(
      R"("interval_ms": 100, "timeout_ms": 200, "down_count": 3, "up_count": 2, "hold_down_ms": 0)");
  start_daemon();
  const std::string events = out_path("events");
  process listener({kCtlbus, "listen", "VeltoWmd", "wan.state", "--reconnect"}, real_env(), events);
  ASSERT_TRUE(wait_for([&] { return events_thread_runs(); }));
  ASSERT_TRUE(wait_for([&] { return shown_state("online"); })) << last_reply_;

  daemon_->signal(SIGTERM);
  EXPECT_EQ(daemon_->wait().code, 0);
  ASSERT_TRUE(wait_for([&] { return file_has(events, "the service stopped; subscribing again"); }))
      << read_file(events);
  EXPECT_FALSE(has_ended(listener.pid())) << read_file(events);
  start_daemon();
  ASSERT_TRUE(wait_for([&] { return events_thread_runs(); })) << read_file(events);
  ASSERT_TRUE(wait_for([&] { return shown_state("online"); })) << last_reply_;

  const std::string rules = out_path("quiet.nft");
  std::ofstream(rules) << "table ip quiet {\n chain in {\n  type filter hook input priority 0;\n"
                          "  icmp type echo-request drop\n }\n}\n";
  ASSERT_EQ(far_->run("nft -f " + rules), 0) << far_->out("nft -f " + rules);
  auto went_offline = [&] {
    for (const Json::Value &e : events_in(events))
      if (e["data"]["old"] == "online" && e["data"]["new"] == "offline") return true;
    return false;
  };
  ASSERT_TRUE(wait_for(went_offline)) << read_file(events);
  std::cout << "$ ctlbus listen VeltoWmd wan.state --reconnect (velto_wmd restarted)\n" << read_file(events);
  EXPECT_TRUE(file_has(events, "ctlbus: VeltoWmd: subscribed again\n")) << read_file(events);
  EXPECT_FALSE(file_has(events, "warning")) << read_file(events);
  listener.signal(SIGINT);
  const exit_info end = listener.wait();
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 0);
}

// The link going down and up again: a link event each, before the gateway's change it makes.
TEST_F(MonitorE2E, ALinkGoingDownAndUpIsAnEventBeforeTheGatewayChange) {
  std::ofstream(kInfoFile, std::ios::trunc) << port_info(
      R"("interval_ms": 100, "timeout_ms": 200, "down_count": 3, "up_count": 2, "hold_down_ms": 0)");
  start_daemon();
  const std::string events = out_path("events");
  process listener({kCtlbus, "listen", "VeltoWmd"}, real_env(), events);
  ASSERT_TRUE(wait_for([&] { return events_thread_runs(); }));
  ASSERT_TRUE(wait_for([&] { return shown_state("online"); })) << last_reply_;
  ASSERT_EQ(far_->run("ip link set vt1 down"), 0);
  ASSERT_TRUE(wait_for([&] { return shown_state("offline"); })) << last_reply_;
  ASSERT_EQ(far_->run("ip link set vt1 up"), 0);
  ASSERT_TRUE(wait_for([&] { return shown_state("online"); })) << last_reply_;

  // From the first link event on: "event old>new (reason)".
  auto seen = [&] {
    std::vector<std::string> out;
    for (const Json::Value &e : events_in(events)) {
      if (out.empty() && e["event"] != "wan.link") continue;
      out.push_back(e["event"].asString() + " " + e["data"]["old"].asString() + ">" +
                    e["data"]["new"].asString() + " (" + e["data"]["reason"].asString() + ")");
      EXPECT_EQ(e["data"]["ifname"], "vt0") << e;
    }
    return out;
  };
  ASSERT_TRUE(wait_for([&] { return seen().size() >= 4; })) << read_file(events);
  EXPECT_EQ(seen(), (std::vector<std::string>{"wan.link up>down (no carrier)",
                                              "wan.state online>offline (no carrier)",
                                              "wan.link down>up (carrier)",
                                              "wan.state offline>online (2 replies in a row)"}))
      << read_file(events);
  listener.signal(SIGINT);
  const exit_info end = listener.wait();
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 0);
}

}  // namespace
}  // namespace e2e
