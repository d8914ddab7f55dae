// wanctl's views of the daemon's state, on replies made here: what is read from each member (and
// what counts as unknown), the status table, the JSON form, the exit status and the metrics text.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>

#include "history_view.h"
#include "metrics.h"
#include "render.h"
#include "test_files.h"
#include "test_json.h"
#include "wan_view.h"

namespace velto::wanctl {
namespace {

// 2027-01-03 08:00:00 UTC.
constexpr std::int64_t kNow = 1798963200;

// The expected tables hold clock times, so each test runs in a fixed time zone and gives the same
// text on any machine.
class Views : public ::testing::Test {
 protected:
  void SetUp() override {
    // The last argument makes setenv overwrite a TZ already in the environment. tzset then has the
    // C library take up the new value before a test formats a time.
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

// Wraps `ifaces` in the envelope of a daemon reply. The text is spliced in unquoted, so it must
// itself be JSON: normally an object keyed by interface name.
Json::Value reply_of(const std::string &ifaces) { return parse_json(R"({"data": {"IFACE": )" + ifaces + R"(}, "error": 0})"); }

// A started interface as the WAN setup library shows it, with one target unless `targets` is given.
std::string full_state(const std::string &state, int since, const std::string &rtt, const std::string &loss,
                       const std::string &targets = "", int reliability = 1) {
  // `rtt` and `loss` are pasted in as raw JSON, so a caller can pass an object, a number or null,
  // while `state` gets its quotes here. When `targets` is given it replaces this list, and `rtt`
  // and `loss` then fill only the members of the interface itself.
  const std::string t = targets.empty()
      ? R"([{"address": "192.0.2.2", "state": ")" + state + R"(", "since": 5, "rtt_ms": )" + rtt +
            R"(, "jitter_ms": null, "loss_pct": )" + loss + R"(, "probes_sent": 20, "probes_lost": 0}])"
      : targets;
  // No member the reader looks for is left out, so a view of this state has nothing missing.
  // Several tests count on the fixed figures: a rate of 4000 kbit/s, 800 bits per second received,
  // two state changes and a jitter of 0.0123 ms.
  return R"({"slave": "x", "gateway": "192.0.2.2", "bandwidth": 4000, "operstate": "up", "carrier": 1,
            "probe": "raw socket",
            "gateway_state": ")" + state + R"(", "gateway_reason": "why", "since": )" + std::to_string(since) +
         R"(, "rtt_ms": )" + rtt + R"(, "jitter_ms": 0.0123, "loss_pct": )" + loss +
         R"(, "probes_sent": 20, "probes_lost": 1, "rx_bps": 800, "tx_bps": 900, "state_changes": 2,
            "time_in_state_s": {"unknown": 0.5, "online": 100.25, "offline": 3, "degraded": 0},
            "last_change": null, "reliability": )" + std::to_string(reliability) +
         R"(, "targets": )" + t + R"(,
            "shaping": {"rate_kbit": 4000, "applied": true, "reason": ""}})";
}

// The average has more decimals than any output prints, which makes each rounding visible: 12.3 ms
// in the table and 12.346 in the JSON form.
const std::string kRtt = R"({"avg": 12.3456, "min": 10, "max": 15.5, "stddev": 1.25})";

TEST_F(Views, AStateWithEveryMemberIsReadWhole) {
  const auto wans = read_wans(reply_of(R"({"vt0": )" + full_state("online", 65, kRtt, "5") + "}"), kNow);
  ASSERT_EQ(wans.size(), 1u);
  const wan_view &w = wans[0];
  EXPECT_EQ(w.ifname, "vt0");
  EXPECT_EQ(w.state, "online");
  EXPECT_EQ(w.since_s, 65);
  // With `last_change` null, the start of the state can only be worked out from the present time
  // less `since`.
  EXPECT_EQ(w.since_epoch, kNow - 65);
  // The view keeps the figure as the daemon sent it; rounding is left to the table and the JSON
  // form.
  EXPECT_EQ(w.rtt_avg_ms, 12.3456);
  EXPECT_EQ(w.rtt_min_ms, 10.0);
  EXPECT_EQ(w.jitter_ms, 0.0123);
  EXPECT_EQ(w.loss_pct, 5.0);
  EXPECT_EQ(w.link(), "up");
  EXPECT_EQ(w.shaping_rate_kbit, 4000u);
  EXPECT_EQ(w.shaping_applied, true);
  // The one target made by full_state has the state of its interface, here online, so it counts as
  // up.
  EXPECT_EQ(w.targets_up(), 1u);
  // The next line reads through the optional, so the test has to stop here if it is empty.
  ASSERT_TRUE(w.time_in_state_s.has_value());
  EXPECT_EQ(w.time_in_state_s->at("online"), 100.25);
  EXPECT_FALSE(w.last_change.has_value());  // null: no change yet, and not missing
  // The streamed part is evaluated only when the check fails. The set then has a first element, so
  // begin() is not read on an empty set.
  EXPECT_TRUE(w.missing.empty()) << *w.missing.begin();
}

// What each odd member gives: the figure stays unknown and its name is noted as missing unless
// the daemon said null (not known yet).
struct odd_case {
  const char *name;
  const char *state;
  // These are the daemon's member names, such as rtt_ms, and not the field names of the JSON form,
  // such as rtt_avg_ms.
  std::set<std::string> missing;
};

// Views brings the fixed time zone, and WithParamInterface brings GetParam, which TEST_P needs.
class OddStates : public Views, public ::testing::WithParamInterface<odd_case> {};

TEST_P(OddStates, LeaveTheFigureUnknownAndNeverFail) {
  const odd_case &c = GetParam();
  const auto wans = read_wans(reply_of(std::string(R"({"vt0": )") + c.state + "}"), kNow);
  // An interface whose value is not even an object still gets its entry. Its name is known from
  // the key, and dropping it would hide it from the table.
  ASSERT_EQ(wans.size(), 1u);
  // A case lists the names it is about. They are looked up one by one, so further names in the
  // view do not fail it.
  for (const std::string &m : c.missing) EXPECT_TRUE(wans[0].missing.count(m)) << m;
  // The table and the JSON form are made all the same.
  const std::string table = status_table(wans, kNow, false);
  EXPECT_NE(table.find("vt0"), std::string::npos) << table;
  const Json::Value doc = status_json(wans);
  EXPECT_EQ(doc["wans"][0]["ifname"], "vt0");
}

// What must be noted for a state that carries no monitor figures at all. `time_in_state_s` and
// `last_change` are not in this list; the WrongTypes case names them.
const std::set<std::string> kAll = {"gateway_state", "gateway_reason", "since", "rtt_ms", "jitter_ms", "loss_pct",
                                    "carrier", "operstate", "shaping", "targets"};

// The lambda at the end turns each case's name into the suffix of the test name, so names must be
// unique and made of letters and digits only.
INSTANTIATE_TEST_SUITE_P(
    Cases, OddStates,
    ::testing::Values(
        odd_case{"ContractOnly", R"({"slave": "vt0", "gateway": "192.0.2.2", "bandwidth": 4000, "debug": 0})", kAll},
        odd_case{"Empty", "{}", kAll},
        odd_case{"NotAnObject", "[1, 2]", kAll},
        odd_case{"WrongTypes",
                 R"({"gateway_state": 3, "since": "soon", "rtt_ms": 5, "loss_pct": "5%", "carrier": "yes",
                     "shaping": 4000, "targets": {"a": 1}, "time_in_state_s": [1], "last_change": 7})",
                 {"gateway_state", "since", "loss_pct", "carrier", "shaping", "targets", "time_in_state_s",
                  "last_change"}},
        odd_case{"NullsAreNotMissing",
                 R"({"gateway_state": "unknown", "since": -1, "rtt_ms": null, "jitter_ms": null, "loss_pct": 0,
                     "carrier": 0, "operstate": "absent", "targets": [], "shaping": {}})",
                 {}}),
    [](const ::testing::TestParamInfo<odd_case> &i) { return std::string(i.param.name); });

TEST_F(Views, NullFiguresAreNotCalledMissing) {
  const auto wans = read_wans(reply_of(R"({"vt0": {"rtt_ms": null, "jitter_ms": null, "last_change": null}})"), kNow);
  ASSERT_EQ(wans.size(), 1u);
  EXPECT_FALSE(wans[0].missing.count("rtt_ms"));
  EXPECT_FALSE(wans[0].missing.count("jitter_ms"));
  EXPECT_FALSE(wans[0].missing.count("last_change"));
  // The contrast to the nulls above: this member is not in the reply at all, and that does count
  // as missing.
  EXPECT_TRUE(wans[0].missing.count("gateway_state"));
}

TEST_F(Views, RepliesWithoutInterfacesGiveNone) {
  // The replies break off at a different level each: no data, null data, a null or an array where
  // the interfaces belong, a root that is no object, and data about something else. Looking up a
  // member by name in a jsoncpp array is an error, so the type has to be checked at every level
  // before going deeper.
  for (const char *reply : {R"({})", R"({"data": null})", R"({"data": {"IFACE": null}})", R"({"data": {"IFACE": [1]}})",
                            R"([1])", R"({"data": {"command": "Show_monitor_iface"}, "error": 0})"})
    EXPECT_TRUE(read_wans(parse_json(reply), kNow).empty()) << reply;
}

// The table of an online, an offline, a degraded and a 2-of-3 interface, in UTC.
TEST_F(Views, TheTableHasOneAlignedLinePerInterface) {
  // One target in each state. The table must say 2/3 up, because a degraded target still counts as
  // up and only the offline one does not.
  const std::string three_targets =
      R"([{"address": "192.0.2.2", "state": "online"}, {"address": "192.0.2.3", "state": "degraded"},
          {"address": "192.0.2.9", "state": "offline"}])";
  // 90000 s is 25 hours, so the state began the day before and the table must show a date. The
  // rate of 2000 is set but not applied, which must read as off and not as 2 Mbit/s.
  const std::string offline = R"({"gateway_state": "offline", "since": 90000, "rtt_ms": null, "jitter_ms": null,
      "loss_pct": 100, "carrier": 0, "operstate": "down", "targets": [{"address": "198.51.100.2", "state": "offline"}],
      "shaping": {"rate_kbit": 2000, "applied": false, "reason": "no such interface"}})";
  auto wans = read_wans(reply_of(R"({"vt0": )" + full_state("online", 65, kRtt, "0") + R"(, "vt2": )" + offline +
                                 R"(, "vt4": )" + full_state("degraded", 4000, R"({"avg": 150.4})", "25") +
                                 R"(, "vt6": )" + full_state("online", 5, R"({"avg": 0.04321})", "2.5", three_targets, 1) +
                                 "}"),
                        kNow);
  ASSERT_EQ(wans.size(), 4u);
  // The port is not part of the reply, so it is filled in by hand. The two interfaces left without
  // one show a dash in the PORT column.
  wans[0].port = "wan0";
  wans[2].port = "wan2";
  // For vt4, 4000 s is 1 h 6 min 40 s: it is cut to 1h06m, and the start is 08:00:00 less that,
  // 06:53:20. For vt2 the start is given with its date and without seconds. Each column is as wide
  // as its widest cell, and the last one has no trailing spaces.
  EXPECT_EQ(status_table(wans, kNow, false),
            "PORT  IFNAME  STATE     SINCE                     RTT       JITTER    LOSS  LINK  SHAPING   TARGETS\n"
            "wan0  vt0     online    07:58:55 (1m05s)          12.3 ms   0.012 ms  0%    up    4 Mbit/s  1/1 up\n"
            "-     vt2     offline   2027-01-02 07:00 (1d01h)  -         -         100%  down  off       0/1 up\n"
            "wan2  vt4     degraded  06:53:20 (1h06m)          150 ms    0.012 ms  25%   up    4 Mbit/s  1/1 up\n"
            "-     vt6     online    07:59:55 (5s)             0.043 ms  0.012 ms  2.5%  up    4 Mbit/s  2/3 up\n");
  // One offline interface decides the status, whatever the others are.
  EXPECT_EQ(exit_status_of(wans), kExitOffline);
}

TEST_F(Views, ColoursOnlyWhenAskedAndThePaddingStaysOutsideThem) {
  auto wans = read_wans(reply_of(R"({"vt0": )" + full_state("online", 5, kRtt, "0") + R"(, "vt1": )" +
                                 full_state("offline", 5, kRtt, "0") + "}"),
                        kNow);
  const std::string plain = status_table(wans, kNow, false);
  EXPECT_EQ(plain.find('\033'), std::string::npos);
  const std::string coloured = status_table(wans, kNow, true);
  // The reset comes before the padding. If the escape bytes were counted in the cell's width, a
  // coloured row would be padded too little and its later columns would shift to the left.
  EXPECT_NE(coloured.find("\033[32monline\033[0m  "), std::string::npos) << coloured;
  EXPECT_NE(coloured.find("\033[1;31moffline\033[0m  "), std::string::npos) << coloured;
  // Without the escapes it is the plain table.
  EXPECT_EQ(std::regex_replace(coloured, std::regex("\033\\[[0-9;]*m"), ""), plain);
}

TEST_F(Views, TheColumnsTheDaemonDoesNotGiveAreNamed) {
  // Only the contract members are here. The bandwidth of 1000 must not be taken for a shaping
  // rate, which stays unknown.
  const auto wans = read_wans(reply_of(R"({"wan0": {"slave": "wan0", "gateway": "192.0.2.1", "bandwidth": 1000, "debug": 0}})"), kNow);
  // The last line lists the columns for which no interface had a figure. PORT shows a dash too but
  // is not listed, since it does not come from the daemon's state.
  EXPECT_EQ(status_table(wans, kNow, false),
            "PORT  IFNAME  STATE  SINCE  RTT  JITTER  LOSS  LINK  SHAPING  TARGETS\n"
            "-     wan0    -      -      -    -       -     -     -        -\n"
            "unknown (not in the daemon's state): STATE, SINCE, RTT, JITTER, LOSS, LINK, SHAPING, TARGETS\n");
  const Json::Value j = status_json(wans)["wans"][0];
  EXPECT_EQ(j["gateway"], "192.0.2.1");
  EXPECT_TRUE(j["state"].isNull());
  EXPECT_TRUE(j["rtt_avg_ms"].isNull());
  // `unknown` uses the field names of the JSON form. One absent daemon member can give several of
  // them: without `since`, both since_s and since_time are listed.
  std::set<std::string> unknown;
  for (const Json::Value &u : j["unknown"]) unknown.insert(u.asString());
  for (const char *m : {"state", "since_s", "since_time", "rtt_avg_ms", "jitter_ms", "loss_pct", "link",
                        "shaping_rate_kbit", "targets_up", "state_changes"})
    EXPECT_TRUE(unknown.count(m)) << m;
  EXPECT_FALSE(unknown.count("gateway"));
  // An interface without a state is not taken to be offline; it only keeps the status from being
  // "all online".
  EXPECT_EQ(exit_status_of(wans), kExitNotOnline);
}

TEST_F(Views, TheJsonFormCarriesUnitsInItsNames) {
  const auto wans = read_wans(reply_of(R"({"vt0": )" + full_state("online", 65, kRtt, "5") + "}"), kNow);
  // The document is printed and parsed again, so the checks are on what a reader of the text gets,
  // rounding included.
  const Json::Value doc = parse_json(json_text(status_json(wans)));
  const Json::Value &j = doc["wans"][0];
  EXPECT_EQ(j["state"], "online");
  EXPECT_EQ(j["since_s"], 65);
  EXPECT_EQ(j["since_time"], "2027-01-03T07:58:55+00:00");
  EXPECT_EQ(j["rtt_avg_ms"].asDouble(), 12.346);  // to the microsecond
  EXPECT_EQ(j["rtt_max_ms"].asDouble(), 15.5);
  EXPECT_EQ(j["loss_pct"].asDouble(), 5.0);
  EXPECT_EQ(j["link"], "up");
  EXPECT_EQ(j["carrier"], true);
  EXPECT_EQ(j["shaping_rate_kbit"], 4000);
  EXPECT_EQ(j["targets_up"], 1);
  EXPECT_EQ(j["targets_total"], 1);
  // This is the `reliability` member of the state, which full_state sets to 1 by default.
  EXPECT_EQ(j["targets_needed"], 1);
  EXPECT_EQ(j["targets"][0]["address"], "192.0.2.2");
  EXPECT_EQ(j["time_in_state_s"]["online"].asDouble(), 100.25);
  // With nothing unknown the member is still there as an empty array, so a script can loop over it
  // without a test.
  EXPECT_TRUE(j["unknown"].isArray() && j["unknown"].empty()) << j["unknown"];
  EXPECT_EQ(doc["summary"], parse_json(R"({"online": 1, "degraded": 0, "offline": 0, "unknown": 0})"));
  // No figure is printed with more digits than it has.
  EXPECT_EQ(json_text(status_json(wans)).find("999"), std::string::npos);
}

TEST_F(Views, TheLatestChangeGivesTheExactStartOfTheState) {
  const std::string st = R"({"gateway_state": "offline", "since": 10,
                            "last_change": {"from": "online", "to": "offline", "reason": "r", "time": )" +
                         std::to_string(kNow - 11) + "}}";
  const auto wans = read_wans(reply_of(R"({"vt0": )" + st + "}"), kNow);
  // `since` says 10 s but the change is stamped 11 s ago. The stamp wins when its `to` is the
  // present state.
  EXPECT_EQ(wans[0].since_epoch, kNow - 11);
  // A change to another state than the present one does not count.
  const std::string other = R"({"gateway_state": "online", "since": 10,
                               "last_change": {"from": "online", "to": "offline", "time": 5}})";
  // The change led to offline while the state is online, so its time of 5 is ignored and the start
  // is again the present time less 10 s.
  EXPECT_EQ(read_wans(reply_of(R"({"vt0": )" + other + "}"), kNow)[0].since_epoch, kNow - 10);
}

struct exit_case {
  std::vector<const char *> states;  // nullptr: no gateway_state member
  int exit;
};

TEST_F(Views, TheExitStatusFollowsTheWorstState) {
  // From worst to best: any offline interface, then any that is not online (degraded, unknown or
  // without a state), then all online. No interface at all has a status of its own and does not
  // pass as all online.
  const std::vector<exit_case> cases = {
      {{"online"}, kExitAllOnline},
      {{"online", "online"}, kExitAllOnline},
      {{"online", "degraded"}, kExitNotOnline},
      {{"unknown"}, kExitNotOnline},
      {{nullptr}, kExitNotOnline},
      {{"degraded", "offline", "online"}, kExitOffline},
      {{"offline"}, kExitOffline},
      {{}, kExitNotFound},
  };
  for (const exit_case &c : cases) {
    // Builds an object with keys if0, if1 and so on; the closing brace is added in the check
    // below. The states online and degraded give {"if0": {"gateway_state": "online"}, "if1":
    // {"gateway_state": "degraded"}}, a nullptr gives an empty object, and an empty list gives {}.
    std::string ifaces = "{";
    for (size_t i = 0; i < c.states.size(); ++i)
      ifaces += (i ? ", " : "") + std::string("\"if") + std::to_string(i) + "\": " +
                (c.states[i] ? std::string(R"({"gateway_state": ")") + c.states[i] + "\"}" : "{}");
    EXPECT_EQ(exit_status_of(read_wans(reply_of(ifaces + "}"), kNow)), c.exit) << ifaces;
  }
}

TEST_F(Views, FiguresAreRoundedSensibly) {
  // Decimals shrink as the figure grows, from three below 1 ms to none at 150 ms.
  const std::vector<std::pair<double, const char *>> ms = {
      {0.04321, "0.043 ms"}, {1.2345, "1.23 ms"}, {12.345, "12.3 ms"}, {150.4, "150 ms"}, {0, "0.000 ms"}};
  for (const auto &[v, text] : ms) EXPECT_EQ(ms_text(v), text) << v;
  // At most one decimal, and none when it would be zero.
  const std::vector<std::pair<double, const char *>> pct = {{0, "0%"}, {5, "5%"}, {2.5, "2.5%"}, {33.333, "33.3%"}, {100, "100%"}};
  for (const auto &[v, text] : pct) EXPECT_EQ(pct_text(v), text) << v;
  // The input is in kbit/s and the units go up in steps of 1000, not 1024.
  const std::vector<std::pair<std::uint64_t, const char *>> rate = {
      {512, "512 kbit/s"}, {4000, "4 Mbit/s"}, {1500, "1.5 Mbit/s"}, {2500000, "2.5 Gbit/s"}};
  for (const auto &[v, text] : rate) EXPECT_EQ(rate_text(v), text) << v;
  // The two largest units are kept and the rest is cut, not rounded: 90061 s is 1 day, 1 hour, 1
  // minute and 1 second and gives 1d01h. The smaller unit has two digits, so 60 s is 1m00s.
  const std::vector<std::pair<std::int64_t, const char *>> dur = {
      {0, "0s"}, {59, "59s"}, {60, "1m00s"}, {3599, "59m59s"}, {3600, "1h00m"}, {90061, "1d01h"}};
  for (const auto &[v, text] : dur) EXPECT_EQ(duration_text(v), text) << v;
}

// The exposition format as the Prometheus parsers read it: a family's HELP and TYPE before its
// samples, each family once, valid names, label values quoted, numbers only.
void check_exposition(const std::string &text) {
  static const std::regex help(R"(# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) .+)");
  static const std::regex type(R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (gauge|counter))");
  // Inside a label value a quote or backslash must be escaped. The value takes only digits, signs,
  // a point and an e, so NaN and Inf do not match, nor does a line with a timestamp after the
  // value.
  static const std::regex sample(
      R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{([a-zA-Z_][a-zA-Z0-9_]*="([^"\\\n]|\\[\\"n])*")(,[a-zA-Z_][a-zA-Z0-9_]*="([^"\\\n]|\\[\\"n])*")*\})? (-?[0-9.e+-]+))");
  // `families` holds the names that have had their HELP line, `series` each name with its labels.
  // `current` is the family whose lines are being read.
  std::set<std::string> families, series;
  std::string current, current_type;
  std::smatch m;
  for (const std::string &line : split_lines(text)) {
    if (std::regex_match(line, m, help)) {
      EXPECT_TRUE(families.insert(m[1]).second) << "twice: " << line;
      current = m[1];
      // Forgetting the last family's type makes a sample that follows HELP without a TYPE line
      // fail below.
      current_type.clear();
    } else if (std::regex_match(line, m, type)) {
      EXPECT_EQ(m[1], current) << line;
      current_type = m[2];
    } else if (std::regex_match(line, m, sample)) {
      // A sample must belong to the family opened last. As a family can be opened only once, its
      // samples cannot be split into two groups.
      EXPECT_EQ(m[1], current) << line;
      EXPECT_FALSE(current_type.empty()) << line;
      if (current_type == "counter") {
        EXPECT_EQ(current.substr(current.size() - 6), "_total") << line;
      }
      // The part before the last space identifies the series. The search goes from the end because
      // a label value may hold spaces itself.
      EXPECT_TRUE(series.insert(line.substr(0, line.rfind(' '))).second) << "series twice: " << line;
    } else {
      ADD_FAILURE() << "not of the format: [" << line << "]";
    }
  }
}

TEST_F(Views, MetricsAreInTheExpositionFormatWithBaseUnits) {
  // Two targets, one up and one that lost all its probes and so has no round trip or jitter.
  const std::string three = R"([{"address": "192.0.2.2", "state": "online", "rtt_ms": {"avg": 20}, "jitter_ms": 2,
      "loss_pct": 0, "probes_sent": 20, "probes_lost": 0}, {"address": "192.0.2.3", "state": "offline",
      "rtt_ms": null, "jitter_ms": null, "loss_pct": 100, "probes_sent": 20, "probes_lost": 20}])";
  auto wans = read_wans(reply_of(R"({"vt0": )" + full_state("online", 65, kRtt, "5", three, 1) + "}"), kNow);
  // A quote and a backslash in the port show that label values are escaped; in the expected lines
  // each has a backslash before it.
  wans[0].port = "we\"ird\\port";
  const std::string text = metrics_text(wans, true);
  check_exposition(text);
  // Figures are turned into base units: 20 ms is 0.02 s, 100 % loss is a ratio of 1, 4000 kbit/s
  // is 4000 * 1000 / 8 = 500000 bytes per second, and 800 bits per second is 100 bytes. Every
  // state has its own sample, 1 for the present one and 0 for the others.
  for (const char *line : {
           "velto_wmd_up 1",
           R"(velto_wan_state{ifname="vt0",port="we\"ird\\port",state="online"} 1)",
           R"(velto_wan_state{ifname="vt0",port="we\"ird\\port",state="offline"} 0)",
           R"(velto_wan_state_changes_total{ifname="vt0",port="we\"ird\\port"} 2)",
           R"(velto_wan_state_duration_seconds{ifname="vt0",port="we\"ird\\port"} 65)",
           R"(velto_wan_time_in_state_seconds_total{ifname="vt0",port="we\"ird\\port",state="online"} 100.25)",
           R"(velto_wan_rtt_seconds{ifname="vt0",port="we\"ird\\port",target="192.0.2.2"} 0.02)",
           R"(velto_wan_rtt_jitter_seconds{ifname="vt0",port="we\"ird\\port",target="192.0.2.2"} 0.002)",
           R"(velto_wan_loss_ratio{ifname="vt0",port="we\"ird\\port",target="192.0.2.3"} 1)",
           R"(velto_wan_window_lost_probes{ifname="vt0",port="we\"ird\\port",target="192.0.2.3"} 20)",
           R"(velto_wan_targets_up{ifname="vt0",port="we\"ird\\port"} 1)",
           R"(velto_wan_shaping_rate_bytes_per_second{ifname="vt0",port="we\"ird\\port"} 500000)",
           R"(velto_wan_receive_bytes_per_second{ifname="vt0",port="we\"ird\\port"} 100)",
           R"(velto_wan_link_up{ifname="vt0",port="we\"ird\\port"} 1)"})
    EXPECT_NE(text.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << text;
  // A target without round trips has no round-trip sample (no NaN).
  EXPECT_EQ(text.find(R"(velto_wan_rtt_seconds{ifname="vt0",port="we\"ird\\port",target="192.0.2.3"})"), std::string::npos);
  EXPECT_EQ(text.find("NaN"), std::string::npos);
}

TEST_F(Views, MetricsOfAStateWithoutFiguresHaveNoSamplesForThem) {
  const auto wans = read_wans(reply_of(R"({"wan0": {"gateway": "192.0.2.1"}})"), kNow);
  const std::string text = metrics_text(wans, true);
  check_exposition(text);
  // A family without samples is left out together with its HELP and TYPE lines, so only the
  // daemon's own gauge remains.
  EXPECT_EQ(text, "# HELP velto_wmd_up Whether the WAN monitor daemon answered (1) or not (0).\n"
                  "# TYPE velto_wmd_up gauge\nvelto_wmd_up 1\n");
  // Takes the last line of the text. The search for a newline starts before the final one, at size
  // - 2, and the line begins one past the newline it finds.
  EXPECT_EQ(metrics_text({}, false).substr(metrics_text({}, false).rfind('\n', metrics_text({}, false).size() - 2) + 1),
            "velto_wmd_up 0\n");
}

TEST_F(Views, SparklinesGoFromTheLowestToTheHighestValue) {
  EXPECT_EQ(sparkline({0, 1, 2, 3, 4, 5, 6, 7}, true), "▁▂▃▄▅▆▇█");
  EXPECT_EQ(sparkline({0, 1, 2, 3, 4, 5, 6, 7}, false), "._-=+*#@");
  // A column without a value is a space and takes no part in the scale. That runs from 10 to 30,
  // so 20 lies midway and gets the fifth of the eight levels.
  EXPECT_EQ(sparkline({10, NAN, 30, 20}, true), "▁ █▅");
  EXPECT_EQ(sparkline({5, 5, NAN}, false), ".. ");  // flat: the lowest level
  // There is no lowest or highest value to scale by here, yet each column still takes its place,
  // so the width is kept.
  EXPECT_EQ(sparkline({NAN, NAN}, true), "  ");
}

history day_of_history() {
  history h;
  h.ifname = "vt0";
  // The 24 hours up to kNow: round trips of 10 ms, 20 ms from the 13th hour on, no loss but for
  // one minute of 60 %, and two hours without any figure.
  for (std::int64_t m = kNow / 60 - 1439; m <= kNow / 60; ++m) {
    // Minutes before now, from 1439 for the first point down to 0 for the last.
    const std::int64_t age = kNow / 60 - m;
    // The gap is made of absent points, not of points without figures, so 1440 - 120 = 1320 points
    // are kept.
    if (age >= 240 && age < 360) continue;
    history_point p;
    p.minute = m;
    p.rtt_ms = age < 720 ? 20 : 10;
    p.loss_pct = age == 30 ? 60 : 0;
    h.series.push_back(p);
  }
  // Changes are stamped in milliseconds, while the points of the series carry whole minutes.
  h.changes.push_back({(kNow - 3600) * 1000, "online", "offline", "3 probes lost in a row"});
  h.changes.push_back({(kNow - 3500) * 1000, "offline", "online", "2 replies in a row"});
  return h;
}

TEST_F(Views, TheSeriesIsSpreadOverTheColumnsUpToNow) {
  const history h = day_of_history();
  // 1440 minutes over 24 columns make 60 a column, and each column is the mean of its points.
  // Column 18 covers the ages 359 to 300 and column 19 the ages 299 to 240, which is just the gap.
  const std::vector<double> rtt = columns_of(h, &history_point::rtt_ms, kNow, 24);  // an hour a column
  ASSERT_EQ(rtt.size(), 24u);
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(rtt[i], 10) << i;
  for (size_t i = 12; i < 18; ++i) EXPECT_EQ(rtt[i], 20) << i;
  for (size_t i = 18; i < 20; ++i) EXPECT_TRUE(std::isnan(rtt[i])) << i;  // the two hours without figures
  for (size_t i = 20; i < 24; ++i) EXPECT_EQ(rtt[i], 20) << i;
  const std::vector<double> loss = columns_of(h, &history_point::loss_pct, kNow, 24);
  // 60 / 60 minutes = 1. The bad minute has an age of 30, so it falls in the last column.
  EXPECT_EQ(loss[23], 1.0);  // one minute of 60 % in an hour
  EXPECT_EQ(loss[22], 0.0);
  // Minutes older than a day are left out.
  history old = h;
  // The point is about three and a half days old. Its 999 ms would flatten the rest of the
  // sparkline if it were counted.
  old.series.insert(old.series.begin(), history_point{kNow / 60 - 5000, 999, 99});
  // The drawn lines are compared, not the vectors: NaN is not equal to itself, so two vectors with
  // the same gap would differ.
  EXPECT_EQ(sparkline(columns_of(old, &history_point::rtt_ms, kNow, 24), false), sparkline(rtt, false));
  EXPECT_EQ(sparkline(rtt, false), "............@@@@@@  @@@@");
}

TEST_F(Views, TheHistoryViewShowsTheChangesAndTwoSparklines) {
  // The labels take 6 of the 30 characters, leaving 24 columns of an hour each. The scale starts
  // at the oldest minute, 1439 minutes before now. The last line gives the highest column mean, so
  // the single minute of 60 % loss shows as 1%.
  EXPECT_EQ(history_text(day_of_history(), kNow, 30, true),
            "TIME                 FROM      TO        REASON\n"
            "2027-01-03 07:00:00  online    offline   3 probes lost in a row\n"
            "2027-01-03 07:01:40  offline   online    2 replies in a row\n"
            "\n"
            "RTT   ▁▁▁▁▁▁▁▁▁▁▁▁██████  ████\n"
            "LOSS  ▁▁▁▁▁▁▁▁▁▁▁▁▁▁▁▁▁▁  ▁▁▁█\n"
            "      01-02 08:01  01-03 08:00\n"
            "RTT up to 20.0 ms, loss up to 1% (means per column, 1320 minutes kept)\n");
  history empty;
  empty.ifname = "vt0";
  EXPECT_EQ(history_text(empty, kNow, 80, false),
            "TIME                 FROM      TO        REASON\n(no change kept)\n\n(no round trip or loss kept)\n");
}

TEST_F(Views, AHistoryFileOfAnotherInterfaceOrFormatIsRefused) {
  history h;
  std::string why;
  // Each refusal has its own reason, and the three texts get one step further each time: not JSON,
  // then the wrong format, then the wrong interface.
  EXPECT_FALSE(read_history("{", "vt0", &h, &why));
  EXPECT_EQ(why, "not JSON");
  EXPECT_FALSE(read_history(R"({"format": "other"})", "vt0", &h, &why));
  EXPECT_EQ(why, "not a history file");
  EXPECT_FALSE(read_history(R"({"format": "velto-wan-history", "ifname": "vt1"})", "vt0", &h, &why));
  EXPECT_EQ(why, "the history of another interface");
  // Entries of the wrong type (the 5 and the "x") are skipped and the rest is kept. A null figure
  // in a point is read as NaN, so the minute itself is not lost.
  ASSERT_TRUE(read_history(R"({"format": "velto-wan-history", "version": 1, "ifname": "vt0",
      "changes": [{"time_ms": 1000, "from": "unknown", "to": "online", "reason": "r"}, 5],
      "series": [[100, 1.5, null], [101, null, 5], "x"]})", "vt0", &h, &why));
  ASSERT_EQ(h.changes.size(), 1u);
  EXPECT_EQ(h.changes[0].to, "online");
  ASSERT_EQ(h.series.size(), 2u);
  EXPECT_EQ(h.series[0].rtt_ms, 1.5);
  EXPECT_TRUE(std::isnan(h.series[0].loss_pct));
  const Json::Value j = history_json(h);
  // The minute number becomes seconds: 101 * 60 = 6060.
  EXPECT_EQ(j["series"][1]["minute_epoch_s"], 6060);
  // JSON has no NaN, so an unknown figure is written as null.
  EXPECT_TRUE(j["series"][1]["rtt_avg_ms"].isNull());
  EXPECT_EQ(j["changes"][0]["time"], "1970-01-01T00:00:01+00:00");
}

// Gives each test a folder of its own, so the checks on its whole content see nothing from other
// tests.
class Textfile : public Views {
 protected:
  void SetUp() override {
    // This override replaces the one in Views, which has to be called by hand or the time zone
    // would not be set.
    Views::SetUp();
    const std::string tmpl = make_temp_dir("/tmp", "wanctl_textfile_");
    dir_ = tmpl;
  }
  // Removes the folder with all it holds, also after an ASSERT has ended the test early.
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto &e : std::filesystem::directory_iterator(dir_)) out.push_back(e.path().filename());
    // A directory is listed in no particular order, so the names are sorted before they are
    // compared.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string dir_;
};

TEST_F(Textfile, ReplacesTheFileWholeAndLeavesNothingElse) {
  const std::string path = dir_ + "/velto_wan.prom";
  std::string error;
  ASSERT_TRUE(write_textfile(dir_, "old 1\n", &error)) << error;
  struct stat before;
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  // A reader holding the old file keeps reading the old text: the new one is another file.
  const int old_fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(old_fd, 0);
  ASSERT_TRUE(write_textfile(dir_, "new 2\n", &error)) << error;
  // The buffer starts zeroed and one byte is held back from the read, so the text is always
  // terminated.
  char buf[16] = {};
  EXPECT_EQ(pread(old_fd, buf, sizeof buf - 1, 0), 6);
  EXPECT_STREQ(buf, "old 1\n");
  close(old_fd);
  EXPECT_EQ(read_file(path), "new 2\n");
  struct stat after;
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  // Another inode number shows a new file put in the old one's place, not the old one written
  // over. The descriptor was still open when the new file was made, so the old number could not be
  // used again.
  EXPECT_NE(before.st_ino, after.st_ino);
  // Group and others must be able to read it, as a collector may run under another account.
  EXPECT_EQ(after.st_mode & 0777, 0644u);
  EXPECT_EQ(entries(), (std::vector<std::string>{"velto_wan.prom"}));
}

TEST_F(Textfile, AFailedWriteLeavesTheOldFileAndNoTemporary) {
  std::string error;
  EXPECT_FALSE(write_textfile(dir_ + "/missing", "x 1\n", &error));
  EXPECT_NE(error.find(dir_ + "/missing"), std::string::npos) << error;
  // The rename fails on a folder in the file's place: no temporary stays behind.
  std::filesystem::create_directory(dir_ + "/velto_wan.prom");
  // A plain file cannot be renamed over a directory, so the write gets as far as its last step and
  // fails there.
  std::filesystem::create_directory(dir_ + "/velto_wan.prom/inside");
  // Empties the text of the first failure, so the check below can only pass on the message of the
  // second.
  error.clear();
  EXPECT_FALSE(write_textfile(dir_, "x 1\n", &error));
  EXPECT_NE(error.find("velto_wan.prom"), std::string::npos) << error;
  // Only the top level is listed, so the folder within does not show up; a leftover temporary
  // would.
  EXPECT_EQ(entries(), (std::vector<std::string>{"velto_wan.prom"}));
}

}  // namespace
}  // namespace velto::wanctl
