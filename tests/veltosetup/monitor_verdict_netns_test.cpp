// Gateway verdicts against a real gateway: the probe sockets, carrier loss, dropped probes, the
// interface gone and back, no socket left behind.
#include <gtest/gtest.h>
#include <veltosetup.h>

#include <filesystem>
#include <new>

#include "monitor_netns.h"
#include "netns.h"
#include "test_netns.h"
#include "test_util.h"

namespace {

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
  // The first verdict is logged, at debug level 0 too.
  EXPECT_TRUE(logged("WARNING", "vt0: gateway 192\\.0\\.2\\.2 online \\(2 replies in a row\\)")) << read_file(log);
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
  EXPECT_TRUE(logged("WARNING", "vt0: gateway 192\\.0\\.2\\.2 online \\(1 reply in a row\\)")) << read_file(log);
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
  EXPECT_TRUE(logged("WARNING", "vt0: gateway 192\\.0\\.2\\.2 online \\(" + back + "\\)")) << read_file(log);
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

}  // namespace
