// The installed daemon monitors a real WAN: its network namespace holds vt0 (192.0.2.1), a veth
// whose other end vt1 (192.0.2.2, the gateway) lies in a second namespace. Both namespaces belong
// to the test; nothing is set up outside them. What the monitor sees reaches the client through
// Show_monitor_iface, and the bandwidth commands shape vt0 for real.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <regex>

#include "test_json.h"
#include "test_netns.h"
#include "test_root.h"

namespace e2e {
namespace {

// The link tests leave their results here, one JSON file per test.
const std::string kRunDir = kRoot + "/var/run/network";

// probe_members is pasted in as raw JSON members, and an empty string leaves gateway_probe an
// empty object. The other values return in the tests' expectations: isp_bw 4000 as the 4Mbit
// shaping rate, and probes 2 as the two replies received by link test 500.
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
    // A fatal assertion in the base SetUp returns only from that function, so the failure has to
    // be looked for here.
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
    // A file left from an earlier run could already say "done" and end a test's wait before the
    // new result is written.
    for (const char *f : {"/nexthop_test.json", "/rglink_test_500.json"})
      std::remove((kRunDir + f).c_str());
  }
  void TearDown() override {
    // The daemon is let go first, while both namespaces are still held, and the saved file goes
    // back only afterwards. Resetting daemon_ does nothing if the test stopped before
    // start_daemon().
    daemon_.reset();
    near_.reset();
    far_.reset();
    std::ofstream(kInfoFile, std::ios::trunc) << saved_info_;
    DaemonTest::TearDown();
  }

  void start_daemon() {
    daemon_ = std::make_unique<process>(std::vector<std::string>{kWmd, "-f"}, real_env(),
                                        out_path("out"), dir_, enter_net_ns_of(near_->pid()));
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
  // The daemon on these probe settings, a listener of its events (of one kind; empty: all) into
  // `events`, and the gateway online.
  std::unique_ptr<process> listening_online(const std::string &members, const std::string &kind,
                                            const std::string &events) {
    std::ofstream(kInfoFile, std::ios::trunc) << port_info(members);
    start_daemon();
    std::vector<std::string> args = {kCtlbus, "listen", "VeltoWmd"};
    if (!kind.empty()) args.push_back(kind);
    auto listener = std::make_unique<process>(args, real_env(), events);
    EXPECT_TRUE(wait_for([&] { return events_thread_runs(); }));
    EXPECT_TRUE(wait_for([&] { return shown_state("online"); })) << last_reply_;
    return listener;
  }
  // The gateway drops every echo request from now on.
  void silence_gateway() {
    const std::string rules = out_path("quiet.nft");
    std::ofstream(rules) << "table ip quiet {\n chain in {\n  type filter hook input priority 0;\n"
                            "  icmp type echo-request drop\n }\n}\n";
    ASSERT_EQ(far_->run("nft -f " + rules), 0) << far_->out("nft -f " + rules);
  }
  // The events a listener printed, one JSON line each.
  static std::vector<Json::Value> events_in(const std::string &file) {
    std::vector<Json::Value> out;
    for (const std::string &line : split_lines(read_file(file)))
      if (!line.empty() && line[0] == '{') out.push_back(parse_json(line));
    return out;
  }

  // Members are destroyed in reverse order, so daemon_ goes before the namespaces here too.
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
  // up_count is 2, so being online already implies two probes sent.
  EXPECT_GE(st["probes_sent"].asUInt(), 2u);
  EXPECT_TRUE(st["probes_lost"].isUInt());
  EXPECT_TRUE(st["loss_pct"].isNumeric());
  for (const char *m : {"avg", "min", "max", "stddev"}) EXPECT_TRUE(st["rtt_ms"][m].isNumeric()) << m;
  EXPECT_TRUE(st["rx_bps"].isUInt());
  EXPECT_TRUE(st["tx_bps"].isUInt());
  EXPECT_EQ(st["gateway_probe"]["interval_ms"], 100);
  // The rate comes from isp_bw in the file; the next line checks that the kernel holds it too,
  // where tc prints 4000 kbit as 4Mbit.
  EXPECT_EQ(st["shaping"], parse_json(R"({"rate_kbit": 4000, "applied": true, "reason": ""})"));
  EXPECT_NE(qdisc().find("rate 4Mbit"), std::string::npos) << qdisc();

  // The bandwidth command shapes the device.
  EXPECT_EQ(call("Reset_iface_bandwidth", R"({"ifname":"vt0","bandwidth":"8000"})")["error"], 0)
      << last_reply_;
  // The bandwidth went in as the string "8000"; tc shows it as 8Mbit and the status as the number
  // 8000.
  EXPECT_NE(qdisc().find("rate 8Mbit"), std::string::npos) << qdisc();
  EXPECT_EQ(shown()["shaping"]["rate_kbit"], 8000);

  // Reload_condition puts the file's settings in force, or says it could not.
  std::ofstream(kInfoFile, std::ios::trunc) << port_info(R"("interval_ms": 200, "up_count": 2, "hold_down_ms": 0)");
  EXPECT_EQ(call("Reload_condition")["error"], 0) << last_reply_;
  EXPECT_EQ(shown()["gateway_probe"]["interval_ms"], 200);
  std::ofstream(kInfoFile, std::ios::trunc) << port_info(R"("interval_ms": 5)");
  EXPECT_EQ(call("Reload_condition")["data"]["result"], "Reload condition failed.") << last_reply_;
  // The refused file asked for 5, yet the 200 from the last good reload is still in force.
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
  // Waiting comes before the qdisc check, so the daemon has finished its clean-up. The namespace
  // is held by near_, so vt0 is still there to look at.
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
  // With no ports in the file, the monitor can come only from the Add command.
  std::ofstream(kInfoFile, std::ios::trunc) << R"({"ports": {}})";
  // nodad skips duplicate address detection, during which a new IPv6 address is tentative and
  // cannot yet be used.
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
  // Replies are counted: first the link carries traffic and the gateway's address is resolved.
  ASSERT_TRUE(wait_for([&] { return shown_state("online"); })) << last_reply_;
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

// ---- limits on what hooks, link tests, probe settings and the device information can make the
// daemon do ----

const std::string kConfDir = kRoot + "/etc/networkmanagement";
const std::string kHookDir = kConfDir + "/wan.d";

// A folder of the configuration made for one test, with its mode and owner, and gone after it.
struct made_folder {
  explicit made_folder(const std::string &p, uid_t uid = 0) : path(p) {
    std::filesystem::remove_all(path);
    EXPECT_EQ(mkdir(path.c_str(), 0755), 0) << path;
    EXPECT_EQ(chmod(path.c_str(), 0755), 0);
    EXPECT_EQ(chown(path.c_str(), uid, 0), 0);
  }
  ~made_folder() { std::filesystem::remove_all(path); }
  std::string path;
};

void executable(const std::string &path, const std::string &body, uid_t uid = 0) {
  std::ofstream(path, std::ios::trunc) << "#!/bin/sh\n" << body;
  EXPECT_EQ(chmod(path.c_str(), 0755), 0) << path;
  EXPECT_EQ(chown(path.c_str(), uid, 0), 0) << path;
}

bool log_has(const std::string &text) {
  return read_file(kLogFile).find(text) != std::string::npos;
}

// A hook named by the folder is swapped for a file of uid 65534 while the hook before it runs:
// what runs is the file that was checked, or nothing.
struct swap_case {
  const char *name;
  // Makes 20-b and the file of uid 65534 that 10-a moves into its place; gives that move.
  std::function<std::string(const std::string &evil_dir, const std::string &mark)> make;
  const char *logged;  // the skip's reason
};

class HookSwap : public MonitorE2E, public ::testing::WithParamInterface<swap_case> {};

TEST_P(HookSwap, TheFileRunIsTheFileChecked) {
  std::ofstream(kInfoFile, std::ios::trunc) << port_info(R"("interval_ms": 100, "up_count": 1)");
  made_folder hooks(kHookDir), evil(kConfDir + "/evil", 65534);
  const std::string mark = out_path("ran-as-root"), record = out_path("record");
  const std::string move = GetParam().make(evil.path, mark);
  executable(kHookDir + "/10-a", move + "\necho 10 >> " + record + "\n");
  executable(kHookDir + "/30-c", "echo 30 >> " + record + "\n");
  start_daemon();
  ASSERT_TRUE(wait_for([&] { return split_lines(read_file(record)).size() >= 2; }))
      << read_file(kLogFile);
  EXPECT_EQ(split_lines(read_file(record)), (std::vector<std::string>{"10", "30"}));
  EXPECT_FALSE(std::filesystem::exists(mark)) << "a file of uid 65534 ran as root";
  EXPECT_TRUE(log_has(std::string("hook 20-b: skipped, ") + GetParam().logged))
      << read_file(kLogFile);
  daemon_->signal(SIGTERM);
  EXPECT_EQ(daemon_->wait().code, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, HookSwap,
    ::testing::Values(
        swap_case{"ReplacedInTheFolder",
                  [](const std::string &, const std::string &mark) {
                    executable(kHookDir + "/20-b", "exit 0\n");
                    executable(kHookDir + "/.20-b.new", "echo x > " + mark + "\n", 65534);
                    return "mv -f " + kHookDir + "/.20-b.new " + kHookDir + "/20-b";
                  },
                  "owned by uid 65534, not by root"},
        swap_case{"LinkIntoAFolderOfAnother",
                  [](const std::string &evil, const std::string &mark) {
                    executable(evil + "/x", "exit 0\n");
                    executable(evil + "/x.new", "echo x > " + mark + "\n", 65534);
                    EXPECT_EQ(symlink((evil + "/x").c_str(), (kHookDir + "/20-b").c_str()), 0);
                    return "mv -f " + evil + "/x.new " + evil + "/x";
                  },
                  "owned by uid 65534, not by root"}),
    [](const ::testing::TestParamInfo<swap_case> &p) { return std::string(p.param.name); });

// Links are still followed where every folder on the way is safe; a link through a folder of
// another uid is refused even while its file is root's.
TEST_F(MonitorE2E, HookLinksAreFollowedThroughSafeFoldersOnly) {
  std::ofstream(kInfoFile, std::ios::trunc) << port_info(R"("interval_ms": 100, "up_count": 1)");
  made_folder hooks(kHookDir), safe(kConfDir + "/hooks-lib"), evil(kConfDir + "/evil", 65534);
  const std::string record = out_path("record");
  executable(safe.path + "/a", "echo safe >> " + record + "\n");
  executable(evil.path + "/b", "echo evil >> " + record + "\n");
  ASSERT_EQ(symlink((safe.path + "/a").c_str(), (kHookDir + "/10-safe").c_str()), 0);
  ASSERT_EQ(symlink((evil.path + "/b").c_str(), (kHookDir + "/20-evil").c_str()), 0);
  executable(kHookDir + "/30-last", "echo last >> " + record + "\n");
  start_daemon();
  ASSERT_TRUE(wait_for([&] { return split_lines(read_file(record)).size() >= 2; }))
      << read_file(kLogFile);
  EXPECT_EQ(split_lines(read_file(record)), (std::vector<std::string>{"safe", "last"}));
  EXPECT_TRUE(log_has("hook 20-evil: skipped, link through " + evil.path +
                      " owned by uid 65534, not by root"))
      << read_file(kLogFile);
  daemon_->signal(SIGTERM);
  EXPECT_EQ(daemon_->wait().code, 0);
}

// A hook whose output never ends is stopped at its time limit, its output logged up to the bound
// and the rest counted; another interface's hooks run meanwhile, and SIGTERM ends the daemon
// while such a hook runs.
TEST_F(MonitorE2E, AHookThatWritesWithoutEndIsStoppedAndHoldsUpNothing) {
  std::ofstream(kInfoFile, std::ios::trunc) << port_info(
      R"("interval_ms": 100, "timeout_ms": 200, "down_count": 3, "up_count": 1, "hold_down_ms": 0)");
  made_folder hooks(kHookDir);
  const std::string record = out_path("record");
  executable(kHookDir + "/10-flood", "echo \"$IFNAME $ACTION\" >> " + record +
                                         "\n[ \"$IFNAME\" = vt0 ] && exec yes\nexit 0\n");
  start_daemon();
  auto recorded = [&](const std::string &line) {
    const std::vector<std::string> lines = split_lines(read_file(record));
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  ASSERT_TRUE(wait_for([&] { return recorded("vt0 online"); })) << read_file(kLogFile);
  EXPECT_EQ(call("Add_monitor_iface", R"({"ifname":"lo","gateway":"127.0.0.1","bandwidth":"1000"})")["error"], 0)
      << last_reply_;
  EXPECT_TRUE(wait_for([&] { return recorded("lo online"); })) << "held up by vt0's hook";
  const std::string tag = "hook 10-flood (vt0 online): ";
  ASSERT_TRUE(wait_for([&] { return log_has(tag + "killed by signal 15"); }, 60));
  EXPECT_TRUE(log_has(tag + "time limit of 10000 ms reached, stopped"));
  const std::string log = read_file(kLogFile);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, std::regex("hook 10-flood \\(vt0 online\\): ([0-9]+) bytes of "
                                                    "output dropped, over 65536 bytes")))
      << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
  EXPECT_GT(std::stoull(m[1]), 0u);

  // It floods again for the next change, and SIGTERM comes while it does.
  ASSERT_EQ(far_->run("ip link set vt1 down"), 0);
  ASSERT_TRUE(wait_for([&] { return recorded("vt0 offline"); })) << read_file(kLogFile);
  daemon_->signal(SIGTERM);
  const exit_info end = daemon_->wait(20);
  EXPECT_TRUE(end.exited) << "still running 20 s after SIGTERM";
  EXPECT_EQ(end.code, 0);
  EXPECT_TRUE(log_has("hook 10-flood (vt0 offline): stopped, the hooks are stopping"));
}

// Regional-link probes run one per link and at most 64 at once: every start beyond answers the
// busy code, and the daemon's threads stay bounded however many links are asked for.
TEST_F(MonitorE2E, LinkTestsAreBoundedPerLinkAndInAll) {
  std::string links;
  for (int port = 1000; port < 1200; ++port)
    links += std::string(links.empty() ? "" : ", ") + "\"" + std::to_string(port) +
             R"(": {"target": "192.0.2.2", "probes": 10})";
  std::ofstream(kInfoFile, std::ios::trunc)
      << R"({"ports": {"wan0": {"ifname": "vt0", "role": "wan", "ip4_gw": "192.0.2.2"}}, "rglinks": {)"
      << links << "}}";
  start_daemon();
  const std::string tasks = "/proc/" + std::to_string(daemon_->pid()) + "/task";
  auto threads = [&] {
    int n = 0;
    for (const auto &t : std::filesystem::directory_iterator(tasks)) n += !t.path().empty();
    return n;
  };
  const int before = threads();
  EXPECT_EQ(call("Rglink_Ping_Test", R"({"rglink":"1000"})")["error"], 0) << last_reply_;
  EXPECT_EQ(call("Rglink_Ping_Test", R"({"rglink":"1000"})")["error"], -3) << last_reply_;
  int started = 1, busy = 1, most = 0;
  for (int port = 1001; port < 1200; ++port) {
    const Json::Value reply = call("Rglink_Ping_Test", "{\"rglink\":\"" + std::to_string(port) + "\"}");
    if (reply["error"] == 0)
      ++started;
    else if (reply["error"] == -3)
      ++busy;
    else
      ADD_FAILURE() << last_reply_;
    most = std::max(most, threads());
  }
  EXPECT_EQ(started + busy, 201);
  EXPECT_GT(busy, 1);
  // Each probe is one thread; the daemon's own request threads may come and go beside them.
  EXPECT_LE(most, before + 64 + 16) << "threads before: " << before;
  EXPECT_EQ(ctlbus({"help", "VeltoWmd"}).status, 0);
  daemon_->signal(SIGTERM);
  EXPECT_EQ(daemon_->wait().code, 0);
}

// 1,024 ports, each a device of its own (512 veth pairs), at the shortest probe interval and
// timeout: the daemon still comes up, serves, makes its objects anew at reloads and shuts down.
TEST_F(MonitorE2E, TheShortestProbeSettingsAtTheMostPortsStillServe) {
  std::string ports, devices;
  for (int i = 0; i < 1024; ++i) {
    const std::string dev = (i % 2 ? "f" : "e") + std::to_string(i / 2);
    if (i % 2 == 0)
      devices += "link add " + dev + " type veth peer name f" + std::to_string(i / 2) + "\n";
    devices += "link set " + dev + " up\n";
    ports += std::string(i ? ", " : "") + "\"wan" + std::to_string(i) + "\": {\"ifname\": \"" + dev +
             R"(", "role": "wan", "ip4_gw": "127.0.0.1", "gateway_probe": )"
             R"({"interval_ms": 10, "timeout_ms": 10}})";
  }
  std::ofstream(out_path("devices"), std::ios::trunc) << devices;
  ASSERT_EQ(near_->run("ip -batch " + out_path("devices")), 0);
  std::ofstream(kInfoFile, std::ios::trunc) << "{\"ports\": {" << ports << "}}";
  start_daemon();  // within the bound of wait_serving
  const Json::Value shown_all = call("Show_monitor_iface");
  EXPECT_EQ(shown_all["error"], 0) << last_reply_.substr(0, 500);
  EXPECT_EQ(ctlbus({"help", "VeltoWmd"}).status, 0);
  auto lo_probes = [&] {
    const Json::Value reply = call("Show_monitor_iface", R"({"ifname":"e0"})");
    return reply.isObject() ? reply["data"]["IFACE"]["e0"]["probes_sent"].asUInt() : 0u;
  };
  ASSERT_TRUE(wait_for([&] { return lo_probes() > 0; })) << last_reply_.substr(0, 2000);
  // Every object made anew, and again.
  // The settings ask for 102,400 echo requests a second: the intervals are stretched, and the log
  // says so.
  const std::vector<std::string> lines = log_lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string &line) {
    return strip_real_prefix(line) ==
           "WARNING monitor: the probes asked for exceed 5000 echo requests a second, every "
           "interval is stretched";
  })) << read_file(kLogFile);
  for (int round = 0; round < 3; ++round)
    EXPECT_EQ(call("Reload_monitor_iface")["error"], 0) << last_reply_.substr(0, 500);
  daemon_->signal(SIGTERM);
  const exit_info end = daemon_->wait(20);
  EXPECT_TRUE(end.exited) << "still running 20 s after SIGTERM";
  EXPECT_EQ(end.code, 0);
}

// Reload_condition puts in force what the file holds now, also a change written through a shared
// mapping of it, which changes neither its times nor makes an inotify event.
TEST_F(MonitorE2E, ReloadConditionSeesAChangeThroughASharedMapping) {
  std::ofstream(kInfoFile, std::ios::trunc)
      << R"({"ports": {"wan0": {"ifname": "vt0", "role": "wan", "ip4_gw": "192.0.2.2",)"
      << R"( "nf_condition": {"max_load": 10}}}})";
  start_daemon();
  ASSERT_EQ(shown()["nf_condition"]["max_load"], 10) << last_reply_;
  const std::string text = read_file(kInfoFile);
  const std::size_t at = text.find("\"max_load\": 10");
  ASSERT_NE(at, std::string::npos);
  const int fd = open(kInfoFile.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  void *mem = mmap(nullptr, text.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  ASSERT_NE(mem, MAP_FAILED);
  char *digits = static_cast<char *>(mem) + at + std::strlen("\"max_load\": ");
  for (const char *value : {"42", "57", "13"}) {
    SCOPED_TRACE(value);
    std::memcpy(digits, value, 2);
    EXPECT_EQ(call("Reload_condition")["error"], 0) << last_reply_;
    EXPECT_EQ(shown()["nf_condition"]["max_load"], std::atoi(value)) << last_reply_;
  }
  munmap(mem, text.size());
  daemon_->signal(SIGTERM);
  EXPECT_EQ(daemon_->wait().code, 0);
}

// Over several ports, each command's pass reads the file once: after a change written through a
// shared mapping, Reload_condition and then a pool reload put every port's new conditions in force.
TEST_F(MonitorE2E, EveryPassOverThePoolSeesAChangeThroughASharedMapping) {
  const std::vector<std::string> devs = {"vt0", "vd1", "vd2", "vd3"};
  std::string ports;
  for (std::size_t i = 0; i < devs.size(); ++i) {
    if (i > 0) {
      ASSERT_EQ(near_->run("ip link add " + devs[i] + " type veth peer name vp" +
                           std::to_string(i) + " && ip link set " + devs[i] + " up"),
                0);
    }
    ports += std::string(i ? ", " : "") + "\"wan" + std::to_string(i) + "\": {\"ifname\": \"" +
             devs[i] + R"(", "role": "wan", "ip4_gw": "192.0.2.2", "nf_condition": {"max_load": )" +
             std::to_string(10 + i) + "}}";
  }
  std::ofstream(kInfoFile, std::ios::trunc) << "{\"ports\": {" << ports << "}}";
  start_daemon();
  auto max_loads = [&] {
    const Json::Value all = call("Show_monitor_iface")["data"]["IFACE"];
    std::vector<int> out;
    for (const std::string &dev : devs) out.push_back(all[dev]["nf_condition"]["max_load"].asInt());
    return out;
  };
  auto expected = [&](int base) {
    std::vector<int> out;
    for (std::size_t i = 0; i < devs.size(); ++i) out.push_back(base + static_cast<int>(i));
    return out;
  };
  ASSERT_EQ(max_loads(), expected(10)) << last_reply_;
  const std::string text = read_file(kInfoFile);
  std::vector<std::size_t> digits;
  for (std::size_t at = 0; (at = text.find("\"max_load\": ", at)) != std::string::npos; ++at)
    digits.push_back(at + std::strlen("\"max_load\": "));
  ASSERT_EQ(digits.size(), devs.size());
  const int fd = open(kInfoFile.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  void *mem = mmap(nullptr, text.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  ASSERT_NE(mem, MAP_FAILED);
  auto write_base = [&](int base) {
    for (std::size_t i = 0; i < digits.size(); ++i)
      std::memcpy(static_cast<char *>(mem) + digits[i], std::to_string(base + i).c_str(), 2);
  };
  for (int base : {20, 30, 40}) {
    SCOPED_TRACE(base);
    write_base(base);
    EXPECT_EQ(call("Reload_condition")["error"], 0) << last_reply_;
    EXPECT_EQ(max_loads(), expected(base)) << last_reply_;
  }
  for (int base : {50, 60}) {  // the objects made anew, each started on the file as it is now
    SCOPED_TRACE(base);
    write_base(base);
    EXPECT_EQ(call("Reload_monitor_iface")["error"], 0) << last_reply_;
    EXPECT_EQ(max_loads(), expected(base)) << last_reply_;
  }
  munmap(mem, text.size());
  daemon_->signal(SIGTERM);
  EXPECT_EQ(daemon_->wait().code, 0);
}

// A subscriber of the daemon's events (ctlbus listen) sees each change of the gateway, in order.
TEST_F(MonitorE2E, AListenerSeesTheGatewayGoOfflineAndOnlineAgainInOrder) {
  const std::string events = out_path("events");
  std::unique_ptr<process> listening = listening_online(
      R"("interval_ms": 100, "timeout_ms": 200, "down_count": 3, "up_count": 2, "hold_down_ms": 0)",
      "wan.state", events);
  ASSERT_FALSE(HasFailure());
  process &listener = *listening;

  // The gateway stops answering, then answers again.
  ASSERT_NO_FATAL_FAILURE(silence_gateway());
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
  // With no event name given, both wan.link and wan.state arrive, which the order check needs.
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
      // The optional first "unknown to online" is skipped. Once a link event has been kept,
      // everything after it is kept as well, so a stray event shows up in the comparison.
      if (out.empty() && e["event"] != "wan.link") continue;
      out.push_back(e["event"].asString() + " " + e["data"]["old"].asString() + ">" +
                    e["data"]["new"].asString() + " (" + e["data"]["reason"].asString() + ")");
      EXPECT_EQ(e["data"]["ifname"], "vt0") << e;
    }
    return out;
  };
  ASSERT_TRUE(wait_for([&] { return seen().size() >= 4; })) << read_file(events);
  // An exact match of content and order. Losing the carrier is enough for offline, but its return
  // is not enough for online: that still takes two replies.
  EXPECT_EQ(seen(), (std::vector<std::string>{"wan.link up>down (no carrier)",
                                              "wan.state online>offline (no carrier)",
                                              "wan.link down>up (carrier)",
                                              "wan.state offline>online (2 replies in a row)"}))
      << read_file(events);
  // The listener is stopped while the daemon still serves, so the 0 is its own orderly end. The
  // daemon is left to TearDown.
  listener.signal(SIGINT);
  const exit_info end = listener.wait();
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 0);
}

// The hold-down holds only the way back up: a gateway that stops answering right after its first
// verdict, with 30 s of hold-down, is offline by the counts.
TEST_F(MonitorE2E, AFailureIsDeclaredWhileTheHoldDownWouldStillRun) {
  const std::string events = out_path("events");
  std::unique_ptr<process> listener = listening_online(
      R"("interval_ms": 100, "timeout_ms": 200, "down_count": 3, "up_count": 2, "hold_down_ms": 30000)",
      "wan.state", events);
  ASSERT_FALSE(HasFailure());
  const auto online = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(silence_gateway());
  ASSERT_TRUE(wait_for([&] { return shown_state("offline"); })) << last_reply_;
  // Only a hang, or a failure held for the hold-down, takes this long.
  EXPECT_LT(std::chrono::steady_clock::now() - online, std::chrono::seconds(20));
  EXPECT_EQ(shown()["gateway_reason"], "3 probes lost in a row");
  ASSERT_TRUE(wait_for([&] {
    const std::vector<Json::Value> seen = events_in(events);
    return !seen.empty() && seen.back()["data"]["new"] == "offline";
  })) << read_file(events);
  EXPECT_EQ(events_in(events).back()["data"]["reason"], "3 probes lost in a row");
  listener->signal(SIGINT);
  listener->wait();
}

// How vt0 goes away, or only down.
struct removal_case {
  const char *name;
  const char *command;  // run in vt0's namespace; NS: the pid of a third namespace
  const char *reason;   // everywhere alike
};

class InterfaceRemoval : public MonitorE2E, public testing::WithParamInterface<removal_case> {
 protected:
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(kHookDir, ec);
    MonitorE2E::TearDown();
  }
  const std::string kHookDir = kRoot + "/etc/networkmanagement/wan.d";
};

// A deleted interface, or one moved to another namespace, is "interface absent" alike in the
// events, the hooks, the state and its history; one set down (the kernel closes a device it
// removes the same way) is "no carrier" alike.
TEST_P(InterfaceRemoval, TheReasonIsTheSameEverywhere) {
  const removal_case &c = GetParam();
  peer_ns elsewhere;
  ASSERT_TRUE(elsewhere.ready());
  ASSERT_EQ(mkdir(kHookDir.c_str(), 0755), 0);
  ASSERT_EQ(chmod(kHookDir.c_str(), 0755), 0);
  const std::string record = out_path("record");
  const std::string hook = kHookDir + "/10-record";
  std::ofstream(hook) << "#!/bin/sh\necho \"$ACTION|$REASON\" >> " << record << "\n";
  ASSERT_EQ(chmod(hook.c_str(), 0755), 0);
  const std::string events = out_path("events");
  std::unique_ptr<process> listener = listening_online(
      R"("interval_ms": 100, "timeout_ms": 200, "down_count": 3, "up_count": 2, "hold_down_ms": 0)",
      "", events);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(wait_for([&] { return read_file(record) == "online|2 replies in a row\n"; }))
      << read_file(record);

  std::string command = c.command;
  const std::size_t ns = command.find("NS");
  if (ns != std::string::npos) command.replace(ns, 2, std::to_string(elsewhere.pid()));
  ASSERT_EQ(near_->run(command), 0) << near_->out(command);
  ASSERT_TRUE(wait_for([&] { return shown_state("offline"); })) << last_reply_;
  const Json::Value st = shown();
  const std::string reason = c.reason;
  EXPECT_EQ(st["gateway_reason"], reason) << st;
  EXPECT_EQ(st["last_change"]["reason"], reason) << st;

  auto seen = [&] {
    std::vector<std::string> out;
    for (const Json::Value &e : events_in(events))
      if (e["event"] == "wan.link" || e["data"]["old"] == "online")
        out.push_back(e["event"].asString() + " " + e["data"]["old"].asString() + ">" +
                      e["data"]["new"].asString() + " (" + e["data"]["reason"].asString() + ")");
    return out;
  };
  ASSERT_TRUE(wait_for([&] { return seen().size() >= 2; })) << read_file(events);
  EXPECT_EQ(seen(), (std::vector<std::string>{"wan.link up>down (" + reason + ")",
                                              "wan.state online>offline (" + reason + ")"}))
      << read_file(events);
  ASSERT_TRUE(wait_for([&] { return split_lines(read_file(record)).size() >= 2; }))
      << read_file(record);
  EXPECT_EQ(read_file(record), "online|2 replies in a row\noffline|" + reason + "\n");
  listener->signal(SIGINT);
  listener->wait();
}

const removal_case removal_cases[] = {
    {"Deleted", "ip link del vt0", "interface absent"},
    {"MovedToAnotherNamespace", "ip link set vt0 netns NS", "interface absent"},
    {"SetDown", "ip link set vt0 down", "no carrier"},
};

INSTANTIATE_TEST_SUITE_P(, InterfaceRemoval, testing::ValuesIn(removal_cases),
                         [](const testing::TestParamInfo<removal_case> &i) { return i.param.name; });

}  // namespace
}  // namespace e2e
