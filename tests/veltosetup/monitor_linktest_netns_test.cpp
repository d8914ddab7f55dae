// The next-hop scan and the link test result files.
#include <gtest/gtest.h>
#include <velto/paths.h>

#include <memory>

#include "monitor_netns.h"
#include "netns.h"
#include "test_netns.h"
#include "test_util.h"

namespace {

// Runs the next-hop scan and the link ping test through their start calls and judges them by the
// JSON files they leave under VELTO_RUN_DIR. A case writes the device information first, then
// starts the test and polls the result file until its state is "done" before reading the other
// members. The refusal case looks at return codes instead, and at a log that must stay empty.
// Links, gateway address and log come from the fixture, so a case that needs another topology
// rebuilds it on top of what SetUp made.
TEST_F(Wan, NextHopFindsTheFirstHopOfTwo) {
  // vt0 -> middle (192.0.2.2 | 198.51.100.1, forwarding) -> far end 198.51.100.2.
  middle = std::make_unique<peer_ns>();
  ASSERT_TRUE(middle->ready());
  // SetUp already tied vt0 to the far end. Deleting one end of a veth removes its peer too, so
  // both names are free for the new chain.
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

// The text is pasted in unquoted as the member's JSON value, so "5" stands for the number 5, where
// an object is expected.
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
  // Cut-off JSON gives the same code as a bad member.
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
  for (const char *figure : {"min", "avg", "max"})
    EXPECT_TRUE(doc["rtt_ms"][figure].isNumeric()) << figure << " " << doc;
  // rfind from position 0 tests for a prefix only, since the figures after "rtt" differ from run
  // to run.
  EXPECT_EQ(doc["result"].asString().rfind("rglink 700 ping 192.0.2.2: 2 sent, 2 received, rtt", 0), 0u)
      << doc;

  far_answers(false);
  write_file(VELTO_DEVICE_INFO_PATH,
                        R"({"rglinks": {"700": {"target": ")" + gw + R"(", "probes": 1}}})");
  ASSERT_EQ(Start_rglink_ping_test(700), VS_OK);
  // The first run's file has the same path and already says "done", with 2 probes. Waiting for a
  // count of 1 as well keeps the old result from being taken for the new one.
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

}  // namespace
