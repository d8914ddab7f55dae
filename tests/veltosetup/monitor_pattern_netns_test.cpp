// Verdicts for patterns of dropped replies on the wire: losses, faster probes while in doubt, the
// hold-down.
#include <gtest/gtest.h>
#include <veltosetup.h>

#include <chrono>
#include <regex>
#include <thread>
#include <vector>

#include "monitor_netns.h"
#include "netns.h"
#include "test_netns.h"
#include "test_util.h"

namespace {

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
  // The verdicts logged after the first one, the "online" that each test waits for first.
  std::vector<std::string> changes() {
    std::vector<std::string> out;
    const std::regex change(".*vt0: gateway 192\\.0\\.2\\.2 (.*)");
    std::smatch m;
    for (const auto &line : read_lines(log))
      if (std::regex_match(line, m, change)) out.push_back(m[1]);
    if (!out.empty()) out.erase(out.begin());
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

}  // namespace
