// The monitor against a real gateway: this process's namespace holds vt0 (192.0.2.1), a veth whose
// other end vt1 (192.0.2.2, the gateway) lies in a namespace of its own. Probes, link events,
// shaping and the next-hop scan, all inside namespaces that the test made.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <velto/paths.h>
#include <veltosetup.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <new>
#include <regex>
#include <thread>
#include <vector>

#include "netns.h"
#include "test_netns.h"
#include "test_util.h"


namespace {

const std::string gw = "192.0.2.2";

class Wan : public NetnsTest {
 protected:
  void SetUp() override {
    NetnsTest::SetUp();
    if (IsSkipped()) return;
    far = std::make_unique<peer_ns>();
    ASSERT_TRUE(far->ready());
    const std::string to_far = " netns " + std::to_string(far->pid());
    ASSERT_EQ(quiet_shell("ip link add vt0 type veth peer name vt1" + to_far), 0);
    ASSERT_EQ(quiet_shell("ip addr add 192.0.2.1/24 dev vt0"), 0);
    ASSERT_EQ(quiet_shell("ip link set vt0 up"), 0);
    ASSERT_EQ(far->run("ip addr add " + gw + "/24 dev vt1 && ip link set vt1 up"), 0);
  }
  void TearDown() override {
    objs.clear();
    Stop_nexthop_udp_test();
    NetnsTest::TearDown();
    quiet_shell("ip route del default");
    quiet_shell("ip link del vt0");
    quiet_shell("sysctl -w net.ipv4.ping_group_range='1 0'");
    far.reset();
    middle.reset();
  }

  // The device information with vt0 as a WAN port probed with these settings.
  static void probe_settings(const std::string &members, const std::string &more_root = "") {
    write_file(VELTO_DEVICE_INFO_PATH,
                          R"({"ports": {"wan0": {"ifname": "vt0", "role": "wan", "ip4_gw": ")" + gw +
                              R"(", "gateway_probe": {)" + members + "}}}" + more_root + "}");
  }

  WmObj *make(const std::string &ifname, unsigned long bw = 0, const std::string &gateway = gw) {
    WmObj *obj = nullptr;
    EXPECT_EQ(Create_wm_obj(&obj, ifname, gateway, bw), VS_OK);
    objs.emplace_back(obj);
    return obj;
  }
  void far_answers(bool yes) {
    ASSERT_EQ(far->run(std::string("sysctl -w net.ipv4.icmp_echo_ignore_all=") + (yes ? "0" : "1")), 0);
  }
  static std::string qdisc(const std::string &dev) { return shell_output("tc qdisc show dev " + dev); }

  std::unique_ptr<peer_ns> far, middle;
  std::vector<std::unique_ptr<WmObj>> objs;
};

struct socket_case {
  const char *name;
  const char *ping_group_range;
  const char *probe;
};

class WanSockets : public Wan, public testing::WithParamInterface<socket_case> {};

// Unknown while nothing has been judged either way, online after up_count replies, with the
// statistics of the window.
TEST_P(WanSockets, GatewayComesOnline) {
  ASSERT_EQ(quiet_shell(std::string("sysctl -w net.ipv4.ping_group_range='") + GetParam().ping_group_range + "'"), 0);
  probe_settings(R"("interval_ms": 100, "timeout_ms": 200, "up_count": 2, "down_count": 100)");
  far_answers(false);
  WmObj *wan = make("vt0");
  EXPECT_EQ(state(wan)["gateway_state"], "unknown");
  EXPECT_EQ(state(wan)["gateway_reason"], "not started");
  ASSERT_EQ(wan->start(), VS_OK);
  Json::Value st = state(wan);
  EXPECT_EQ(st["probe"], GetParam().probe);
  EXPECT_EQ(st["gateway_probe"]["interval_ms"], 100);
  ASSERT_TRUE(wait_for([&] { return state(wan)["probes_lost"].asUInt() >= 2; }));
  st = state(wan);
  EXPECT_EQ(st["gateway_state"], "unknown");  // 100 losses in a row would be needed
  EXPECT_EQ(st["gateway_reason"], "no verdict yet");
  EXPECT_TRUE(st["rtt_ms"].isNull());

  far_answers(true);
  ASSERT_TRUE(wait_for([&] { return is(wan, "online"); })) << state(wan);
  st = state(wan);
  EXPECT_EQ(st["gateway_reason"], "2 replies in a row");
  EXPECT_EQ(st["carrier"], 1);
  EXPECT_GE(st["since"].asInt64(), 0);
  const Json::Value &rtt = st["rtt_ms"];
  ASSERT_TRUE(rtt.isObject()) << st;
  EXPECT_GT(rtt["avg"].asDouble(), 0.0);
  EXPECT_LE(rtt["min"].asDouble(), rtt["avg"].asDouble());
  EXPECT_LE(rtt["avg"].asDouble(), rtt["max"].asDouble());
  EXPECT_GE(rtt["stddev"].asDouble(), 0.0);
  const unsigned sent = st["probes_sent"].asUInt(), lost = st["probes_lost"].asUInt();
  EXPECT_GE(sent, lost + 2);
  EXPECT_LE(sent, 20u);  // the default window
  EXPECT_EQ(st["loss_probes"].asUInt(), sent);
  EXPECT_NEAR(st["loss_pct"].asDouble(), 100.0 * lost / sent, 0.001);
  // A first verdict of online is no news at debug level 0.
  EXPECT_EQ(read_file(log), "");
}

INSTANTIATE_TEST_SUITE_P(Kinds, WanSockets,
                         testing::Values(socket_case{"Raw", "1 0", "raw socket"},
                                         socket_case{"Ping", "0 2147483647", "ping socket"}),
                         [](const testing::TestParamInfo<socket_case> &i) { return i.param.name; });

// The next probe (and sample) is up to an hour away: only the link event can tell the monitor in time.
TEST_F(Wan, CarrierLossIsOfflineAtOnce) {
  probe_settings(R"("interval_ms": 3600000, "up_count": 1, "hold_down_ms": 0)");
  WmObj *wan = make("vt0");
  ASSERT_EQ(wan->start(), VS_OK);
  ASSERT_TRUE(wait_for([&] { return is(wan, "online"); })) << state(wan);

  ASSERT_EQ(far->run("ip link set vt1 down"), 0);
  ASSERT_TRUE(wait_for([&] { return is(wan, "offline"); })) << state(wan);
  Json::Value st = state(wan);
  EXPECT_EQ(st["carrier"], 0);
  EXPECT_EQ(st["gateway_reason"], "no carrier");
  EXPECT_TRUE(logged("WARNING", "vt0: gateway 192\\.0\\.2\\.2 offline \\(no carrier\\)")) << read_file(log);

  // The carrier back, the monitor probes at once rather than at the next interval.
  ASSERT_EQ(far->run("ip link set vt1 up"), 0);
  ASSERT_TRUE(wait_for([&] { return is(wan, "online"); })) << state(wan);
  EXPECT_EQ(state(wan)["carrier"], 1);
  EXPECT_TRUE(logged("DEBUG", "vt0: gateway 192\\.0\\.2\\.2 online \\(1 reply in a row\\)")) << read_file(log);
}

struct hysteresis_case {
  unsigned down, up;
};

class WanHysteresis : public Wan, public testing::WithParamInterface<hysteresis_case> {};

// Probes dropped by the gateway: offline after down_count losses in a row, back online after
// up_count replies in a row.
TEST_P(WanHysteresis, DroppedProbes) {
  const auto [down, up] = GetParam();
  probe_settings(R"("interval_ms": 100, "timeout_ms": 300, "max_loss_pct": 100, "hold_down_ms": 0, "down_count": )" +
                 std::to_string(down) + R"(, "up_count": )" + std::to_string(up));
  WmObj *wan = make("vt0");
  ASSERT_EQ(wan->start(), VS_OK);
  ASSERT_TRUE(wait_for([&] { return is(wan, "online"); })) << state(wan);
  EXPECT_EQ(state(wan)["gateway_reason"], std::to_string(up) + (up == 1 ? " reply" : " replies") + " in a row");

  far_answers(false);
  ASSERT_TRUE(wait_for([&] { return is(wan, "offline"); })) << state(wan);
  Json::Value st = state(wan);
  const std::string lost = std::to_string(down) + (down == 1 ? " probe" : " probes") + " lost in a row";
  EXPECT_EQ(st["gateway_reason"], lost);
  EXPECT_EQ(st["carrier"], 1);
  EXPECT_GE(st["probes_lost"].asUInt(), down);
  EXPECT_TRUE(logged("WARNING", "vt0: gateway 192\\.0\\.2\\.2 offline \\(" + lost + "\\)")) << read_file(log);

  far_answers(true);
  ASSERT_TRUE(wait_for([&] { return is(wan, "online"); })) << state(wan);
  const std::string back = std::to_string(up) + (up == 1 ? " reply" : " replies") + " in a row";
  EXPECT_EQ(state(wan)["gateway_reason"], back);
  EXPECT_TRUE(logged("DEBUG", "vt0: gateway 192\\.0\\.2\\.2 online \\(" + back + "\\)")) << read_file(log);
}

INSTANTIATE_TEST_SUITE_P(Counts, WanHysteresis,
                         testing::Values(hysteresis_case{3, 2}, hysteresis_case{1, 4}),
                         [](const testing::TestParamInfo<hysteresis_case> &i) {
                           return "Down" + std::to_string(i.param.down) + "Up" +
                                  std::to_string(i.param.up);
                         });

TEST_F(Wan, InterfaceGoneAndBack) {
  probe_settings(R"("interval_ms": 100, "up_count": 1, "hold_down_ms": 0)");
  WmObj *wan = make("vt0", 1000);
  ASSERT_EQ(wan->start(), VS_OK);
  ASSERT_TRUE(wait_for([&] { return is(wan, "online"); }));

  ASSERT_EQ(quiet_shell("ip link del vt0"), 0);
  ASSERT_TRUE(wait_for([&] { return state(wan)["operstate"] == "absent"; }));
  Json::Value st = state(wan);
  EXPECT_EQ(st["gateway_state"], "offline");
  EXPECT_EQ(st["gateway_reason"], "interface absent");
  EXPECT_EQ(st["probe"], "unavailable: interface absent");
  EXPECT_EQ(wan->reset_bandwidth(2000), VS_ENOENT);
  EXPECT_EQ(state(wan)["shaping"], parse_json(R"({"rate_kbit": 2000, "applied": false, "reason": "no such interface"})"));

  // Made anew: a new probe socket on the new device, and its shaping set again.
  ASSERT_EQ(quiet_shell("ip link add vt0 type veth peer name vt1 netns " + std::to_string(far->pid())), 0);
  ASSERT_EQ(quiet_shell("ip addr add 192.0.2.1/24 dev vt0 && ip link set vt0 up"), 0);
  ASSERT_EQ(far->run("ip addr add " + gw + "/24 dev vt1 && ip link set vt1 up"), 0);
  ASSERT_TRUE(wait_for([&] { return is(wan, "online"); })) << state(wan);
  EXPECT_EQ(state(wan)["probe"], "raw socket");
  ASSERT_TRUE(wait_for([&] { return qdisc("vt0").find("rate 2Mbit") != std::string::npos; }))
      << qdisc("vt0");
  EXPECT_EQ(state(wan)["shaping"]["applied"], true);
}

// Probe sockets: the started objects of one device share one, which goes with the last of them.
TEST_F(Wan, NoSocketOutlivesItsObject) {
  auto sockets = [] {
    int n = 0;
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (std::filesystem::read_symlink(e.path(), ec).string().rfind("socket:", 0) == 0) ++n;
    }
    return n;
  };
  auto fds = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                         std::filesystem::directory_iterator());
  };
  // The watch on the device information stays once it is made: make it first.
  ASSERT_EQ(make("lo", 0, "127.0.0.1")->start(), VS_OK);
  objs.clear();
  const auto fds_before = fds();
  const int before = sockets();
  for (int i = 0; i < 4; ++i) ASSERT_EQ(make(i % 2 ? "vt0" : "lo", 0, "127.0.0.1")->start(), VS_OK);
  const int running = sockets();
  EXPECT_EQ(running, before + 2 + 2);  // one probe socket per device; the monitor's two netlink sockets
  objs.erase(objs.begin());  // lo and vt0 still have one each
  objs.erase(objs.begin());
  EXPECT_EQ(sockets(), running);
  objs.erase(objs.begin());  // the last of lo
  EXPECT_EQ(sockets(), running - 1);
  objs.clear();
  EXPECT_EQ(sockets(), before);
  EXPECT_EQ(fds(), fds_before);  // and the monitor's epoll set, timer and wake-up with the last one
}

TEST_F(Wan, ShapingFollowsTheBandwidth) {
  WmObj *wan = make("vt0", 1000);
  EXPECT_EQ(wan->reset_bandwidth(1500), VS_OK);  // not started: kept for start
  EXPECT_EQ(state(wan)["shaping"], parse_json(R"({"rate_kbit": 1500, "applied": false, "reason": "not started"})"));
  EXPECT_EQ(qdisc("vt0").find("tbf"), std::string::npos);

  ASSERT_EQ(wan->start(), VS_OK);
  EXPECT_NE(qdisc("vt0").find("qdisc tbf 7e10: root"), std::string::npos) << qdisc("vt0");
  EXPECT_NE(qdisc("vt0").find("rate 1500Kbit"), std::string::npos) << qdisc("vt0");
  EXPECT_EQ(state(wan)["shaping"], parse_json(R"({"rate_kbit": 1500, "applied": true, "reason": ""})"));

  ASSERT_EQ(wan->reset_bandwidth(20000), VS_OK);
  EXPECT_NE(qdisc("vt0").find("rate 20Mbit"), std::string::npos) << qdisc("vt0");
  EXPECT_EQ(state(wan)["bandwidth"], 20000);

  EXPECT_EQ(wan->reset_bandwidth(0), VS_EINVAL);
  EXPECT_EQ(wan->reset_bandwidth(17179870), VS_EINVAL);  // past what TBF can take
  EXPECT_EQ(state(wan)["bandwidth"], 20000);
  EXPECT_NE(qdisc("vt0").find("rate 20Mbit"), std::string::npos);

  objs.clear();  // the object's shaping goes with it
  EXPECT_EQ(qdisc("vt0").find("tbf"), std::string::npos) << qdisc("vt0");
}

// Two objects on one device: the latest setting is in force, the earlier one comes back when it goes.
TEST_F(Wan, LatestSettingOnADeviceIsInForce) {
  WmObj *first = make("vt0", 1000);
  WmObj *second = make("vt0", 3000);
  ASSERT_EQ(first->start(), VS_OK);
  ASSERT_EQ(second->start(), VS_OK);
  EXPECT_NE(qdisc("vt0").find("rate 3Mbit"), std::string::npos) << qdisc("vt0");
  EXPECT_EQ(state(first)["shaping"]["applied"], false);
  EXPECT_EQ(state(first)["shaping"]["reason"], "superseded by a later setting on vt0");
  ASSERT_EQ(first->reset_bandwidth(2000), VS_OK);
  EXPECT_NE(qdisc("vt0").find("rate 2Mbit"), std::string::npos) << qdisc("vt0");
  EXPECT_EQ(state(second)["shaping"]["applied"], false);

  objs.erase(objs.begin());  // first, whose setting was in force
  EXPECT_NE(qdisc("vt0").find("rate 3Mbit"), std::string::npos) << qdisc("vt0");
  EXPECT_EQ(state(second)["shaping"]["applied"], true);
  objs.clear();
  EXPECT_EQ(qdisc("vt0").find("tbf"), std::string::npos) << qdisc("vt0");
}

TEST_F(Wan, LoopbackIsNeverShaped) {
  WmObj *lo = make("lo", 1000, "127.0.0.1");
  ASSERT_EQ(lo->start(), VS_OK);
  EXPECT_EQ(lo->reset_bandwidth(500), VS_OK);
  EXPECT_EQ(state(lo)["shaping"], parse_json(R"({"rate_kbit": 500, "applied": false, "reason": "loopback device"})"));
  EXPECT_EQ(qdisc("lo").find("tbf"), std::string::npos) << qdisc("lo");
}

TEST_F(Wan, NoBandwidthShapesNothing) {
  WmObj *wan = make("vt0", 0);
  ASSERT_EQ(wan->start(), VS_OK);
  EXPECT_EQ(state(wan)["shaping"], parse_json(R"({"rate_kbit": 0, "applied": false, "reason": "no bandwidth"})"));
  EXPECT_EQ(qdisc("vt0").find("tbf"), std::string::npos);
}

// What a process without the capabilities gets: the state says why, reset_bandwidth fails.
TEST_F(Wan, WithoutCapabilities) {
  const std::string probe = std::string(STATE_PROBE) + " vt0 " + gw + " 1000 ";
  Json::Value no_admin = parse_json(shell_output(probe + "net_admin"));
  EXPECT_EQ(no_admin["start"], VS_OK) << no_admin;
  EXPECT_EQ(no_admin["reset"], VS_ESHAPE);
  EXPECT_EQ(no_admin["state"]["shaping"]["applied"], false);
  EXPECT_EQ(no_admin["state"]["shaping"]["reason"], "tbf: Operation not permitted");

  // Neither a ping socket (the group range excludes everyone) nor a raw one.
  Json::Value no_raw = parse_json(shell_output(probe + "net_raw"));
  EXPECT_EQ(no_raw["start"], VS_OK) << no_raw;
  EXPECT_EQ(no_raw["state"]["probe"], "unavailable: Operation not permitted");
  EXPECT_EQ(no_raw["state"]["gateway_state"], "unknown");
  EXPECT_EQ(no_raw["state"]["gateway_reason"], "probing impossible (unavailable: Operation not permitted)");
  EXPECT_EQ(no_raw["state"]["probes_sent"], 0);
}

struct settings_case {
  const char *name;
  const char *members;  // of "gateway_probe"; nullptr: no such member
  int code;
  const char *in_force;  // what the state shows afterwards
};

const char defaults[] = R"({"interval_ms": 1000, "timeout_ms": 1000, "window": 20, "down_count": 3,
                            "up_count": 2, "max_loss_pct": 50, "hold_down_ms": 10000,
                            "failure_interval_ms": 1000, "recovery_interval_ms": 1000})";
const char earlier[] = R"({"interval_ms": 500, "timeout_ms": 1000, "window": 20, "down_count": 3,
                           "up_count": 2, "max_loss_pct": 50, "hold_down_ms": 10000,
                           "failure_interval_ms": 500, "recovery_interval_ms": 500})";

const settings_case settings_cases[] = {
    {"none", nullptr, VS_OK, defaults},
    {"all", R"({"interval_ms": 10, "timeout_ms": 60000, "window": 100, "down_count": 100,
                "up_count": 1, "max_loss_pct": 0, "hold_down_ms": 3600000,
                "failure_interval_ms": 10, "recovery_interval_ms": 3600000, "other": true})",
     VS_OK, R"({"interval_ms": 10, "timeout_ms": 60000, "window": 100, "down_count": 100,
                "up_count": 1, "max_loss_pct": 0, "hold_down_ms": 3600000,
                "failure_interval_ms": 10, "recovery_interval_ms": 3600000})"},
    {"some", R"({"window": 5, "max_loss_pct": 100, "hold_down_ms": 0, "failure_interval_ms": 200})", VS_OK,
     R"({"interval_ms": 1000, "timeout_ms": 1000, "window": 5, "down_count": 3, "up_count": 2,
         "max_loss_pct": 100, "hold_down_ms": 0, "failure_interval_ms": 200,
         "recovery_interval_ms": 1000})"},
    {"no object", "[]", VS_EFORMAT, earlier},
    {"interval 9", R"({"interval_ms": 9})", VS_EFORMAT, earlier},
    {"interval text", R"({"interval_ms": "100"})", VS_EFORMAT, earlier},
    {"timeout over", R"({"timeout_ms": 60001})", VS_EFORMAT, earlier},
    {"window 0", R"({"window": 0})", VS_EFORMAT, earlier},
    {"window 101", R"({"window": 101})", VS_EFORMAT, earlier},
    {"down 0", R"({"down_count": 0})", VS_EFORMAT, earlier},
    {"up negative", R"({"up_count": -1})", VS_EFORMAT, earlier},
    {"loss 101", R"({"max_loss_pct": 101})", VS_EFORMAT, earlier},
    {"fraction", R"({"window": 2.5})", VS_EFORMAT, earlier},
    {"hold-down over", R"({"hold_down_ms": 3600001})", VS_EFORMAT, earlier},
    {"failure interval 9", R"({"failure_interval_ms": 9})", VS_EFORMAT, earlier},
    {"recovery interval 0", R"({"recovery_interval_ms": 0})", VS_EFORMAT, earlier},
};

TEST_F(Wan, ReloadedProbeSettings) {
  for (const auto &c : settings_cases) {
    SCOPED_TRACE(c.name);
    WmObj *wan = make("vt0");
    probe_settings(R"("interval_ms": 500)");
    ASSERT_EQ(wan->reload_nf_condition(), VS_OK);
    std::string port = R"({"ports": {"wan0": {"ifname": "vt0", "role": "wan")";
    if (c.members) port += R"(, "gateway_probe": )" + std::string(c.members);
    write_file(VELTO_DEVICE_INFO_PATH, port + "}}}");
    EXPECT_EQ(wan->reload_nf_condition(), c.code);
    EXPECT_EQ(state(wan)["gateway_probe"], parse_json(c.in_force));
  }
}

// A port's settings come with start() too, and a reload while it runs changes the probing.
TEST_F(Wan, SettingsAtStartAndReloadWhileRunning) {
  probe_settings(R"("interval_ms": 3600000, "up_count": 1, "down_count": 1, "timeout_ms": 100, "hold_down_ms": 0)");
  WmObj *wan = make("vt0");
  ASSERT_EQ(wan->start(), VS_OK);
  EXPECT_EQ(state(wan)["gateway_probe"]["interval_ms"], 3600000);
  ASSERT_TRUE(wait_for([&] { return is(wan, "online"); }));
  far_answers(false);
  // Up to an hour to the next probe: nothing more is judged until the reload brings it forward.
  probe_settings(R"("interval_ms": 100, "up_count": 1, "down_count": 1, "timeout_ms": 100, "hold_down_ms": 0)");
  ASSERT_EQ(wan->reload_nf_condition(), VS_OK);
  ASSERT_TRUE(wait_for([&] { return is(wan, "offline"); })) << state(wan);
  EXPECT_EQ(state(wan)["gateway_reason"], "1 probe lost in a row");
}

TEST_F(Wan, NextHopFindsTheFirstHopOfTwo) {
  // vt0 -> middle (192.0.2.2 | 198.51.100.1, forwarding) -> far end 198.51.100.2.
  middle = std::make_unique<peer_ns>();
  ASSERT_TRUE(middle->ready());
  ASSERT_EQ(quiet_shell("ip link del vt0"), 0);
  const std::string m = std::to_string(middle->pid()), f = std::to_string(far->pid());
  ASSERT_EQ(quiet_shell("ip link add vt0 type veth peer name vt1 netns " + m), 0);
  ASSERT_EQ(quiet_shell("ip link add vt2 netns " + m + " type veth peer name vt3 netns " + f), 0);
  ASSERT_EQ(quiet_shell("ip addr add 192.0.2.1/24 dev vt0 && ip link set vt0 up"), 0);
  ASSERT_EQ(quiet_shell("ip route add default via 192.0.2.2"), 0);
  ASSERT_EQ(middle->run("ip addr add 192.0.2.2/24 dev vt1 && ip link set vt1 up && "
                        "ip addr add 198.51.100.1/24 dev vt2 && ip link set vt2 up && "
                        "sysctl -w net.ipv4.ip_forward=1"),
            0);
  ASSERT_EQ(far->run("ip addr add 198.51.100.2/24 dev vt3 && ip link set vt3 up && "
                     "ip route add default via 198.51.100.1"),
            0);
  probe_settings("", R"(, "nexthop": {"target": "198.51.100.2", "max_hops": 4})");

  ASSERT_EQ(Start_nexthop_udp_test(), VS_OK);
  const std::string result = VELTO_RUN_DIR "/nexthop_test.json";
  ASSERT_TRUE(wait_for([&] { return json_object_in(result)["state"] == "done"; }))
      << read_file(result) << read_file(log);
  Json::Value doc = json_object_in(result);
  EXPECT_EQ(doc["target"], "198.51.100.2");
  EXPECT_EQ(doc["target_is_gateway"], false);
  EXPECT_EQ(doc["hops"], parse_json(R"([{"hop": 1, "address": "192.0.2.2", "icmp": "time exceeded"},
                                         {"hop": 2, "address": "198.51.100.2", "icmp": "port unreachable"}])"));
  EXPECT_EQ(doc["next_active_hop"], "192.0.2.2");
  EXPECT_EQ(doc["reached"], true);
  const std::string line = "nexthop test: target 198.51.100.2 reached at hop 2, next active hop 192.0.2.2";
  EXPECT_EQ(doc["result"], line);
  EXPECT_TRUE(logged("DEBUG", "nexthop test: probing target 198\\.51\\.100\\.2")) << read_file(log);
  EXPECT_TRUE(logged("DEBUG", "nexthop test: hop 1 192\\.0\\.2\\.2")) << read_file(log);
  // The log line follows the result file.
  EXPECT_TRUE(wait_for([&] { return file_has(log, line); })) << read_file(log);
}

struct nexthop_config_case {
  const char *nexthop;
  int code;
};

TEST_F(Wan, NextHopSettingsRefused) {
  ASSERT_EQ(quiet_shell("ip route add default via " + gw), 0);
  const nexthop_config_case cases[] = {
      {"5", VS_EFORMAT},
      {R"({"target": "198.51.100"})", VS_EFORMAT},
      {R"({"target": 3325256706})", VS_EFORMAT},
      {R"({"max_hops": 0})", VS_EFORMAT},
      {R"({"max_hops": 31})", VS_EFORMAT},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.nexthop);
    probe_settings("", std::string(R"(, "nexthop": )") + c.nexthop);
    EXPECT_EQ(Start_nexthop_udp_test(), c.code);
  }
  write_file(VELTO_DEVICE_INFO_PATH, "{");
  EXPECT_EQ(Start_nexthop_udp_test(), VS_EFORMAT);
  EXPECT_EQ(read_file(log), "");  // nothing was started
}

TEST_F(Wan, RglinkResultFile) {
  // Replies are counted: first the link carries traffic and the gateway's address is resolved,
  // which on a busy machine may take longer than the first probe's second.
  ASSERT_EQ(make("vt0")->start(), VS_OK);
  ASSERT_TRUE(wait_for([&] { return is(objs.back().get(), "online"); })) << state(objs.back().get());
  objs.clear();
  write_file(VELTO_DEVICE_INFO_PATH,
                        R"({"rglinks": {"700": {"target": ")" + gw + R"(", "probes": 2}}})");
  ASSERT_EQ(Start_rglink_ping_test(700), VS_OK);
  const std::string result = VELTO_RUN_DIR "/rglink_test_700.json";
  ASSERT_TRUE(wait_for([&] { return json_object_in(result)["state"] == "done"; }))
      << read_file(result);
  Json::Value doc = json_object_in(result);
  EXPECT_EQ(doc["port"], 700);
  EXPECT_EQ(doc["target"], gw);
  EXPECT_EQ(doc["sent"], 2);
  EXPECT_EQ(doc["received"], 2);
  EXPECT_LE(doc["rtt_ms"]["min"].asDouble(), doc["rtt_ms"]["max"].asDouble());
  EXPECT_EQ(doc["result"].asString().rfind("rglink 700 ping 192.0.2.2: 2 sent, 2 received, rtt", 0), 0u)
      << doc;

  far_answers(false);
  write_file(VELTO_DEVICE_INFO_PATH,
                        R"({"rglinks": {"700": {"target": ")" + gw + R"(", "probes": 1}}})");
  ASSERT_EQ(Start_rglink_ping_test(700), VS_OK);
  ASSERT_TRUE(wait_for([&] {
    Json::Value d = json_object_in(result);
    return d["state"] == "done" && d["probes"] == 1;
  })) << read_file(result);
  doc = json_object_in(result);
  EXPECT_EQ(doc["received"], 0);
  EXPECT_TRUE(doc["rtt_ms"].isNull());
}

// Probes dropped on the gateway's side by nftables in an exact pattern: the counter of the rule
// says how many echo requests went through it, so the sequence on the wire is known.
class WanPattern : public Wan {
 protected:
  // Drops request i (counted from now) when i % mod is in `dropped` ("0, 1, 2"; "" drops all).
  void drop_pattern(unsigned mod, const std::string &dropped) {
    const std::string rules = dir / "drop.nft";
    const std::string match =
        dropped.empty() ? "" : " numgen inc mod " + std::to_string(mod) + " { " + dropped + " }";
    write_file(rules, "table ip probe_drop {\n chain in {\n  type filter hook input priority 0;\n"
                                 "  icmp type echo-request counter" + match + " drop\n }\n}\n");
    ASSERT_EQ(far->run("nft -f " + rules), 0) << far->out("nft -f " + rules);
  }
  // Every request passes from now on; the counter stands still.
  void pass_all() {
    ASSERT_EQ(far->run("nft insert rule ip probe_drop in icmp type echo-request accept"), 0);
  }
  unsigned requests_seen() {
    const std::string table = far->out("nft list table ip probe_drop");
    const std::size_t at = table.find("counter packets ");
    return at == std::string::npos ? ~0u : static_cast<unsigned>(std::stoul(table.substr(at + 16)));
  }
  // The verdicts logged since the first one (a first "online" is not logged).
  std::vector<std::string> changes() {
    std::vector<std::string> out;
    const std::regex change(".*vt0: gateway 192\\.0\\.2\\.2 (.*)");
    std::smatch m;
    for (const auto &line : read_lines(log))
      if (std::regex_match(line, m, change)) out.push_back(m[1]);
    return out;
  }
};

struct pattern_case {
  const char *name;
  unsigned interval_ms, timeout_ms, down, up;
  unsigned mod;
  const char *dropped;
  unsigned cycles;  // of the pattern, on the wire
  // The verdicts that the wire's sequence calls for, given how many requests met the pattern.
  std::vector<std::string> (*expected)(unsigned seen);
};

// 5 lost in a row each cycle of 20: offline after each block of 5, online after 3 replies.
std::vector<std::string> five_in_twenty(unsigned seen) {
  std::vector<std::string> v;
  const unsigned blocks = seen / 20 + (seen % 20 >= 5 ? 1 : 0);
  for (unsigned i = 0; i < blocks; ++i) {
    v.push_back("offline (5 probes lost in a row)");
    v.push_back("online (3 replies in a row)");
  }
  return v;
}
// Never 3 lost in a row, loss 40%: nothing changes.
std::vector<std::string> never_three(unsigned) { return {}; }
// Never 2 replies in a row, loss 60%: offline once the window says so, online only after.
std::vector<std::string> never_two_replies(unsigned) {
  return {"offline (loss)", "online (2 replies in a row)"};
}

const pattern_case pattern_cases[] = {
    {"FiveOfTwenty", 100, 200, 5, 3, 20, "0, 1, 2, 3, 4", 3, five_in_twenty},
    {"NeverThreeLost", 100, 100, 3, 2, 10, "0, 1, 3, 4", 5, never_three},
    {"NeverTwoReplies", 100, 100, 3, 2, 10, "0, 1, 3, 4, 6, 8", 5, never_two_replies},
};

class WanPatterns : public WanPattern, public testing::WithParamInterface<pattern_case> {};

// The verdicts follow the wire's order of probes, never the order their outcomes became known.
TEST_P(WanPatterns, VerdictsOfTheWire) {
  const pattern_case &c = GetParam();
  probe_settings(R"("hold_down_ms": 0, "interval_ms": )" + std::to_string(c.interval_ms) +
                 R"(, "timeout_ms": )" + std::to_string(c.timeout_ms) + R"(, "down_count": )" +
                 std::to_string(c.down) + R"(, "up_count": )" + std::to_string(c.up));
  WmObj *wan = make("vt0");
  ASSERT_EQ(wan->start(), VS_OK);
  ASSERT_TRUE(wait_for([&] { return is(wan, "online"); })) << state(wan);
  drop_pattern(c.mod, c.dropped);
  std::this_thread::sleep_for(std::chrono::milliseconds(c.cycles * c.mod * c.interval_ms));
  pass_all();
  const unsigned seen = requests_seen();
  ASSERT_GE(seen, c.mod * 2) << far->out("nft list table ip probe_drop");
  std::vector<std::string> want = c.expected(seen);
  // Everything settled: the last verdict is in, and nothing more comes.
  ASSERT_TRUE(wait_for([&] { return changes().size() >= want.size() && is(wan, "online"); }))
      << state(wan) << read_file(log);
  std::this_thread::sleep_for(std::chrono::milliseconds(c.timeout_ms + 3 * c.interval_ms));
  std::vector<std::string> got = changes();
  for (auto &g : got)  // the figure of a loss verdict depends on where the window stood
    if (g.rfind("offline (loss ", 0) == 0 && g.find("% over 50%)") != std::string::npos) g = "offline (loss)";
  EXPECT_EQ(got, want) << seen << " requests met the pattern\n" << read_file(log);
}

INSTANTIATE_TEST_SUITE_P(Drops, WanPatterns, testing::ValuesIn(pattern_cases),
                         [](const testing::TestParamInfo<pattern_case> &i) { return i.param.name; });

// Back online after up_count replies each time the gateway returns: a request lost before the
// return cannot break the run of replies after it, at whatever point of the interval it comes.
TEST_F(WanPattern, EveryReturnIsOnlineAgainAfterUpCountReplies) {
  probe_settings(R"("hold_down_ms": 0, "interval_ms": 200, "timeout_ms": 200, "max_loss_pct": 100,
                    "down_count": 2, "up_count": 2)");
  WmObj *wan = make("vt0");
  ASSERT_EQ(wan->start(), VS_OK);
  ASSERT_TRUE(wait_for([&] { return is(wan, "online"); })) << state(wan);
  std::vector<std::string> want;
  for (int round = 0; round < 4; ++round) {
    drop_pattern(1, "");
    ASSERT_TRUE(wait_for([&] { return is(wan, "offline"); })) << state(wan);
    // At a different point of the interval each time.
    std::this_thread::sleep_for(std::chrono::milliseconds(700 + 60 * round));
    ASSERT_EQ(far->run("nft delete table ip probe_drop"), 0);
    ASSERT_TRUE(wait_for([&] { return is(wan, "online"); })) << state(wan);
    EXPECT_EQ(state(wan)["gateway_reason"], "2 replies in a row") << "round " << round;
    want.push_back("offline (2 probes lost in a row)");
    want.push_back("online (2 replies in a row)");
  }
  // Each return one verdict of online, none lost on the way.
  EXPECT_TRUE(wait_for([&] { return changes().size() >= want.size(); })) << read_file(log);
  EXPECT_EQ(changes(), want) << read_file(log);
}

struct loss_case {
  const char *name;
  const char *dropped;  // of each 10
  double loss_pct;
};

class WanLoss : public WanPattern, public testing::WithParamInterface<loss_case> {};

// Exact loss on the wire reads exactly, whatever probes still wait, with the default window.
TEST_P(WanLoss, ExactFigure) {
  probe_settings(R"("interval_ms": 100, "timeout_ms": 150, "down_count": 100)");
  WmObj *wan = make("vt0");
  ASSERT_EQ(wan->start(), VS_OK);
  drop_pattern(10, GetParam().dropped);
  ASSERT_TRUE(wait_for([&] { return requests_seen() != ~0u && requests_seen() >= 25; }));
  for (int i = 0; i < 12; ++i) {
    Json::Value st = state(wan);
    EXPECT_EQ(st["loss_probes"].asUInt(), 20u) << st;  // the default window, settled probes only
    EXPECT_EQ(st["probes_sent"].asUInt(), 20u) << st;
    EXPECT_NEAR(st["loss_pct"].asDouble(), GetParam().loss_pct, 2.0) << st;
    std::this_thread::sleep_for(std::chrono::milliseconds(37));
  }
}

INSTANTIATE_TEST_SUITE_P(Patterns, WanLoss,
                         testing::Values(loss_case{"Ten", "0", 10}, loss_case{"Thirty", "0, 1, 2", 30},
                                         loss_case{"Sixty", "0, 1, 2, 3, 4, 5", 60}),
                         [](const testing::TestParamInfo<loss_case> &i) { return i.param.name; });

// While a loss puts the gateway in doubt, probes come at the failure interval: the two losses
// after the first come within a third of a second; at the interval of 20 s they would take 40 s.
TEST_F(WanPattern, FasterProbesWhileInDoubt) {
  probe_settings(R"("hold_down_ms": 0, "interval_ms": 20000, "failure_interval_ms": 100,
                    "timeout_ms": 100, "down_count": 3, "up_count": 1)");
  WmObj *wan = make("vt0");
  ASSERT_EQ(wan->start(), VS_OK);
  ASSERT_TRUE(wait_for([&] { return is(wan, "online"); })) << state(wan);
  EXPECT_EQ(state(wan)["gateway_probe"]["failure_interval_ms"], 100);
  drop_pattern(1, "");
  // The first loss comes at the next probe, up to an interval away.
  ASSERT_TRUE(wait_for([&] { return is(wan, "offline"); }, 38)) << state(wan);
  EXPECT_EQ(state(wan)["gateway_reason"], "3 probes lost in a row");
}

// The hold-down holds only the way back up: a gateway that fails while it would still run is
// offline by the counts, and one that answers again stays offline until it ends.
TEST_F(WanPattern, HoldDownHoldsOnlyTheWayBackUp) {
  probe_settings(R"("hold_down_ms": 30000, "interval_ms": 100, "timeout_ms": 100, "down_count": 2, "up_count": 1)");
  WmObj *wan = make("vt0");
  ASSERT_EQ(wan->start(), VS_OK);
  ASSERT_TRUE(wait_for([&] { return is(wan, "online"); })) << state(wan);
  const auto online = std::chrono::steady_clock::now();
  drop_pattern(1, "");
  ASSERT_TRUE(wait_for([&] { return is(wan, "offline"); })) << state(wan);
  // Well before the 30 s of the hold-down end: only a hang, or a held failure, takes longer.
  EXPECT_LT(std::chrono::steady_clock::now() - online, std::chrono::seconds(20));
  EXPECT_EQ(state(wan)["gateway_reason"], "2 probes lost in a row");
  pass_all();
  // A window of 20 answered probes since, and up_count is 1: only the hold-down keeps it offline.
  ASSERT_TRUE(wait_for([&] { return state(wan)["probes_lost"] == 0; })) << state(wan);
  EXPECT_EQ(state(wan)["gateway_state"], "offline") << state(wan);
}

// Three targets on the gateway's side, two of them needed: one dead target leaves the interface
// online, a second one puts it offline; each target with its own figures.
TEST_F(Wan, TwoOfThreeTargets) {
  ASSERT_EQ(far->run("ip addr add 192.0.2.3/24 dev vt1 && ip addr add 192.0.2.4/24 dev vt1"), 0);
  probe_settings(R"("interval_ms": 100, "timeout_ms": 100, "down_count": 3, "up_count": 2,
                    "hold_down_ms": 0, "targets": ["192.0.2.2", "192.0.2.3", "192.0.2.4"],
                    "reliability": 2)");
  WmObj *wan = make("vt0");
  ASSERT_EQ(wan->start(), VS_OK);
  auto target = [&](unsigned i) { return state(wan)["targets"][i]; };
  ASSERT_TRUE(wait_for([&] {
    return is(wan, "online") && target(0)["state"] == "online" && target(1)["state"] == "online" &&
           target(2)["state"] == "online";
  })) << state(wan);
  Json::Value st = state(wan);
  EXPECT_EQ(st["reliability"], 2);
  EXPECT_EQ(st["targets"][1]["address"], "192.0.2.3");
  EXPECT_TRUE(st["targets"][1]["rtt_ms"].isObject()) << st;
  EXPECT_EQ(st["state_changes"], 1);  // unknown to online
  EXPECT_EQ(st["last_change"]["to"], "online");

  const std::string rules = dir / "targets.nft";
  write_file(rules,
                        "table ip dead {\n chain in {\n  type filter hook input priority 0;\n"
                        "  ip daddr 192.0.2.3 icmp type echo-request drop\n }\n}\n");
  ASSERT_EQ(far->run("nft -f " + rules), 0) << far->out("nft -f " + rules);
  ASSERT_TRUE(wait_for([&] { return target(1)["state"] == "offline"; })) << state(wan);
  // Stays online meanwhile and after, with the others answering.
  for (int i = 0; i < 10; ++i) {
    st = state(wan);
    ASSERT_EQ(st["gateway_state"], "online") << st;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(st["gateway_reason"], "2 of 3 targets online (192.0.2.3: 3 probes lost in a row)");
  EXPECT_EQ(st["targets"][1]["reason"], "3 probes lost in a row");
  EXPECT_GT(st["targets"][1]["probes_lost"].asUInt(), 2u);
  EXPECT_EQ(st["targets"][0]["probes_lost"], 0);
  EXPECT_EQ(st["probes_lost"], 0);  // the first target's figures
  EXPECT_EQ(st["state_changes"], 1);

  ASSERT_EQ(far->run("nft add rule ip dead in ip daddr 192.0.2.4 icmp type echo-request drop"), 0);
  ASSERT_TRUE(wait_for([&] { return is(wan, "offline"); })) << state(wan);
  st = state(wan);
  EXPECT_EQ(st["gateway_reason"],
            "1 of 3 targets online, 2 needed (192.0.2.4: 3 probes lost in a row)");
  EXPECT_EQ(st["state_changes"], 2);
  EXPECT_EQ(st["last_change"]["from"], "online");
  EXPECT_EQ(st["last_change"]["to"], "offline");
  EXPECT_EQ(st["last_change"]["reason"], st["gateway_reason"]);
  const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  EXPECT_TRUE(logged("WARNING", std::regex_replace("vt0: gateway 192.0.2.2 offline (" +
                                                       st["gateway_reason"].asString() + ")",
                                                   special, R"(\$&)")));

  ASSERT_EQ(far->run("nft delete table ip dead"), 0);
  ASSERT_TRUE(wait_for([&] { return is(wan, "online"); })) << state(wan);
  st = state(wan);
  EXPECT_EQ(st["state_changes"], 3);
  const Json::Value &in = st["time_in_state_s"];
  const double total =
      in["unknown"].asDouble() + in["online"].asDouble() + in["offline"].asDouble();
  EXPECT_GT(in["offline"].asDouble(), 0.0) << st;
  EXPECT_GT(in["online"].asDouble(), 0.5) << st;  // the ten looks above alone took that long
  EXPECT_NEAR(total, st["started"].asDouble(), 1.01) << st;  // "started" is whole seconds
}

// Answers echo requests to the gateway itself, each after a delay that the test sets at any time:
// a forked process in the gateway's namespace, with the kernel's own answers turned off there.
class delaying_responder {
 public:
  explicit delaying_responder(pid_t ns_holder) {
    delay_ = static_cast<std::atomic<int> *>(mmap(nullptr, sizeof(std::atomic<int>),
                                                  PROT_READ | PROT_WRITE,
                                                  MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (delay_ == MAP_FAILED) {
      delay_ = nullptr;
      return;
    }
    new (delay_) std::atomic<int>(0);
    int ready[2];
    if (pipe(ready) != 0) return;
    // Made before the fork: the library's threads run in this process, so the child allocates
    // nothing.
    const std::string ns = "/proc/" + std::to_string(ns_holder) + "/ns/net";
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      close(ready[0]);
      int nsfd = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
      int fd = -1;
      if (nsfd >= 0 && setns(nsfd, CLONE_NEWNET) == 0) fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
      char ok = fd >= 0 ? 1 : 0;
      if (write(ready[1], &ok, 1) != 1 || !ok) _exit(1);
      serve(fd);
      _exit(0);
    }
    close(ready[1]);
    char ok = 0;
    ready_ = pid_ > 0 && read(ready[0], &ok, 1) == 1 && ok == 1;
    close(ready[0]);
  }
  ~delaying_responder() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (delay_) munmap(delay_, sizeof(std::atomic<int>));
  }
  delaying_responder(const delaying_responder &) = delete;
  delaying_responder &operator=(const delaying_responder &) = delete;

  bool ready() const { return ready_; }
  void set_delay_ms(int ms) { delay_->store(ms); }

 private:
  struct pending {
    std::chrono::steady_clock::time_point due;
    sockaddr_in to;
    std::vector<unsigned char> icmp;
  };

  static std::uint16_t checksum(const unsigned char *p, std::size_t n) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < n; i += 2)
      sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
    if (n % 2) sum += static_cast<std::uint32_t>(p[n - 1] << 8);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
  }

  // Each request is answered when its delay is over; requests meanwhile wait their turn.
  void serve(int fd) {
    std::deque<pending> queue;
    while (true) {
      int wait_ms = -1;
      const auto now = std::chrono::steady_clock::now();
      if (!queue.empty())
        wait_ms = static_cast<int>(std::max<long>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(queue.front().due - now)
                   .count()));
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, wait_ms) > 0) {
        unsigned char buf[2048];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
        if (n > 20) {
          const std::size_t ihl = (buf[0] & 0x0f) * 4u;
          if (static_cast<std::size_t>(n) >= ihl + 8 && buf[ihl] == 8) {  // echo request
            pending r{std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_->load()),
                      from, std::vector<unsigned char>(buf + ihl, buf + n)};
            r.icmp[0] = 0;  // echo reply
            r.icmp[2] = r.icmp[3] = 0;
            const std::uint16_t sum = checksum(r.icmp.data(), r.icmp.size());
            r.icmp[2] = static_cast<unsigned char>(sum >> 8);
            r.icmp[3] = static_cast<unsigned char>(sum & 0xff);
            queue.push_back(std::move(r));
          }
        }
      }
      while (!queue.empty() && queue.front().due <= std::chrono::steady_clock::now()) {
        const pending &r = queue.front();
        sendto(fd, r.icmp.data(), r.icmp.size(), 0, reinterpret_cast<const sockaddr *>(&r.to),
               sizeof r.to);
        queue.pop_front();
      }
    }
  }

  std::atomic<int> *delay_ = nullptr;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// A latency alarm: degraded while the round trips are over the limit, online again once they
// are back under the recovery threshold; jitter shows the spread.
TEST_F(Wan, DegradedOnAddedDelay) {
  probe_settings(R"("interval_ms": 50, "timeout_ms": 1000, "window": 10, "down_count": 5,
                    "up_count": 2, "hold_down_ms": 0, "max_rtt_ms": 60, "rtt_recover_ms": 20)");
  far_answers(false);
  delaying_responder responder(far->pid());
  ASSERT_TRUE(responder.ready());
  WmObj *wan = make("vt0");
  ASSERT_EQ(wan->start(), VS_OK);
  ASSERT_TRUE(wait_for([&] { return is(wan, "online"); })) << state(wan);
  Json::Value st = state(wan);
  EXPECT_EQ(st["gateway_probe"]["max_rtt_ms"], 60);
  EXPECT_EQ(st["gateway_probe"]["rtt_recover_ms"], 20);

  responder.set_delay_ms(150);
  ASSERT_TRUE(wait_for([&] { return is(wan, "degraded"); })) << state(wan);
  st = state(wan);
  EXPECT_GT(st["rtt_ms"]["avg"].asDouble(), 60.0) << st;
  EXPECT_TRUE(
      std::regex_match(st["gateway_reason"].asString(), std::regex("rtt [0-9.]+ ms over 60 ms")))
      << st;
  EXPECT_EQ(st["targets"][0]["state"], "degraded");
  EXPECT_GT(st["jitter_ms"].asDouble(), 0.0) << st;  // from fast to slow round trips
  EXPECT_TRUE(
      logged("WARNING", "vt0: gateway 192\\.0\\.2\\.2 degraded \\(rtt [0-9.]+ ms over 60 ms\\)"));
  // Slow, not lost: the replies keep it up.
  EXPECT_EQ(st["probes_lost"], 0) << st;

  // Back under the alarm but over the recovery threshold: still degraded. Then fast again.
  responder.set_delay_ms(40);
  ASSERT_TRUE(wait_for([&] {
    const Json::Value s = state(wan);
    return s["rtt_ms"]["max"].asDouble() < 60.0 && s["loss_probes"] == 10;
  })) << state(wan);
  EXPECT_EQ(state(wan)["gateway_state"], "degraded") << state(wan);
  responder.set_delay_ms(0);
  ASSERT_TRUE(wait_for([&] { return is(wan, "online"); })) << state(wan);
  st = state(wan);
  // The figure the verdict was made on (the round trips go on, at the machine's pace).
  std::smatch recovered;
  const std::string reason = st["gateway_reason"].asString();
  ASSERT_TRUE(std::regex_match(reason, recovered, std::regex("rtt ([0-9.]+) ms at or under 20 ms"))) << st;
  EXPECT_LE(std::stod(recovered[1]), 20.0) << st;
  EXPECT_EQ(st["state_changes"], 3);  // unknown, online, degraded, online
  EXPECT_GT(st["time_in_state_s"]["degraded"].asDouble(), 0.0) << st;
}

}  // namespace
