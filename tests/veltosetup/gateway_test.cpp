// The window of probes and the verdict on the gateway, without sockets or clocks: time points are
// made up, so every case is exact.
#include <gtest/gtest.h>
#include <veltosetup.h>

#include <cstring>

#include "gateway.h"

using namespace veltosetup_detail;
using std::chrono::milliseconds;

namespace {

const mono_clock::time_point t0 = mono_clock::time_point() + std::chrono::hours(1);

TEST(ProbeWindow, RoundTripStatistics) {
  probe_window w(4);
  for (std::uint16_t seq = 0; seq < 4; ++seq) w.add(seq, t0 + milliseconds(100 * seq));
  double rtt = 0;
  ASSERT_TRUE(w.answer(0, t0 + milliseconds(2), rtt));
  EXPECT_DOUBLE_EQ(rtt, 2.0);
  ASSERT_TRUE(w.answer(2, t0 + milliseconds(206), rtt));
  EXPECT_FALSE(w.answer(2, t0 + milliseconds(207), rtt));  // a duplicate
  EXPECT_FALSE(w.answer(9, t0 + milliseconds(207), rtt));  // never sent
  // 1 and 3 still pending: not judged yet.
  window_stats s = w.stats();
  EXPECT_EQ(s.judged, 2u);
  EXPECT_EQ(s.lost, 0u);
  EXPECT_DOUBLE_EQ(s.loss_pct, 0.0);
  EXPECT_DOUBLE_EQ(s.rtt_min, 2.0);
  EXPECT_DOUBLE_EQ(s.rtt_max, 6.0);
  EXPECT_DOUBLE_EQ(s.rtt_avg, 4.0);
  EXPECT_DOUBLE_EQ(s.rtt_stddev, 2.0);

  mono_clock::time_point oldest;
  ASSERT_TRUE(w.oldest_pending(oldest));
  EXPECT_EQ(oldest, t0 + milliseconds(100));
  EXPECT_EQ(w.expire(t0 + milliseconds(100)), 0u);  // sent exactly then: not before
  EXPECT_EQ(w.expire(t0 + milliseconds(301)), 2u);
  EXPECT_FALSE(w.oldest_pending(oldest));
  EXPECT_FALSE(w.answer(1, t0 + milliseconds(400), rtt));  // too late: lost stays lost
  s = w.stats();
  EXPECT_EQ(s.judged, 4u);
  EXPECT_EQ(s.lost, 2u);
  EXPECT_DOUBLE_EQ(s.loss_pct, 50.0);
}

TEST(ProbeWindow, OldestLeavesAndPendingOnesCountAsLost) {
  probe_window w(2);
  EXPECT_EQ(w.add(1, t0), 0u);
  EXPECT_EQ(w.add_lost(2, t0), 0u);
  EXPECT_EQ(w.add(3, t0), 1u);  // 1 left while pending
  EXPECT_EQ(w.add(4, t0), 0u);  // 2 was lost already
  window_stats s = w.stats();
  EXPECT_EQ(s.judged, 0u);  // 3 and 4 pending
  double rtt;
  EXPECT_FALSE(w.answer(1, t0, rtt));
  EXPECT_EQ(w.resize(1), 1u);  // 3 leaves pending
  EXPECT_TRUE(w.answer(4, t0 + milliseconds(1), rtt));
  s = w.stats();
  EXPECT_EQ(s.judged, 1u);
  EXPECT_EQ(s.answered, 1u);
  EXPECT_DOUBLE_EQ(s.rtt_stddev, 0.0);
}

// A script of events, one letter each: A answered, L lost, D link down, U link up. `states`
// holds the state after each letter: u unknown, + online, - offline.
struct judge_case {
  const char *name;
  probe_settings settings;
  const char *events;
  const char *states;
  const char *last_reason;
};

probe_settings with(unsigned window, unsigned down, unsigned up, unsigned max_loss) {
  probe_settings s;
  s.window = window;
  s.down_count = down;
  s.up_count = up;
  s.max_loss_pct = max_loss;
  return s;
}

const judge_case judge_cases[] = {
    {"unknown until up_count replies", with(10, 3, 2, 50), "AA", "u+", "2 replies in a row"},
    {"unknown until down_count losses", with(10, 3, 2, 100), "LLL", "uu-", "3 probes lost in a row"},
    {"interrupted runs decide nothing", with(10, 3, 2, 100), "ALALAL", "uuuuuu", "no verdict yet"},
    {"offline after N, online after M", with(10, 3, 2, 100), "AALLLAA", "u+++--+", "2 replies in a row"},
    {"one loss is not offline", with(10, 3, 2, 100), "AALAA", "u++++", "2 replies in a row"},
    {"up_count 1", with(10, 1, 1, 100), "ALA", "+-+", "1 reply in a row"},
    {"loss over the limit once the window is full", with(4, 3, 2, 25), "AALALA", "u++++-", "loss 50% over 25%"},
    {"loss at the limit is fine", with(4, 3, 2, 50), "AALALA", "u+++++", "2 replies in a row"},
    {"a window from before the change does not count", with(4, 2, 2, 25), "LLAAL", "u--++", "2 replies in a row"},
    {"loss decides the first verdict too", with(4, 9, 2, 25), "LLLA", "uuu-", "loss 75% over 25%"},
    {"max_loss_pct 0: any loss in a full window", with(2, 9, 1, 0), "AAL", "++-", "loss 50% over 0%"},
    {"link down is offline at once", with(10, 3, 2, 100), "AAD", "u+-", "no carrier"},
    {"no online while the link is down", with(10, 3, 2, 100), "AADAAA", "u+----", "no carrier"},
    {"after the link, up_count fresh replies", with(10, 3, 2, 100), "AADAAUAA", "u+-----+", "2 replies in a row"},
    {"link down before any verdict", with(10, 3, 2, 100), "DUAA", "---+", "2 replies in a row"},
};

TEST(GatewayJudge, Table) {
  for (const auto &c : judge_cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(strlen(c.events), strlen(c.states));
    probe_window w(c.settings.window);
    gateway_judge j;
    j.reset(t0);
    EXPECT_EQ(j.state(), gateway_state::unknown);
    std::uint16_t seq = 0;
    mono_clock::time_point now = t0;
    mono_clock::time_point last_change = t0;
    for (std::size_t i = 0; c.events[i]; ++i) {
      now += milliseconds(100);
      const gateway_state before = j.state();
      bool changed = false;
      switch (c.events[i]) {
        case 'A':
        case 'L': {
          w.add(seq, now);
          double rtt;
          if (c.events[i] == 'A')
            w.answer(seq, now + milliseconds(1), rtt);
          else
            w.expire(now + milliseconds(1));
          ++seq;
          changed = j.judge(c.events[i] == 'A', w.stats(), c.settings, now);
          break;
        }
        case 'D':
          changed = j.link_down("no carrier", now);
          break;
        case 'U':
          j.link_up();
          break;
      }
      const char got = j.state() == gateway_state::online ? '+' : j.state() == gateway_state::offline ? '-' : 'u';
      EXPECT_EQ(got, c.states[i]) << "after event " << i << " of " << c.events;
      EXPECT_EQ(changed, j.state() != before) << "after event " << i;
      if (changed) last_change = now;
    }
    EXPECT_EQ(j.reason(), c.last_reason);
    EXPECT_EQ(j.since(), last_change);
  }
}

TEST(GatewayJudge, FirstVerdictIsMarked) {
  probe_settings s = with(10, 1, 1, 100);
  probe_window w(10);
  gateway_judge j;
  j.reset(t0);
  EXPECT_FALSE(j.first_verdict());
  EXPECT_TRUE(j.judge(true, w.stats(), s, t0));
  EXPECT_TRUE(j.first_verdict());
  EXPECT_TRUE(j.judge(false, w.stats(), s, t0));
  EXPECT_FALSE(j.first_verdict());
}

TEST(ProbeSettings, DefaultsAndJson) {
  probe_settings s;
  s.interval_ms = 7;
  ASSERT_EQ(parse_probe_settings(nullptr, s), VS_OK);
  EXPECT_EQ(s.interval_ms, 1000u);  // all defaults
  Json::Value member(Json::objectValue);
  member["interval_ms"] = 250;
  member["unknown"] = "kept out";
  ASSERT_EQ(parse_probe_settings(&member, s), VS_OK);
  Json::Value shown = probe_settings_json(s);
  EXPECT_EQ(shown["interval_ms"].asUInt(), 250u);
  EXPECT_EQ(shown["timeout_ms"].asUInt(), 1000u);
  EXPECT_FALSE(shown.isMember("unknown"));
  member["window"] = -3;
  EXPECT_EQ(parse_probe_settings(&member, s), VS_EFORMAT);
  EXPECT_EQ(s.interval_ms, 250u);  // left alone
}

}  // namespace
