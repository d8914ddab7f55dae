// The window of probes and the verdict on the gateway, without sockets or clocks: time points are
// made up, so every case is exact.
#include <gtest/gtest.h>
#include <veltosetup.h>

#include <cstring>

#include "gateway.h"

using namespace velto::setup;
using std::chrono::milliseconds;

namespace {

// An hour past the clock's epoch, so t0 differs from a default time point: a since() that reset()
// left unset can't pass for it.
const mono_clock::time_point t0 = mono_clock::time_point() + std::chrono::hours(1);

// Four probes go out 100 ms apart. 0 and 2 are answered, 1 and 3 are left to expire, which covers
// the ways a probe settles and the order in which settled ones enter the statistics.
TEST(ProbeWindow, RoundTripStatistics) {
  probe_window w(4);
  for (std::uint16_t seq = 0; seq < 4; ++seq) w.add(seq, t0 + milliseconds(100 * seq));
  ASSERT_TRUE(w.answer(0, 2.0));
  ASSERT_TRUE(w.answer(2, 6.0));
  EXPECT_FALSE(w.answer(2, 7.0));  // a duplicate
  EXPECT_FALSE(w.answer(9, 7.0));  // never sent
  bool answered = false;
  // next_settled() takes the oldest probe out of the waiting ones once it is settled, and only
  // then does it count in stats().
  ASSERT_TRUE(w.next_settled(answered));
  EXPECT_TRUE(answered);
  // 1 still waits: 2 stays out of the window behind it.
  EXPECT_FALSE(w.next_settled(answered));
  // Probe 2 has its answer of 6 ms already, but is not counted yet: one judged probe, and an
  // average of 2 ms from probe 0 alone.
  window_stats s = w.stats();
  EXPECT_EQ(s.judged, 1u);
  EXPECT_DOUBLE_EQ(s.rtt_avg, 2.0);

  // Probe 0 is taken and 2 is answered, so the oldest that still waits is 1, sent at 100 ms.
  mono_clock::time_point oldest;
  ASSERT_TRUE(w.oldest_pending(oldest));
  EXPECT_EQ(oldest, t0 + milliseconds(100));
  EXPECT_EQ(w.expire(t0 + milliseconds(100)), 0u);  // sent exactly then: not before
  // The cutoff must lie past the send time: 3 was sent at 300 ms, so 301 is the first whole
  // millisecond that takes it along with 1.
  EXPECT_EQ(w.expire(t0 + milliseconds(301)), 2u);  // 1 and 3
  EXPECT_FALSE(w.oldest_pending(oldest));
  EXPECT_FALSE(w.answer(1, 1.0));  // too late: lost stays lost
  std::string order;
  while (w.next_settled(answered)) order += answered ? 'A' : 'L';
  // Probe 2 was answered before 1 expired, yet comes out after it: L for 1, A for 2, L for 3.
  EXPECT_EQ(order, "LAL");  // in send order, whatever the order they were settled in
  s = w.stats();
  EXPECT_EQ(s.judged, 4u);
  EXPECT_EQ(s.lost, 2u);
  // 2 lost of 4 judged. The round trips below come from the two answers, 2 and 6 ms, with the lost
  // probes left out.
  EXPECT_DOUBLE_EQ(s.loss_pct, 50.0);
  EXPECT_DOUBLE_EQ(s.rtt_min, 2.0);
  EXPECT_DOUBLE_EQ(s.rtt_max, 6.0);
  EXPECT_DOUBLE_EQ(s.rtt_avg, 4.0);
  // The deviation divides by the number of answers: both lie 2 from the mean of 4, so sqrt((4 + 4)
  // / 2) = 2. Dividing by one less would give about 2.83.
  EXPECT_DOUBLE_EQ(s.rtt_stddev, 2.0);
}

// The window keeps the newest probes in send order, through its turns and resizes: rising round
// trips of 1, 2, 3 ... ms show it in the minimum, the maximum and a jitter of 1.
TEST(ProbeWindow, KeepsTheNewestInOrder) {
  probe_window w(4);
  std::uint16_t seq = 0;
  // Sends, answers and takes out one probe, so that nothing waits when the next one is sent. An
  // ASSERT that fails in here leaves the lambda only; the test goes on.
  auto settle = [&](double rtt) {
    w.add(seq, t0);
    ASSERT_TRUE(w.answer(seq++, rtt));
    bool answered;
    ASSERT_TRUE(w.next_settled(answered));
  };
  // The mean of minimum and maximum is the average only because the round trips in the window are
  // consecutive whole numbers. A probe kept too long or dropped too early breaks at least one of
  // these values.
  auto expect = [&](unsigned judged, double min, double max) {
    const window_stats s = w.stats();
    EXPECT_EQ(s.judged, judged);
    EXPECT_DOUBLE_EQ(s.rtt_min, min);
    EXPECT_DOUBLE_EQ(s.rtt_max, max);
    EXPECT_DOUBLE_EQ(s.rtt_avg, (min + max) / 2);
    // Jitter needs two round trips; with a single one there is no difference to take.
    if (judged > 1) {
      EXPECT_DOUBLE_EQ(s.jitter, 1.0);
    }
  };
  for (int rtt = 1; rtt <= 10; ++rtt) {
    SCOPED_TRACE(rtt);
    settle(rtt);
    // After the sixth probe, for example: 4 judged, minimum 3, maximum 6. The window starts to
    // turn at the fifth, where the round trip of 1 drops out.
    expect(std::min(rtt, 4), std::max(1, rtt - 3), rtt);
  }
  // Shrinking has to pick the newest two by age, not by their place in storage: 9 and 10 stay of 7
  // to 10.
  w.resize(2);  // after the window turned
  expect(2, 9, 10);
  // Growing keeps 9 and 10 and makes room for three more. The four that follow fill it and push
  // out 9, which leaves 10 to 14.
  w.resize(5);
  for (int rtt = 11; rtt <= 14; ++rtt) settle(rtt);
  expect(5, 10, 14);
  settle(15);
  w.add(seq, t0);
  // A lost probe takes a place like an answered one: 15 pushed out 10, and this loss pushes out
  // 11. The window is then 12, 13, 14, 15 and the loss, so the minimum is 12 though the loss
  // itself has no round trip.
  ASSERT_TRUE(w.lose(seq++));
  bool answered;
  ASSERT_TRUE(w.next_settled(answered));
  EXPECT_FALSE(answered);
  const window_stats s = w.stats();
  EXPECT_EQ(s.lost, 1u);
  EXPECT_DOUBLE_EQ(s.rtt_min, 12.0);
  EXPECT_DOUBLE_EQ(s.rtt_max, 15.0);
}

// Probes that wait for their reply are neither lost nor answered: the loss covers settled ones
// only, and the window holds the newest `size` of them.
TEST(ProbeWindow, LossCoversSettledProbesOnly) {
  // Ten places and a loss pattern that repeats every ten probes: wherever the full window starts,
  // it covers one whole period and so exactly 3 losses.
  probe_window w(10);
  bool answered;
  // Every probe is settled while the next one is in flight: 3 of each 10 lost.
  w.add(0, t0);
  for (std::uint16_t seq = 1; seq < 50; ++seq) {
    w.add(seq, t0 + milliseconds(seq));
    // The probe just added stays in flight while the one before it is settled. If the waiting one
    // were counted, the loss would come out under 30%.
    const std::uint16_t settling = static_cast<std::uint16_t>(seq - 1);
    ASSERT_TRUE(settling % 10 < 3 ? w.lose(settling) : w.answer(settling, 0.5));
    while (w.next_settled(answered)) {
    }
    const window_stats s = w.stats();
    // Probes 0 to seq - 1 are settled by now, which makes seq of them until the window is full at
    // 10.
    EXPECT_EQ(s.judged, std::min<unsigned>(seq, 10u));
    if (seq >= 10) {
      EXPECT_DOUBLE_EQ(s.loss_pct, 30.0) << "after probe " << seq;
    }
  }
  // Only settled probes are cut by the resize; 49 is still in flight and can be answered
  // afterwards.
  w.resize(3);
  EXPECT_EQ(w.stats().judged, 3u);
  // add_lost() enters a probe that is lost from the start. It still has to wait its turn, or the
  // verdict would see the loss before the older reply. Its number need not follow on from 49.
  w.add_lost(70, t0);  // behind 49, which still waits
  EXPECT_FALSE(w.next_settled(answered));
  ASSERT_TRUE(w.answer(49, 0.5));
  ASSERT_TRUE(w.next_settled(answered));
  EXPECT_TRUE(answered);
  // The answer to 49 frees both: first 49 as answered, then 70 as lost.
  ASSERT_TRUE(w.next_settled(answered));
  EXPECT_FALSE(answered);
  EXPECT_EQ(w.stats().judged, 3u);
}

// A script of events, one letter each: A answered, L lost, D link down, U link up. `states`
// holds the state after each letter: u unknown, + online, - offline.
struct judge_case {
  const char *name;
  // Limits for this row. The probes and link events of the script come 100 ms apart, which is the
  // scale for hold_down_ms.
  probe_settings settings;
  const char *events;
  const char *states;
  // The reason left after the whole script. It gives the length of the run at the moment of the
  // change, which can be more than up_count when a hold-down delayed it.
  const char *last_reason;
};

// Settings for a judge under test; the members not set here keep their defaults. A max_loss of 100
// leaves the verdict to the runs alone, as a loss can't be over 100%.
probe_settings with(unsigned window, unsigned down, unsigned up, unsigned max_loss,
                    unsigned hold_down_ms = 0) {
  probe_settings s;
  s.window = window;
  s.down_count = down;
  s.up_count = up;
  s.max_loss_pct = max_loss;
  s.hold_down_ms = hold_down_ms;
  return s;
}

// Loss over the window counts only once the window has filled anew since the last change. With a
// window of 4 and a limit of 25%, AALALA goes online at the second A; the four probes after it are
// L, A, L, A, so 50% is seen at the sixth event and not at the fifth. Hold-down is measured from
// the last change: with 250 ms, AALLLAAA goes offline at 500 ms, has its 2 replies at 700 ms, but
// comes back at 800 ms, with 3.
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
    {"a change waits for the hold-down", with(10, 3, 2, 100, 250), "AALLLAAA", "u+++---+", "3 replies in a row"},
    {"going offline is never held", with(10, 2, 1, 100, 10000), "ALL", "++-", "2 probes lost in a row"},
    {"nor by loss over the window", with(2, 9, 1, 0, 10000), "AAL", "++-", "loss 50% over 0%"},
    {"the way back up comes with the first probe after the hold-down", with(10, 2, 1, 100, 350), "ALLAAAA", "++----+", "4 replies in a row"},
    {"a loss while held starts the run of replies anew", with(10, 2, 1, 100, 350), "ALLALAA", "++----+", "2 replies in a row"},
    {"the first verdict is never held", with(10, 3, 1, 100, 10000), "LA", "u+", "1 reply in a row"},
    {"the link is not held", with(10, 3, 2, 100, 10000), "AAD", "u+-", "no carrier"},
    {"link down before any verdict", with(10, 3, 2, 100), "DUAA", "---+", "2 replies in a row"},
};

// Each script runs against a fresh window and judge. After each letter the state is compared with
// the table, and the reported change with what the state really did.
TEST(GatewayJudge, Table) {
  for (const auto &c : judge_cases) {
    SCOPED_TRACE(c.name);
    // The loop below indexes states by the position in events, so a row with a letter too few
    // would be read past its end.
    ASSERT_EQ(strlen(c.events), strlen(c.states));
    probe_window w(c.settings.window);
    gateway_judge j;
    j.reset(t0);
    EXPECT_EQ(j.state(), gateway_state::unknown);
    std::uint16_t seq = 0;
    mono_clock::time_point now = t0;
    // A row without any change expects since() to be the time of the reset.
    mono_clock::time_point last_change = t0;
    for (std::size_t i = 0; c.events[i]; ++i) {
      now += milliseconds(100);
      const gateway_state before = j.state();
      bool changed = false;
      switch (c.events[i]) {
        case 'A':
        // A loss goes through expire() with a cutoff 1 ms past the send time, because a probe sent
        // exactly at the cutoff stays. Whatever settles is then judged at once, with the
        // statistics that include it.
        case 'L': {
          w.add(seq, now);
          if (c.events[i] == 'A')
            w.answer(seq, 1.0);
          else
            w.expire(now + milliseconds(1));
          ++seq;
          bool answered;
          while (w.next_settled(answered))
            changed |= j.judge(answered, w.stats(), c.settings, now);
          break;
        }
        case 'D':
          // Tells whether the state changed, as judge() does: true from online or unknown.
          changed = j.link_down("no carrier", now);
          break;
        case 'U':
          // Reports nothing, and the state must stand: the check after the switch expects no
          // change here. The port comes back only with the replies that follow.
          j.link_up();
          break;
      }
      const char got = j.state() == gateway_state::online ? '+' : j.state() == gateway_state::offline ? '-' : 'u';
      EXPECT_EQ(got, c.states[i]) << "after event " << i << " of " << c.events;
      // Callers act on the returned flag, so it must be true exactly when the state moved, also
      // while a change is held back.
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
  // The window is empty throughout: with a limit of 100% the judge decides by its runs, here of
  // length 1.
  EXPECT_TRUE(j.judge(true, w.stats(), s, t0));
  EXPECT_TRUE(j.first_verdict());
  EXPECT_TRUE(j.judge(false, w.stats(), s, t0));
  // Only the change out of unknown is marked; the next change clears the mark again.
  EXPECT_FALSE(j.first_verdict());
}

// Faster probes while a change is in doubt: losses while online, replies while offline.
TEST(GatewayJudge, IntervalInDoubt) {
  probe_settings s = with(10, 3, 2, 100);
  s.failure_interval_ms = 100;
  s.recovery_interval_ms = 200;
  // Default statistics with nothing judged. The runs that the judge counts itself decide, so no
  // window is needed.
  window_stats none;
  gateway_judge j;
  j.reset(t0);
  EXPECT_EQ(j.interval_ms(s), 1000u);
  j.judge(true, none, s, t0);
  EXPECT_EQ(j.interval_ms(s), 1000u);  // unknown
  j.judge(true, none, s, t0);
  EXPECT_EQ(j.interval_ms(s), 1000u);  // online, nothing lost
  j.judge(false, none, s, t0);
  // One loss of the three needed: still online but in doubt, so the next probe comes after 100 ms.
  EXPECT_EQ(j.interval_ms(s), 100u);
  j.judge(false, none, s, t0);
  j.judge(false, none, s, t0);
  ASSERT_EQ(j.state(), gateway_state::offline);
  // Settled offline with no reply yet, so nothing is in doubt and the plain interval holds.
  EXPECT_EQ(j.interval_ms(s), 1000u);
  j.judge(true, none, s, t0);
  // One reply of the two needed to come back: the recovery interval applies until the run is
  // complete or broken.
  EXPECT_EQ(j.interval_ms(s), 200u);
  j.link_down("no carrier", t0);
  // Without a link the reply from before counts for nothing, so the quick interval ends with it.
  EXPECT_EQ(j.interval_ms(s), 1000u);
  s.failure_interval_ms = s.recovery_interval_ms = 0;  // as the interval
  EXPECT_EQ(probe_settings_json(s)["failure_interval_ms"].asUInt(), 1000u);
  EXPECT_EQ(probe_settings_json(s)["recovery_interval_ms"].asUInt(), 1000u);
}

TEST(ProbeSettings, DefaultsAndJson) {
  probe_settings s;
  // A value that is not the default, to show that a missing member resets the settings rather than
  // leaving them as they were.
  s.interval_ms = 7;
  ASSERT_EQ(parse_probe_settings(nullptr, s), VS_OK);
  EXPECT_EQ(s.interval_ms, 1000u);  // all defaults
  Json::Value member(Json::objectValue);
  member["interval_ms"] = 250;
  // An unknown name is no error: it is accepted and then missing from what is shown.
  member["unknown"] = "kept out";
  ASSERT_EQ(parse_probe_settings(&member, s), VS_OK);
  Json::Value shown = probe_settings_json(s);
  EXPECT_EQ(shown["interval_ms"].asUInt(), 250u);
  EXPECT_EQ(shown["timeout_ms"].asUInt(), 1000u);
  EXPECT_FALSE(shown.isMember("unknown"));
  // A negative count is refused with a code, not wrapped round to a huge unsigned window.
  member["window"] = -3;
  EXPECT_EQ(parse_probe_settings(&member, s), VS_EFORMAT);
  EXPECT_EQ(s.interval_ms, 250u);  // left alone
}

}  // namespace

namespace {

// Mean absolute difference of consecutive answered round trips; a loss between two answers does
// not break the pair.
TEST(ProbeWindow, Jitter) {
  probe_window w(10);
  const double rtts[] = {1.0, 3.0, -1, 2.0, 6.0};  // -1: lost
  for (std::uint16_t seq = 0; seq < 5; ++seq) {
    w.add(seq, t0 + milliseconds(seq));
    if (rtts[seq] < 0)
      w.lose(seq);
    else
      w.answer(seq, rtts[seq]);
    bool answered;
    // Takes the probe into the statistics; without this the jitter would be computed over none of
    // them.
    while (w.next_settled(answered)) {
    }
    if (seq == 0) {
      EXPECT_EQ(w.stats().jitter, 0.0);  // one round trip: no jitter yet
    }
  }
  // The pairs are 1 to 3, 3 to 2 across the loss, and 2 to 6: differences of 2, 1 and 4, so 7 / 3.
  EXPECT_DOUBLE_EQ(w.stats().jitter, (2.0 + 1.0 + 4.0) / 3);
}

// The targets of an interface, each judged on its own (down 1, up 1, no hold-down), and the
// interface's verdict over them. events: per step, one letter per target: A answered, L lost,
// '.' nothing.
struct targets_case {
  const char *name;
  // reliability is the number of targets that must be up for the interface to be online.
  unsigned targets, reliability;
  // Each string has one letter per target, in the order of the targets.
  std::vector<const char *> steps;
  const char *states;  // the interface after each step
  const char *last_reason;
};

// With enough targets up the interface is online; it is offline once those up and those still
// unknown together can't reach the number needed; in between its state stands. For 1 of 3, after
// LL. none is up but the third is unknown, so it stays online until that one is lost. The reason
// names the target that changed last, and follows it even where the state of the interface does
// not move: 3 of 3 to 2 of 3 is still online.
const targets_case targets_cases[] = {
    {"one target: its own reason", 1, 1, {"A", "L", "A"}, "+-+", "1 reply in a row"},
    // A target without a verdict yet might still be up: the state stands until it has one.
    {"1 of 3: online with the first reply", 3, 1, {"A..", "LL.", "..L"}, "++-",
     "0 of 3 targets online, 1 needed (192.0.2.13: 1 probe lost in a row)"},
    {"1 of 3: offline only once all are", 3, 1, {"AAA", "L..", ".L.", "..L"}, "+++-",
     "0 of 3 targets online, 1 needed (192.0.2.13: 1 probe lost in a row)"},
    {"2 of 3: one down stays online", 3, 2, {"AAA", "L..", "L.."}, "+++",
     "2 of 3 targets online (192.0.2.11: 1 probe lost in a row)"},
    {"2 of 3: two down is offline", 3, 2, {"AAA", "L..", ".L.", ".A."}, "++-+",
     "2 of 3 targets online (192.0.2.12: 1 reply in a row)"},
    {"2 of 3: undecided while two are unknown", 3, 2, {"A..", "L..", ".A.", "..A"}, "uuu+",
     "2 of 3 targets online (192.0.2.13: 1 reply in a row)"},
    {"3 of 3: one loss is offline", 3, 3, {"AAA", "..L"}, "+-",
     "2 of 3 targets online, 3 needed (192.0.2.13: 1 probe lost in a row)"},
};

TEST(IfaceVerdict, TargetsTable) {
  for (const auto &c : targets_cases) {
    SCOPED_TRACE(c.name);
    probe_settings s = with(10, 1, 1, 100);
    // A single target is left out of the settings on purpose: the empty list makes
    // update_targets() fall back to the gateway address, whose reason is shown without an address
    // in front.
    for (unsigned i = 0; c.targets > 1 && i < c.targets; ++i)
      s.targets.push_back("192.0.2." + std::to_string(11 + i));
    s.reliability = c.reliability;
    std::vector<probe_target> targets;
    update_targets(targets, s, "192.0.2.1");
    ASSERT_EQ(targets.size(), c.targets);
    iface_verdict v;
    v.reset(t0);
    // The interface and each target keep their own state and times, so both levels are reset
    // before the first probe.
    for (auto &t : targets) t.judge.reset(t0);
    mono_clock::time_point now = t0;
    std::uint16_t seq = 0;
    for (std::size_t step = 0; step < c.steps.size(); ++step) {
      now += milliseconds(100);
      // The targets of one step share the time and are handled from left to right. The interface
      // may change in the middle of a step; the table holds where it ends up.
      for (std::size_t i = 0; i < targets.size(); ++i) {
        const char what = c.steps[step][i];
        if (what == '.') continue;
        probe_target &t = targets[i];
        t.window.add(seq, now);
        if (what == 'A')
          t.window.answer(seq, 1.0);
        else
          t.window.lose(seq);
        // One counter for all targets, so each window sees numbers with gaps. The window must go
        // by what was added to it, not by numbers that follow on.
        ++seq;
        bool answered;
        while (t.window.next_settled(answered))
          if (t.judge.judge(answered, t.window.stats(), s, now))
            v.update(targets, s.reliability,
                     targets.size() == 1 ? t.judge.reason() : t.address + ": " + t.judge.reason(),
                     now);
      }
      const char got = v.state() == gateway_state::online    ? '+'
                       : v.state() == gateway_state::offline ? '-'
                                                             : 'u';
      EXPECT_EQ(got, c.states[step]) << "after step " << step;
    }
    EXPECT_EQ(v.reason(), c.last_reason);
  }
}

// One probe of the only target, answered or lost at `now`, and the verdict of the interface after
// it when the target's state changed.
void probe_once(std::vector<probe_target> &targets, iface_verdict &v, const probe_settings &s,
                bool answered, mono_clock::time_point now) {
  probe_target &t = targets[0];
  // Number 0 is used for each probe. That works because the earlier one was settled and taken out
  // before this function returned, so no two are in flight.
  t.window.add(0, now);
  answered ? t.window.answer(0, 1.0) : t.window.lose(0);
  bool a;
  while (t.window.next_settled(a))
    if (t.judge.judge(a, t.window.stats(), s, now)) v.update(targets, 1, t.judge.reason(), now);
}

// Counts, time in each state and the last change, on made-up times.
TEST(IfaceVerdict, History) {
  // One reply or one loss is enough for a change and nothing is held, so each probe below that
  // differs from the one before flips the state.
  probe_settings s = with(10, 1, 1, 100);
  std::vector<probe_target> targets;
  update_targets(targets, s, "192.0.2.1");
  iface_verdict v;
  v.reset(t0);
  targets[0].judge.reset(t0);
  EXPECT_EQ(v.changes(), 0u);
  // The state that still lasts counts up to the time asked for, not just up to the last change.
  EXPECT_EQ(v.time_in(gateway_state::unknown, t0 + milliseconds(300)), milliseconds(300));
  auto judge = [&](bool answered, mono_clock::time_point now) {
    probe_once(targets, v, s, answered, now);
  };
  judge(true, t0 + milliseconds(500));   // unknown 0.5 s, then online
  judge(false, t0 + milliseconds(2500));  // online 2 s, then offline
  judge(true, t0 + milliseconds(3000));  // offline 0.5 s, then online
  v.link_down("no carrier", t0 + milliseconds(4000));  // online 1 s more, then offline
  const mono_clock::time_point now = t0 + milliseconds(4250);
  // Leaving unknown counts as a change too: three by probes and one by the link.
  EXPECT_EQ(v.changes(), 4u);
  EXPECT_EQ(v.time_in(gateway_state::unknown, now), milliseconds(500));
  EXPECT_EQ(v.time_in(gateway_state::online, now), milliseconds(3000));
  // 500 ms of the first outage and 250 ms of the one that still lasts. The three times add up to
  // the 4250 ms since the reset, so no moment is lost or counted twice.
  EXPECT_EQ(v.time_in(gateway_state::offline, now), milliseconds(750));
  EXPECT_EQ(v.last().from, gateway_state::online);
  EXPECT_EQ(v.last().to, gateway_state::offline);
  EXPECT_EQ(v.last().reason, "no carrier");
  EXPECT_GT(v.last().wall_s, 1600000000);  // the real-time clock
  // Offline again for another reason: the state stands, no change is counted.
  EXPECT_FALSE(v.link_down("interface absent", now));
  EXPECT_EQ(v.changes(), 4u);
  EXPECT_EQ(v.reason(), "interface absent");
}

// The reasons of the verdicts are written into the room taken when they were reset, as their port
// started, change after change: the monitor's thread, which judges, makes no block of its own for
// them that would outlive a change. A longer reason is still kept whole.
TEST(IfaceVerdict, ReasonsStayInTheRoomTakenAtReset) {
  probe_settings s = with(10, 1, 1, 100);
  std::vector<probe_target> targets;
  update_targets(targets, s, "192.0.2.1");
  iface_verdict v;
  v.reset(t0);
  gateway_judge &j = targets[0].judge;
  j.reset(t0);
  // The addresses of the text itself. A string that had to take a new block would have another
  // address afterwards, which the comparison after the six changes would show.
  const char *const rooms[] = {v.reason().data(), v.last().reason.data(), j.reason().data()};
  for (const std::string *r : {&v.reason(), &v.last().reason, &j.reason()})
    EXPECT_GE(r->capacity(), kReasonRoom);
  auto judge = [&](bool answered, mono_clock::time_point now) {
    probe_once(targets, v, s, answered, now);
  };
  // Reply and loss in turn, 500 ms apart: six changes, the last of them a loss at 3000 ms.
  for (int i = 0; i < 6; ++i) judge(i % 2 == 0, t0 + milliseconds(500 * (i + 1)));
  ASSERT_EQ(v.changes(), 6u);
  EXPECT_EQ(v.reason(), "1 probe lost in a row");
  EXPECT_EQ(v.last().reason, "1 probe lost in a row");
  EXPECT_EQ(v.reason().data(), rooms[0]);
  EXPECT_EQ(v.last().reason.data(), rooms[1]);
  EXPECT_EQ(j.reason().data(), rooms[2]);

  // Back online first: link_down() on an interface that is already offline is no change and would
  // return false.
  judge(true, t0 + milliseconds(3500));
  // Twice the room, so the string has to grow. Being cut off at the room would show in the
  // comparisons.
  const std::string longer(kReasonRoom * 2, 'x');
  EXPECT_TRUE(v.link_down(longer, t0 + milliseconds(4000)));
  EXPECT_EQ(v.reason(), longer);
  EXPECT_EQ(v.last().reason, longer);
}

// A reload keeps the window and verdict of each target that stays.
TEST(IfaceVerdict, TargetsKeptAcrossAChange) {
  probe_settings s = with(10, 1, 1, 100);
  s.targets = {"192.0.2.11", "192.0.2.12"};
  std::vector<probe_target> targets;
  EXPECT_TRUE(update_targets(targets, s, "192.0.2.1"));
  // A probe in flight marks this target: its window can be recognised after the list has changed.
  targets[1].window.add(7, t0);
  // The same list again is no change, and the return value says so.
  EXPECT_FALSE(update_targets(targets, s, "192.0.2.1"));
  s.targets = {"192.0.2.12", "192.0.2.13"};
  EXPECT_TRUE(update_targets(targets, s, "192.0.2.1"));
  ASSERT_EQ(targets.size(), 2u);
  mono_clock::time_point sent;
  EXPECT_TRUE(targets[0].window.oldest_pending(sent));  // 192.0.2.12 with its probe in flight
  EXPECT_FALSE(targets[1].window.oldest_pending(sent));
  // Without targets the gateway address given by the caller is the only one probed.
  s.targets.clear();
  EXPECT_TRUE(update_targets(targets, s, "192.0.2.1"));
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0].address, "192.0.2.1");
}

struct targets_setting {
  const char *json;
  // The result that parse_probe_settings() must give for the document.
  int code;
};

TEST(ProbeSettings, TargetsAndReliability) {
  // reliability must lie between 1 and the number of targets, where a port without targets counts
  // as one. Addresses are compared by value, so two spellings of one IPv6 address are a duplicate.
  // Names, a leading zero, a scope such as %eth0 and IPv4 mapped into IPv6 are refused, and so is
  // a list of 17.
  const targets_setting cases[] = {
      {R"({"targets": ["192.0.2.11", "192.0.2.12"], "reliability": 2})", VS_OK},
      {R"({"targets": ["192.0.2.11"]})", VS_OK},
      {R"({"reliability": 1})", VS_OK},
      {R"({"reliability": 2})", VS_EFORMAT},  // the gateway alone
      {R"({"targets": ["192.0.2.11", "192.0.2.12"], "reliability": 3})", VS_EFORMAT},
      {R"({"targets": ["192.0.2.11"], "reliability": 0})", VS_EFORMAT},
      {R"({"targets": []})", VS_EFORMAT},
      {R"({"targets": "192.0.2.11"})", VS_EFORMAT},
      {R"({"targets": ["192.0.2.11", "192.0.2.11"]})", VS_EFORMAT},
      {R"({"targets": ["192.0.2.011"]})", VS_EFORMAT},
      {R"({"targets": ["192.0.2.11", "2001:db8::1", "fe80::1"], "reliability": 2})", VS_OK},
      {R"({"targets": ["2001:db8::1", "2001:0db8:0::1"]})", VS_EFORMAT},  // one address twice
      {R"({"targets": ["fe80::1%eth0"]})", VS_EFORMAT},
      {R"({"targets": ["::ffff:192.0.2.11"]})", VS_EFORMAT},
      {R"({"targets": ["example.org"]})", VS_EFORMAT},
      {R"({"targets": [3]})", VS_EFORMAT},
      {R"({"targets": ["1.1.1.1","1.1.1.2","1.1.1.3","1.1.1.4","1.1.1.5","1.1.1.6","1.1.1.7",
           "1.1.1.8","1.1.1.9","1.1.1.10","1.1.1.11","1.1.1.12","1.1.1.13","1.1.1.14","1.1.1.15",
           "1.1.1.16","1.1.1.17"]})", VS_EFORMAT},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.json);
    Json::Value v;
    // Each case has to be valid JSON, so that a refusal comes from the settings and not from the
    // syntax.
    ASSERT_TRUE(Json::Reader().parse(c.json, v));
    probe_settings s;
    EXPECT_EQ(parse_probe_settings(&v, s), c.code);
    if (c.code != VS_OK) continue;
    Json::Value shown = probe_settings_json(s);
    if (v.isMember("targets")) {
      EXPECT_EQ(shown["targets"], v["targets"]);
      // Targets without a reliability read back as 1: one target up is enough.
      EXPECT_EQ(shown["reliability"].asUInt(), v.get("reliability", 1).asUInt());
    } else {
      EXPECT_FALSE(shown.isMember("targets"));  // a port without them reads as before
      EXPECT_FALSE(shown.isMember("reliability"));
    }
  }
}

}  // namespace

namespace {

// Latency and loss alarms on one gateway. Each step one probe: its round trip in ms, or -1 for a
// lost one. States: u unknown, + online, d degraded, - offline.
struct alarm_case {
  const char *name;
  probe_settings settings;
  // The limits apply to the average over the window, not to the single round trip given here.
  std::vector<double> rtts;
  const char *states;
  const char *last_reason;
};

// On top of the alarms, 3 losses in a row mean offline and 2 replies up; max_loss_pct at 100 keeps
// the loss over the window from taking the target offline. kNoAlarm leaves a threshold unset.
probe_settings alarms(unsigned window, unsigned max_rtt, unsigned rtt_recover, unsigned loss,
                      unsigned loss_recover, unsigned hold_down_ms = 0) {
  probe_settings s = with(window, 3, 2, 100, hold_down_ms);
  s.max_rtt_ms = max_rtt;
  s.rtt_recover_ms = rtt_recover;
  s.degraded_loss_pct = loss;
  s.loss_recover_pct = loss_recover;
  return s;
}

const alarm_case alarm_cases[] = {
    {"rtt over the limit, back under the recovery threshold", alarms(4, 50, 20, kNoAlarm, kNoAlarm),
     {1, 1, 100, 100, 1, 1, 1, 1}, "u++dddd+", "rtt 1.000 ms at or under 20 ms"},
    {"rtt at the limit is fine", alarms(2, 50, 20, kNoAlarm, kNoAlarm), {1, 1, 50, 50}, "u+++",
     "2 replies in a row"},
    {"no recovery threshold: the alarm's own", alarms(2, 50, kNoAlarm, kNoAlarm, kNoAlarm),
     {1, 1, 100, 100, 1, 1, 101}, "u+ddd+d", "rtt 51.000 ms over 50 ms"},
    {"up with the alarm raised: degraded at once", alarms(4, 50, 20, kNoAlarm, kNoAlarm),
     {100, 100}, "ud", "rtt 100.000 ms over 50 ms"},
    {"loss over a full window", alarms(4, kNoAlarm, kNoAlarm, 20, 0), {1, 1, -1, 1, 1, 1, 1},
     "u++ddd+", "loss 0% at or under 0%"},
    {"degraded goes offline by the losses", alarms(4, 50, 20, kNoAlarm, kNoAlarm),
     {100, 100, -1, -1, -1}, "uddd-", "3 probes lost in a row"},
    {"both alarms: recovered when both are", alarms(4, 50, 20, 20, 0),
     {1, 1, 200, 1, 1, -1, 1, 1, 1, 1}, "u+ddddddd+",
     "rtt 1.000 ms at or under 20 ms, loss 0% at or under 0%"},
    {"degraded is never held", alarms(2, 50, 20, kNoAlarm, kNoAlarm, 10000), {1, 1, 100}, "u+d",
     "rtt 50.500 ms over 50 ms"},
    {"back to online from degraded waits for the hold-down", alarms(2, 50, 20, kNoAlarm, kNoAlarm, 350),
     {1, 1, 100, 100, 1, 1, 1, 1}, "u+dddd++", "rtt 1.000 ms at or under 20 ms"},
    {"coming up with an alarm waits for the hold-down too", alarms(2, 50, 20, kNoAlarm, kNoAlarm, 350),
     {1, 1, -1, -1, -1, 100, 100, 100, 100}, "u+++----d", "rtt 100.000 ms over 50 ms"},
};

TEST(GatewayJudge, Alarms) {
  for (const auto &c : alarm_cases) {
    SCOPED_TRACE(c.name);
    // One expected state per probe; the loop reads both by the same index.
    ASSERT_EQ(c.rtts.size(), strlen(c.states));
    probe_window w(c.settings.window);
    gateway_judge j;
    j.reset(t0);
    mono_clock::time_point now = t0;
    for (std::size_t i = 0; i < c.rtts.size(); ++i) {
      now += milliseconds(100);
      const auto seq = static_cast<std::uint16_t>(i);
      w.add(seq, now);
      c.rtts[i] < 0 ? w.lose(seq) : w.answer(seq, c.rtts[i]);
      // Taken out and judged before the next probe is sent, so each state in the row belongs to
      // its own round trip.
      bool answered;
      while (w.next_settled(answered)) j.judge(answered, w.stats(), c.settings, now);
      const gateway_state st = j.state();
      const char got = st == gateway_state::online     ? '+'
                       : st == gateway_state::degraded ? 'd'
                       : st == gateway_state::offline  ? '-'
                                                       : 'u';
      EXPECT_EQ(got, c.states[i]) << "after probe " << i;
    }
    EXPECT_EQ(j.reason(), c.last_reason);
  }
}

// The interface over targets of which some are degraded.
TEST(IfaceVerdict, DegradedTargets) {
  // Two places in the window: two slow replies are enough to bring a target up with its alarm
  // raised.
  probe_settings s = alarms(2, 50, 20, kNoAlarm, kNoAlarm);
  s.targets = {"192.0.2.11", "192.0.2.12"};
  s.reliability = 1;
  std::vector<probe_target> targets;
  update_targets(targets, s, "192.0.2.1");
  iface_verdict v;
  v.reset(t0);
  mono_clock::time_point now = t0;
  std::uint16_t seq = 0;
  // Sends one probe to target i, 100 ms after the last probe to either of them, and passes a
  // change of the target on to the interface.
  auto probe = [&](std::size_t i, double rtt) {
    now += milliseconds(100);
    probe_target &t = targets[i];
    t.window.add(seq, now);
    rtt < 0 ? t.window.lose(seq) : t.window.answer(seq, rtt);
    ++seq;
    bool answered;
    while (t.window.next_settled(answered))
      if (t.judge.judge(answered, t.window.stats(), s, now))
        v.update(targets, s.reliability, t.address + ": " + t.judge.reason(), now);
  };
  // The first reply decides nothing, as up_count is 2; the second takes the target from unknown
  // straight to degraded.
  probe(0, 100);
  probe(0, 100);
  EXPECT_EQ(v.state(), gateway_state::degraded);
  EXPECT_EQ(v.reason(),
            "1 of 2 targets online, 1 of them degraded (192.0.2.11: rtt 100.000 ms over 50 ms)");
  // The second target comes up clean. The first is still degraded, but reliability 1 asks for a
  // single good one.
  probe(1, 1);
  probe(1, 1);
  EXPECT_EQ(v.state(), gateway_state::online);  // one clean target is enough
  s.reliability = 2;
  // No probe is sent: the verdict is taken again from the states the targets already have, only
  // with a new number needed.
  v.update(targets, s.reliability, "targets changed", now);
  EXPECT_EQ(v.state(), gateway_state::degraded);  // both up, one of them degraded
  // Three losses take the second target offline. The degraded one still counts as up, but it is 1
  // where 2 are needed.
  for (int i = 0; i < 3; ++i) probe(1, -1);
  EXPECT_EQ(v.state(), gateway_state::offline);
  // Degraded lasted from 200 to 400 ms, and again from the new reliability at 400 ms to the last
  // loss at 700 ms. It must still be counted after the interface has left that state.
  EXPECT_GT(v.time_in(gateway_state::degraded, now), mono_clock::duration::zero());
}

TEST(ProbeSettings, Alarms) {
  // A recovery threshold needs its alarm and may equal it but not exceed it. A loss alarm of 0 is
  // valid, raised by any loss in a full window, while a round trip limit of 0 is refused. A number
  // in quotes is not taken as a number.
  const targets_setting cases[] = {
      {R"({"max_rtt_ms": 50, "rtt_recover_ms": 20, "degraded_loss_pct": 10,
           "loss_recover_pct": 5})", VS_OK},
      {R"({"max_rtt_ms": 50})", VS_OK},
      {R"({"degraded_loss_pct": 0})", VS_OK},
      {R"({"max_rtt_ms": 50, "rtt_recover_ms": 50})", VS_OK},
      {R"({"max_rtt_ms": 0})", VS_EFORMAT},
      {R"({"max_rtt_ms": 60001})", VS_EFORMAT},
      {R"({"rtt_recover_ms": 20})", VS_EFORMAT},  // no alarm to recover from
      {R"({"max_rtt_ms": 50, "rtt_recover_ms": 51})", VS_EFORMAT},
      {R"({"degraded_loss_pct": 101})", VS_EFORMAT},
      {R"({"loss_recover_pct": 5})", VS_EFORMAT},
      {R"({"degraded_loss_pct": 10, "loss_recover_pct": 11})", VS_EFORMAT},
      {R"({"max_rtt_ms": "50"})", VS_EFORMAT},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.json);
    Json::Value v;
    ASSERT_TRUE(Json::Reader().parse(c.json, v));
    probe_settings s;
    EXPECT_EQ(parse_probe_settings(&v, s), c.code);
    if (c.code != VS_OK) continue;
    Json::Value shown = probe_settings_json(s);
    for (const char *alarm : {"max_rtt_ms", "degraded_loss_pct"}) {
      // Pairs each alarm with its recovery threshold by the first letter, m or d; another alarm in
      // the list would need its own way to tell.
      const char *recover = alarm[0] == 'm' ? "rtt_recover_ms" : "loss_recover_pct";
      if (!v.isMember(alarm)) {
        EXPECT_FALSE(shown.isMember(alarm));  // a port without them reads as before
        EXPECT_FALSE(shown.isMember(recover));
        continue;
      }
      // A document without a recovery threshold must read back with the alarm's value in its
      // place: 50 for max_rtt_ms 50 gives rtt_recover_ms 50.
      EXPECT_EQ(shown[alarm].asUInt(), v[alarm].asUInt());
      // The alarm's own by default.
      EXPECT_EQ(shown[recover].asUInt(), v.get(recover, v[alarm]).asUInt());
    }
  }
}

}  // namespace
