// Egress shaping of a monitored interface, and the monitor without the capabilities it asks for.
#include <gtest/gtest.h>
#include <veltosetup.h>

#include "monitor_netns.h"
#include "netns.h"
#include "test_netns.h"
#include "test_util.h"

namespace {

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

}  // namespace
