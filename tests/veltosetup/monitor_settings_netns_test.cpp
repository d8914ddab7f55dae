// Probe settings of the device information, at the start and reloaded while running.
#include <gtest/gtest.h>
#include <velto/paths.h>
#include <veltosetup.h>

#include "monitor_netns.h"
#include "netns.h"
#include "test_netns.h"
#include "test_util.h"

namespace {

// Writes probe settings into the device information file, reloads them and checks through the
// state which ones are in force. The table test never starts its object: it pairs each
// "gateway_probe" value with a return code and the complete set expected afterwards. The other
// test starts the object first and shows that a reload also reaches probing that is already
// waiting for its next turn.
struct settings_case {
  const char *name;
  const char *members;  // of "gateway_probe"; nullptr: no such member
  int code;
  const char *in_force;  // what the state shows afterwards
};

const char defaults[] = R"({"interval_ms": 1000, "timeout_ms": 1000, "window": 20, "down_count": 3,
                            "up_count": 2, "max_loss_pct": 50, "hold_down_ms": 10000,
                            "failure_interval_ms": 1000, "recovery_interval_ms": 1000})";
// In force after the loop's first reload, which gives only interval_ms as 500: the failure and
// recovery intervals, left out, follow it to 500. Rejected rows expect this set, so a failed
// reload must change nothing, and a fall back to the defaults would show as 1000.
const char earlier[] = R"({"interval_ms": 500, "timeout_ms": 1000, "window": 20, "down_count": 3,
                           "up_count": 2, "max_loss_pct": 50, "hold_down_ms": 10000,
                           "failure_interval_ms": 500, "recovery_interval_ms": 500})";

// The "all" row sits on the limits, and rejected rows step just past them: interval 10 passes and
// 9 fails, window 100 passes and 101 fails. An unknown member such as "other" is accepted but does
// not appear in the state.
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
    // Built by hand so that "gateway_probe" can be missing or something other than an object.
    // Three braces stay open here, for the root, "ports" and "wan0"; the write below closes them.
    std::string port = R"({"ports": {"wan0": {"ifname": "vt0", "role": "wan")";
    if (c.members) port += R"(, "gateway_probe": )" + std::string(c.members);
    write_file(VELTO_DEVICE_INFO_PATH, port + "}}}");
    EXPECT_EQ(wan->reload_nf_condition(), c.code);
    EXPECT_EQ(state(wan)["gateway_probe"], parse_json(c.in_force));
  }
}

// A port's settings come with start() too, and a reload while it runs changes the probing.
TEST_F(Wan, SettingsAtStartAndReloadWhileRunning) {
  // With up_count 1 a single reply brings the gateway online, and the next probe is then an hour
  // away.
  probe_settings(R"("interval_ms": 3600000, "up_count": 1, "down_count": 1, "timeout_ms": 100, "hold_down_ms": 0)");
  WmObj *wan = make("vt0");
  ASSERT_EQ(wan->start(), VS_OK);
  EXPECT_EQ(state(wan)["gateway_probe"]["interval_ms"], 3600000);
  ASSERT_TRUE(wait_for([&] { return is(wan, "online"); }));
  far_answers(false);
  // Up to an hour to the next probe: nothing more is judged until the reload brings it forward.
  probe_settings(R"("interval_ms": 100, "up_count": 1, "down_count": 1, "timeout_ms": 100, "hold_down_ms": 0)");
  // With down_count 1 and a 100 ms timeout, one unanswered probe is enough for the offline
  // verdict, hence the singular "1 probe" in the reason.
  ASSERT_EQ(wan->reload_nf_condition(), VS_OK);
  ASSERT_TRUE(wait_for([&] { return is(wan, "offline"); })) << state(wan);
  EXPECT_EQ(state(wan)["gateway_reason"], "1 probe lost in a row");
}

}  // namespace
