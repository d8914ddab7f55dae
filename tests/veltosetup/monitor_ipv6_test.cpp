// The monitor against an IPv6 gateway: this process's namespace holds v6a (2001:db8:6::1 and
// fe80::1), a veth whose other end v6b (2001:db8:6::2 and fe80::2, the gateway) lies in a
// namespace of its own. Duplicate address detection is off on both ends, so the addresses are
// usable at once.
#include <gtest/gtest.h>
#include <velto/paths.h>
#include <veltosetup.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "netns.h"
#include "test_netns.h"
#include "test_util.h"


namespace {

class Wan6 : public FarNetnsTest {
 protected:
  Wan6() : FarNetnsTest("ip6") {}
  void SetUp() override {
    FarNetnsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(quiet_shell("ip link add v6a type veth peer name v6b netns " + std::to_string(far->pid())), 0);
    ASSERT_EQ(quiet_shell("sysctl -qw net.ipv6.conf.v6a.disable_ipv6=0 net.ipv6.conf.v6a.accept_dad=0"), 0);
    ASSERT_EQ(quiet_shell("ip addr add 2001:db8:6::1/64 dev v6a nodad && ip addr add fe80::1/64 dev v6a nodad "
                 "&& ip link set v6a up"),
              0);
    ASSERT_EQ(far->run("sysctl -qw net.ipv6.conf.v6b.disable_ipv6=0 net.ipv6.conf.v6b.accept_dad=0 && "
                       "ip addr add 2001:db8:6::2/64 dev v6b nodad && "
                       "ip addr add fe80::2/64 dev v6b nodad && ip link set v6b up"),
              0);
    probe_settings("");
  }
  // The device information with v6a as a WAN port probed with these settings besides the
  // test's timing.
  static void probe_settings(const std::string &more) {
    write_file(VELTO_DEVICE_INFO_PATH,
                          R"({"ports": {"wan0": {"ifname": "v6a", "role": "wan", "ip4_gw": "192.0.2.2",
                              "gateway_probe": {"interval_ms": 100, "timeout_ms": 300,
                              "down_count": 3, "up_count": 2, "hold_down_ms": 0)" +
                              more + "}}}}");
  }
  void TearDown() override {
    objs.clear();
    NetnsTest::TearDown();
    quiet_shell("ip link del v6a");
    far.reset();
  }

  WmObj *make(const std::string &gateway, const std::string &ifname = "v6a") {
    WmObj *obj = nullptr;
    EXPECT_EQ(Create_wm_obj(&obj, ifname, gateway, 0), VS_OK) << gateway;
    objs.emplace_back(obj);
    return obj;
  }
  // Raw ICMPv6 sockets of this namespace.
  static int raw6_sockets() {
    std::ifstream in("/proc/self/net/raw6");
    std::string line;
    int n = -1;  // the heading
    while (std::getline(in, line)) ++n;
    return n;
  }

  std::vector<std::unique_ptr<WmObj>> objs;
};

struct gateway6_case {
  const char *name;
  const char *gateway;
  const char *pattern;  // the gateway as it stands in a log line's pattern
};

class Wan6Gateways : public Wan6, public testing::WithParamInterface<gateway6_case> {};

// Online over ICMPv6 echo, offline once the gateway stops answering, online again when it answers.
TEST_P(Wan6Gateways, OnlineOfflineOnline) {
  WmObj *wan = make(GetParam().gateway);
  ASSERT_EQ(wan->start(), VS_OK);
  Json::Value st = state(wan);
  EXPECT_EQ(st["gateway"], GetParam().gateway);
  EXPECT_EQ(st["probe"], "raw socket");
  ASSERT_TRUE(wait_for([&] { return is(wan, "online"); })) << state(wan);
  st = state(wan);
  EXPECT_EQ(st["gateway_reason"], "2 replies in a row");
  EXPECT_EQ(st["probe_error"], "") << st;
  ASSERT_TRUE(st["rtt_ms"].isObject()) << st;
  for (const char *figure : {"min", "avg", "max"})
    EXPECT_TRUE(st["rtt_ms"][figure].isNumeric()) << figure << " " << st;

  far_answers(false);
  ASSERT_TRUE(wait_for([&] { return is(wan, "offline"); })) << state(wan);
  EXPECT_EQ(state(wan)["gateway_reason"], "3 probes lost in a row");
  EXPECT_EQ(state(wan)["carrier"], 1);
  EXPECT_TRUE(logged("WARNING", std::string("v6a: gateway ") + GetParam().pattern +
                                    " offline \\(3 probes lost in a row\\)"))
      << read_file(log);

  far_answers(true);
  ASSERT_TRUE(wait_for([&] { return is(wan, "online"); })) << state(wan);
  EXPECT_EQ(state(wan)["gateway_reason"], "2 replies in a row");
}

INSTANTIATE_TEST_SUITE_P(Addresses, Wan6Gateways,
                         testing::Values(gateway6_case{"Global", "2001:db8:6::2", "2001:db8:6::2"},
                                         gateway6_case{"LinkLocal", "fe80::2", "fe80::2"}),
                         [](const testing::TestParamInfo<gateway6_case> &i) { return i.param.name; });

// The IPv6 objects of a device share one ICMPv6 socket, each counting only its own gateway's
// replies; an IPv4 object of the same device keeps its own socket. The last one out closes it.
TEST_F(Wan6, ObjectsOfADeviceShareOneSocketPerFamily) {
  ASSERT_EQ(quiet_shell("ip addr add 192.0.2.1/24 dev v6a"), 0);
  ASSERT_EQ(far->run("ip addr add 192.0.2.2/24 dev v6b"), 0);
  const int before = raw6_sockets();
  WmObj *global = make("2001:db8:6::2");
  WmObj *local = make("fe80::2");
  WmObj *silent = make("2001:db8:6::99");  // nobody answers there
  WmObj *v4 = make("192.0.2.2");
  for (WmObj *o : {global, local, silent, v4}) ASSERT_EQ(o->start(), VS_OK);
  EXPECT_EQ(raw6_sockets(), before + 1);
  for (WmObj *o : {global, local, v4}) ASSERT_TRUE(wait_for([&] { return is(o, "online"); })) << state(o);
  ASSERT_TRUE(wait_for([&] { return is(silent, "offline"); })) << state(silent);
  EXPECT_EQ(state(silent)["gateway_reason"], "3 probes lost in a row");
  EXPECT_EQ(state(silent)["rtt_ms"], Json::Value()) << state(silent);

  objs.erase(objs.begin(), objs.begin() + 2);
  EXPECT_EQ(raw6_sockets(), before + 1);
  objs.erase(objs.begin());
  EXPECT_EQ(raw6_sockets(), before);
  EXPECT_TRUE(is(v4, "online")) << state(v4);
}

// Targets of both families on one interface: IPv6 targets named by a reload get the device's
// ICMPv6 socket, and count in the k-of-n rule like the IPv4 one.
TEST_F(Wan6, TargetsOfBothFamilies) {
  ASSERT_EQ(quiet_shell("ip addr add 192.0.2.1/24 dev v6a"), 0);
  ASSERT_EQ(far->run("ip addr add 192.0.2.2/24 dev v6b"), 0);
  const int before = raw6_sockets();
  WmObj *wan = make("192.0.2.2");
  ASSERT_EQ(wan->start(), VS_OK);
  ASSERT_TRUE(wait_for([&] { return is(wan, "online"); })) << state(wan);
  EXPECT_EQ(raw6_sockets(), before);  // no IPv6 target yet

  probe_settings(R"(, "targets": ["192.0.2.2", "2001:db8:6::2", "fe80::2"], "reliability": 2)");
  ASSERT_EQ(wan->reload_nf_condition(), VS_OK);
  auto target = [&](unsigned i) { return state(wan)["targets"][i]; };
  ASSERT_TRUE(wait_for([&] {
    return target(0)["state"] == "online" && target(1)["state"] == "online" &&
           target(2)["state"] == "online";
  })) << state(wan);
  EXPECT_EQ(raw6_sockets(), before + 1);
  Json::Value st = state(wan);
  EXPECT_EQ(st["gateway_state"], "online");
  EXPECT_EQ(st["targets"][1]["address"], "2001:db8:6::2");
  EXPECT_TRUE(st["targets"][2]["rtt_ms"].isObject()) << st;
  EXPECT_EQ(st["probe"], "raw socket");

  far_answers(false);  // both IPv6 targets go, the IPv4 one stays
  ASSERT_TRUE(wait_for([&] { return is(wan, "offline"); })) << state(wan);
  st = state(wan);
  EXPECT_EQ(st["targets"][0]["state"], "online") << st;
  EXPECT_EQ(st["targets"][1]["state"], "offline") << st;
  EXPECT_EQ(st["targets"][2]["state"], "offline") << st;
  EXPECT_NE(st["gateway_reason"].asString().find("1 of 3 targets online, 2 needed"), std::string::npos)
      << st;
  far_answers(true);
  ASSERT_TRUE(wait_for([&] { return is(wan, "online"); })) << state(wan);

  // Back to the IPv4 gateway alone: the ICMPv6 socket goes.
  probe_settings("");
  ASSERT_EQ(wan->reload_nf_condition(), VS_OK);
  EXPECT_EQ(raw6_sockets(), before);
  EXPECT_TRUE(is(wan, "online")) << state(wan);
}

}  // namespace
