// The monitor against a real gateway: this process's namespace holds vt0 (192.0.2.1), a veth whose
// other end vt1 (192.0.2.2, the gateway) lies in a namespace of its own.
#ifndef VELTOSETUP_MONITOR_NETNS_H
#define VELTOSETUP_MONITOR_NETNS_H

#include <veltosetup.h>

#include <memory>
#include <string>
#include <vector>

#include "netns.h"
#include "test_netns.h"
#include "test_util.h"

// Gives each test a veth link to a gateway in another namespace and the helpers to drive it. A
// test writes its settings with probe_settings, makes objects that objs owns, and silences or
// revives the gateway with far_answers. TearDown destroys those objects while the link still
// stands, then removes routes, link and namespaces.
inline const std::string gw = "192.0.2.2";

class Wan : public NetnsTest {
 protected:
  void SetUp() override {
    NetnsTest::SetUp();
    // A skip in the base SetUp returns only from there, so it is asked for again before any link
    // is made.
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
    // A range whose lower bound exceeds its upper one holds no group, which undoes a test that
    // allowed ping sockets.
    quiet_shell("sysctl -w net.ipv4.ping_group_range='1 0'");
    far.reset();
    middle.reset();
  }

  // The device information with vt0 as a WAN port probed with these settings.
  static void probe_settings(const std::string &members, const std::string &more_root = "") {
    // more_root lands after the closed "ports" object, so it must start with a comma, as in `,
    // "nexthop": {...}`.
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
    ASSERT_EQ(far->run(std::string("sysctl -w net.ipv4.icmp_echo_ignore_all=") + (yes ? "0" : "1")),
              0);
  }
  static std::string qdisc(const std::string &dev) {
    return shell_output("tc qdisc show dev " + dev);
  }

  std::unique_ptr<peer_ns> far, middle;
  std::vector<std::unique_ptr<WmObj>> objs;
};

#endif
