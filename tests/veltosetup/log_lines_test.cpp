// The library's own log lines, read back from its log: a gateway's changes both ways at one level
// with the first verdict once, every start that fails naming the interface and why, and every
// refused member of the device information with its value, what is allowed and the default.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>
#include <velto/paths.h>
#include <veltosetup.h>

#include "netns.h"
#include "sanitized.h"
#include "test_files.h"
#include "test_netns.h"
#include "test_process.h"

namespace {

struct log_entry {
  std::string level;
  std::string message;
};

// The lines of the log as level and message; a line of another form is kept whole as the message
// of level "?", so that a forged or broken line fails the comparison.
std::vector<log_entry> entries(const std::string &log) {
  static const std::regex form(
      R"(\[(DEBUG|WARNING|ERROR)\] \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} (.*))");
  std::vector<log_entry> out;
  for (const std::string &line : read_lines(log)) {
    std::smatch m;
    if (std::regex_match(line, m, form))
      out.push_back({m[1], m[2]});
    else
      out.push_back({"?", line});
  }
  return out;
}

std::string shown(const std::vector<log_entry> &v) {
  std::string s;
  for (const auto &e : v) s += e.level + " " + e.message + "\n";
  return s;
}

class LogLines : public NetnsTest {
 protected:
  void TearDown() override {
    objs.clear();
    NetnsTest::TearDown();
  }

  WmObj *make(const std::string &ifname, const std::string &gateway) {
    WmObj *obj = nullptr;
    EXPECT_EQ(Create_wm_obj(&obj, ifname, gateway, 0), VS_OK);
    objs.emplace_back(obj);
    return obj;
  }
  static std::string gateway_state(WmObj *obj) {
    return obj->get_state()[obj->get_dev()]["gateway_state"].asString();
  }

  std::vector<std::unique_ptr<WmObj>> objs;
};

// A gateway across a veth pair, in a namespace of its own that can stop answering.
class GatewayLines : public LogLines {
 protected:
  void SetUp() override {
    LogLines::SetUp();
    if (IsSkipped()) return;
    far = std::make_unique<peer_ns>();
    ASSERT_TRUE(far->ready());
    ASSERT_EQ(shell("ip link add vl0 type veth peer name vl1 netns " + std::to_string(far->pid())),
              0);
    ASSERT_EQ(shell("ip addr add 192.0.2.1/24 dev vl0 && ip link set vl0 up"), 0);
    ASSERT_EQ(far->run("ip addr add 192.0.2.2/24 dev vl1 && ip link set vl1 up"), 0);
    write_file(VELTO_DEVICE_INFO_PATH,
               R"({"ports": {"wan0": {"ifname": "vl0", "role": "wan", "gateway_probe":
                  {"interval_ms": 100, "timeout_ms": 200, "down_count": 2, "up_count": 2,
                   "hold_down_ms": 0, "max_loss_pct": 100}}}})");
  }
  void TearDown() override {
    LogLines::TearDown();
    quiet_shell("ip link del vl0");
    far.reset();
  }
  void answers(bool yes) {
    ASSERT_EQ(far->run(std::string("sysctl -w net.ipv4.icmp_echo_ignore_all=") + (yes ? "0" : "1")),
              0);
  }
  bool reaches(WmObj *obj, const char *state) {
    return wait_for([&] { return gateway_state(obj) == state; });
  }

  std::unique_ptr<peer_ns> far;
};

struct gateway_case {
  const char *name;
  bool answers_first;
  std::vector<std::string> messages;  // each a WARNING, in this order
};

class GatewayChanges : public GatewayLines, public testing::WithParamInterface<gateway_case> {};

// Whichever way the first verdict goes, it is logged once, and every change after it is logged at
// the same level as the change back.
TEST_P(GatewayChanges, BothWaysAtOneLevelAndTheFirstVerdictOnce) {
  const gateway_case &c = GetParam();
  answers(c.answers_first);
  WmObj *wan = make("vl0", "192.0.2.2");
  ASSERT_EQ(wan->start(), VS_OK);
  ASSERT_TRUE(reaches(wan, c.answers_first ? "online" : "offline"));
  answers(!c.answers_first);
  ASSERT_TRUE(reaches(wan, c.answers_first ? "offline" : "online"));
  answers(c.answers_first);
  ASSERT_TRUE(reaches(wan, c.answers_first ? "online" : "offline"));
  objs.clear();  // no line can come after this

  std::vector<log_entry> want;
  for (const auto &m : c.messages) want.push_back({"WARNING", m});
  std::vector<log_entry> got = entries(log);
  EXPECT_EQ(shown(got), shown(want));
}

INSTANTIATE_TEST_SUITE_P(
    FirstVerdicts, GatewayChanges,
    testing::Values(gateway_case{"Online",
                                 true,
                                 {"vl0: gateway 192.0.2.2 online (2 replies in a row)",
                                  "vl0: gateway 192.0.2.2 offline (2 probes lost in a row)",
                                  "vl0: gateway 192.0.2.2 online (2 replies in a row)"}},
                    gateway_case{"Offline",
                                 false,
                                 {"vl0: gateway 192.0.2.2 offline (2 probes lost in a row)",
                                  "vl0: gateway 192.0.2.2 online (2 replies in a row)",
                                  "vl0: gateway 192.0.2.2 offline (2 probes lost in a row)"}}),
    [](const testing::TestParamInfo<gateway_case> &i) { return i.param.name; });

// The link going and coming back: the change it makes is a warning both ways too.
TEST_F(GatewayLines, CarrierLossAndReturnAtOneLevel) {
  WmObj *wan = make("vl0", "192.0.2.2");
  ASSERT_EQ(wan->start(), VS_OK);
  ASSERT_TRUE(reaches(wan, "online"));
  ASSERT_EQ(far->run("ip link set vl1 down"), 0);
  ASSERT_TRUE(reaches(wan, "offline"));
  ASSERT_EQ(far->run("ip link set vl1 up"), 0);
  ASSERT_TRUE(reaches(wan, "online"));
  objs.clear();
  EXPECT_EQ(shown(entries(log)),
            shown({{"WARNING", "vl0: gateway 192.0.2.2 online (2 replies in a row)"},
                   {"WARNING", "vl0: gateway 192.0.2.2 offline (no carrier)"},
                   {"WARNING", "vl0: gateway 192.0.2.2 online (2 replies in a row)"}}));
}

struct create_case {
  const char *name;
  std::string ifname, gateway;
  const char *message;  // the ERROR line's
};

class CreateRefused : public LogLines, public testing::WithParamInterface<create_case> {};

// An object that cannot be made says which argument and why, in one line whatever the name holds.
TEST_P(CreateRefused, NamesTheArgument) {
  const create_case &c = GetParam();
  WmObj *obj = nullptr;
  EXPECT_EQ(Create_wm_obj(&obj, c.ifname, c.gateway, 0), VS_EINVAL);
  EXPECT_EQ(obj, nullptr);
  EXPECT_EQ(shown(entries(log)), shown({{"ERROR", c.message}}));
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, CreateRefused,
    testing::Values(
        create_case{
            "EmptyName", "", "192.0.2.2",
            "interface object not made: \"\" is no interface name (1 to 15 bytes, not \".\" "
            "or \"..\", without '/', ':', white space or NUL)"},
        create_case{"LineFeedInName", "a\nb", "192.0.2.2",
                    "interface object not made: \"a\\nb\" is no interface name (1 to 15 bytes, not "
                    "\".\" or \"..\", without '/', ':', white space or NUL)"},
        create_case{"BadGateway", "vl0", "192.0.2.256",
                    "interface object not made: gateway \"192.0.2.256\" of vl0 is neither a dotted "
                    "IPv4 address nor an IPv6 address without a zone"},
        create_case{"EmptyGateway", "vl0", "",
                    "interface object not made: gateway \"\" of vl0 is neither a dotted IPv4 "
                    "address nor an IPv6 address without a zone"}),
    [](const testing::TestParamInfo<create_case> &i) { return i.param.name; });

struct start_case {
  const char *name;
  std::string ifname;
  int code;
  const char *message;
};

class StartFails : public LogLines, public testing::WithParamInterface<start_case> {};

// A missing interface (its name escaped, so that it cannot forge a line or reach a terminal raw)
// and a second start.
TEST_P(StartFails, NamesTheInterfaceAndWhy) {
  const start_case &c = GetParam();
  WmObj *obj = make(c.ifname, "192.0.2.2");
  if (c.code == VS_EBUSY) {
    ASSERT_EQ(obj->start(), VS_OK);
  }
  EXPECT_EQ(obj->start(), c.code);
  objs.clear();
  EXPECT_EQ(shown(entries(log)), shown({{"ERROR", c.message}}));
}

INSTANTIATE_TEST_SUITE_P(
    Failures, StartFails,
    testing::Values(
        start_case{"NoInterface", "nosuch0", VS_ENOENT,
                   "nosuch0: not started: no such interface in /sys/class/net (No such "
                   "file or directory); start it again once the interface exists"},
        start_case{"EscapedName", "\x1b[2J\x7f", VS_ENOENT,
                   "\\x1b[2J\\x7f: not started: no such interface in /sys/class/net (No "
                   "such file or directory); start it again once the interface exists"},
        start_case{"AlreadyStarted", "lo", VS_EBUSY, "lo: not started: already started"}),
    [](const testing::TestParamInfo<start_case> &i) { return i.param.name; });

// With no descriptor left the monitor cannot open its epoll set: the first call that failed is
// named with its error. (No other object is started, so this start opens the monitor.) The
// sanitizers' runtime needs descriptors of its own to check memory, so there the fault preload
// below stands in.
TEST_F(LogLines, StartWithoutDescriptorsNamesTheCall) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers' runtime fails without descriptors";
  WmObj *lo = make("lo", "127.0.0.1");
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  const int lowest_free = dup(0);
  ASSERT_GE(lowest_free, 0);
  close(lowest_free);
  rlimit none = before;
  none.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  const int rc = lo->start();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
  EXPECT_EQ(rc, VS_ESYS);
  bool named = false;
  for (const auto &e : entries(log))
    named |= e.level == "ERROR" && e.message ==
                                       "lo: not started: the monitor's descriptors cannot be made "
                                       "(epoll_create1: Too many open files)";
  EXPECT_TRUE(named) << read_file(log);
  // The failed start leaves the object as it was: it starts once descriptors can be had.
  EXPECT_EQ(lo->start(), VS_OK);
}

struct fault_case {
  const char *name;
  const char *fault;    // the preload's switch
  const char *message;  // the one ERROR line
};

class StartFault : public LogLines, public testing::WithParamInterface<fault_case> {};

// A thread or descriptor that cannot be made, for real: the fault preload makes the call fail in
// a process of its own.
TEST_P(StartFault, NamesTheCallAndTheReason) {
  std::vector<env_var> env{{"LD_PRELOAD", FAULT_PRELOAD}, {GetParam().fault, "1"}};
  const char *asan = getenv("ASAN_OPTIONS");
  env.push_back(
      {"ASAN_OPTIONS", (asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0"});
  const std::string probe_log = dir / "probe.log";
  proc_result r = run_program(LOG_PROBE, {LOG_PROBE, probe_log, "lo", "127.0.0.1"}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "create 0 start " + std::to_string(VS_ESYS) + "\n");
  EXPECT_EQ(shown(entries(probe_log)), shown({{"ERROR", GetParam().message}}));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, StartFault,
    testing::Values(fault_case{"NoThread", "VELTO_FAULT_THREADS",
                               "lo: not started: the monitor's thread cannot be started (Resource "
                               "temporarily unavailable)"},
                    fault_case{"NoEpollSet", "VELTO_FAULT_EPOLL",
                               "lo: not started: the monitor's descriptors cannot be made "
                               "(epoll_create1: Too many open files)"}),
    [](const testing::TestParamInfo<fault_case> &i) { return i.param.name; });

struct member_case {
  const char *name;
  std::string port;  // the WAN port's members after "ifname" and "role"
  const char *problem;
};

class DefaultedMember : public LogLines, public testing::WithParamInterface<member_case> {};

// The member refused, its value, what is allowed and the default in force instead.
TEST_P(DefaultedMember, NamesPortMemberValueRangeAndDefault) {
  const member_case &c = GetParam();
  write_file(
      VELTO_DEVICE_INFO_PATH,
      std::string(R"({"ports": {"wan0": {"ifname": "lo", "role": "wan", )") + c.port + "}}}");
  WmObj *lo = make("lo", "127.0.0.1");
  ASSERT_EQ(lo->start(), VS_OK);
  Json::Value st = lo->get_state()["lo"];
  EXPECT_EQ(st["gateway_probe"]["interval_ms"].asUInt(), 1000u) << st;  // the defaults are in force
  EXPECT_EQ(st["nf_condition"], Json::Value(Json::objectValue)) << st;
  objs.clear();
  bool found = false;
  const std::string want =
      std::string("lo: conditions of the device information not used (port wan0: ") + c.problem +
      "), defaults in force";
  std::vector<log_entry> got = entries(log);
  for (const auto &e : got) {
    EXPECT_NE(e.level, "?") << e.message;
    found |= e.level == "ERROR" && e.message == want;
  }
  EXPECT_TRUE(found) << want << "\nin\n" << shown(got);
}

INSTANTIATE_TEST_SUITE_P(
    Members, DefaultedMember,
    testing::Values(
        member_case{
            "IntervalTooShort", R"("gateway_probe": {"interval_ms": 5})",
            "\"gateway_probe\" \"interval_ms\" is 5, allowed an integer from 10 to 3600000, "
            "default 1000"},
        member_case{"TimeoutAsText", R"("gateway_probe": {"timeout_ms": "100"})",
                    "\"gateway_probe\" \"timeout_ms\" is \"100\", allowed an integer from 10 to "
                    "60000, default 1000"},
        member_case{"FailureIntervalZero", R"("gateway_probe": {"failure_interval_ms": 0})",
                    "\"gateway_probe\" \"failure_interval_ms\" is 0, allowed an integer from 10 to "
                    "3600000, default \"interval_ms\" (1000)"},
        member_case{"NegativeAlarm", R"("gateway_probe": {"max_rtt_ms": -1})",
                    "\"gateway_probe\" \"max_rtt_ms\" is -1, allowed an integer from 1 to 60000, "
                    "default none"},
        member_case{"RecoveryOverAlarm",
                    R"("gateway_probe": {"max_rtt_ms": 50, "rtt_recover_ms": 80})",
                    "\"gateway_probe\" \"rtt_recover_ms\" is 80, allowed 0 to \"max_rtt_ms\" (50), "
                    "default none"},
        member_case{"RecoveryWithoutAlarm", R"("gateway_probe": {"loss_recover_pct": 5})",
                    "\"gateway_probe\" \"loss_recover_pct\" is 5, allowed only with "
                    "\"degraded_loss_pct\", default none"},
        member_case{"NoTargets", R"("gateway_probe": {"targets": []})",
                    "\"gateway_probe\" \"targets\" is [], allowed an array of 1 to 16 addresses, "
                    "default the gateway alone"},
        member_case{"TooManyTargets",
                    R"("gateway_probe": {"targets": ["192.0.2.1", "192.0.2.2", "192.0.2.3",
                       "192.0.2.4", "192.0.2.5", "192.0.2.6", "192.0.2.7", "192.0.2.8", "192.0.2.9",
                       "192.0.2.10", "192.0.2.11", "192.0.2.12", "192.0.2.13", "192.0.2.14",
                       "192.0.2.15", "192.0.2.16", "192.0.2.17"]})",
                    "\"gateway_probe\" \"targets\" is [\"192.0.2.1\",\"192.0.2.2\",\"192.0.2.3\","
                    "\"192.0.2.4\",\"192.0.2.5\",\"19..., allowed an array of 1 to 16 "
                    "addresses, default the gateway alone"},
        member_case{"BadTarget", R"("gateway_probe": {"targets": ["192.0.2.1", "gw"]})",
                    "\"gateway_probe\" \"targets\"[1] is \"gw\", allowed a dotted IPv4 or an IPv6 "
                    "address, default the gateway alone"},
        member_case{"SameTargetTwice",
                    R"("gateway_probe": {"targets": ["2001:db8::1", "2001:0db8::1"]})",
                    "\"gateway_probe\" \"targets\"[1] is \"2001:0db8::1\", allowed an address not "
                    "listed before it, default the gateway alone"},
        member_case{"ReliabilityOverTargets",
                    R"("gateway_probe": {"targets": ["192.0.2.1", "192.0.2.2"], "reliability": 3})",
                    "\"gateway_probe\" \"reliability\" is 3, allowed an integer from 1 to 2 (the "
                    "targets listed), default 1"},
        member_case{"ProbeSettingsNoObject", R"("gateway_probe": 7)",
                    "\"gateway_probe\" is 7, allowed an object, default {}"},
        member_case{"ConditionNoObject", R"("nf_condition": [1])",
                    "\"nf_condition\" is [1], allowed an object, default {}"},
        member_case{
            "LoadOverAHundred", R"("nf_condition": {"max_load": 101})",
            "\"nf_condition\" \"max_load\" is 101, allowed an integer from 1 to 100, default "
            "none"},
        // jsoncpp writes the control character of a text as \u001b: nothing raw reaches the line.
        member_case{"ControlCharacterInValue", R"("gateway_probe": {"window": "\u001b[2J"})",
                    "\"gateway_probe\" \"window\" is \"\\u001b[2J\", allowed an integer from 1 to "
                    "100, default 20"}),
    [](const testing::TestParamInfo<member_case> &i) { return i.param.name; });

// A port name from the file goes through the same escaping as any text from outside.
TEST_F(LogLines, PortNameIsEscaped) {
  write_file(
      VELTO_DEVICE_INFO_PATH,
      R"({"ports": {"w\u001b\n": {"ifname": "lo", "role": "wan", "gateway_probe": {"window": 0}}}})");
  WmObj *lo = make("lo", "127.0.0.1");
  ASSERT_EQ(lo->start(), VS_OK);
  objs.clear();
  EXPECT_EQ(shown(entries(log)),
            shown({{"ERROR",
                    "lo: conditions of the device information not used (port w\\x1b\\n: "
                    "\"gateway_probe\" \"window\" is 0, allowed an integer from 1 to 100, "
                    "default 20), defaults in force"}}));
}

// A file that is no JSON: the file and where it breaks, rather than a code.
TEST_F(LogLines, UnreadableFileIsNamed) {
  write_file(VELTO_DEVICE_INFO_PATH, "{\"ports\": {\"wan0\": {\"ifname\": \"lo\",}}}");
  WmObj *lo = make("lo", "127.0.0.1");
  ASSERT_EQ(lo->start(), VS_OK);
  objs.clear();
  const std::vector<log_entry> got = entries(log);
  ASSERT_EQ(got.size(), 1u) << shown(got);
  EXPECT_EQ(got[0].level, "ERROR");
  const std::regex want("lo: conditions of the device information not used \\(" +
                        std::string(VELTO_DEVICE_INFO_PATH) +
                        ": not valid JSON at line 1, column \\d+: .+\\), defaults in force");
  EXPECT_TRUE(std::regex_match(got[0].message, want)) << got[0].message;
}

}  // namespace
