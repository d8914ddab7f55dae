/*
 * Drives the library against interfaces, routes and addresses made with ip commands. A test
 * prepares the network and the device information file, creates an object or starts a scan or ping
 * run, then judges it by return code, JSON state and log lines. Library threads work on their own
 * time, so results are mostly waited for, not read once. Routes, links and the information file
 * outlive a test body, so the fixture clears them before the next test.
 */
#include <gtest/gtest.h>
#include <velto/paths.h>
#include <veltosetup.h>

#include <filesystem>
#include <memory>

#include "netns.h"
#include "test_util.h"

using test_util::is_log_line;

namespace {

class Netns : public NetnsTest {
 protected:
  // The scan is stopped first, so that its last line still goes to this test's log and not to the
  // one opened next. The ip commands' results are ignored, since many tests make neither route nor
  // link. Deleting vt0 takes its peer vt1 along, but a default route over lo would stay, so it is
  // removed by name.
  void TearDown() override {
    Stop_nexthop_udp_test();
    NetnsTest::TearDown();
    quiet_shell("ip route del default");
    quiet_shell("ip link del vt0");
  }

  static void device_info(const std::string &json) {
    write_file(VELTO_DEVICE_INFO_PATH, json);
  }

  // The caller owns the object. A failed creation is recorded but does not end the test, so the
  // pointer may then be null.
  std::unique_ptr<WmObj> make(const std::string &ifname, unsigned long bw = 1000) {
    WmObj *obj = nullptr;
    EXPECT_EQ(Create_wm_obj(&obj, ifname, "192.0.2.1", bw), VS_OK);
    return std::unique_ptr<WmObj>(obj);
  }

  // A veth pair vt0/vt1, both up; vt0 holds 192.0.2.1/24 and believes that 192.0.2.2 sits
  // behind it, though nothing answers there: whatever goes to 192.0.2.2 is lost without a word.
  static bool silent_segment() {
    // The chain ends at the first command that fails. The permanent neighbour entry spares the
    // kernel its ARP question; left unanswered, that would come back to the sender as a host
    // unreachable error instead of silence. vt1 must be up as well, or vt0 has no carrier.
    return quiet_shell("ip link add vt0 type veth peer name vt1") == 0 &&
           quiet_shell("ip addr add 192.0.2.1/24 dev vt0") == 0 && quiet_shell("ip link set vt0 up") == 0 &&
           quiet_shell("ip link set vt1 up") == 0 &&
           quiet_shell("ip neigh add 192.0.2.2 lladdr 02:00:00:00:00:02 dev vt0 nud permanent") == 0;
  }

  // Counts occurrences of plain text, not matching lines. The search resumes one character after a
  // hit, so overlapping ones count too: "aa" is found twice in "aaa".
  std::size_t log_count(const std::string &text) {
    std::string all = read_file(log);
    std::size_t n = 0;
    for (std::size_t p = all.find(text); p != std::string::npos; p = all.find(text, p + 1)) ++n;
    return n;
  }
};

TEST_F(Netns, SlaveIsTheLowerDevice) {
  ASSERT_EQ(quiet_shell("ip link add vt0 type veth peer name vt1"), 0);
  std::string upper;
  // VLAN support may be missing from the kernel, so a macvlan, which also sits on vt0, serves as
  // the second choice.
  if (quiet_shell("ip link add link vt0 name vt0.7 type vlan id 7") == 0)
    upper = "vt0.7";
  else if (quiet_shell("ip link add link vt0 name mv7 type macvlan") == 0)
    upper = "mv7";
  else
    GTEST_SKIP() << "the kernel makes neither VLAN nor macvlan interfaces";

  auto top = make(upper);
  EXPECT_EQ(top->get_slave(), "vt0");
  EXPECT_EQ(top->get_state()[upper]["slave"].asString(), "vt0");
  auto bottom = make("vt0");
  EXPECT_EQ(bottom->get_slave(), "vt0");  // no lower device: its own name
  auto missing = make("vt9");
  EXPECT_EQ(missing->get_slave(), "vt9");
}

TEST_F(Netns, VanishedInterfaceShowsAbsent) {
  ASSERT_EQ(quiet_shell("ip link add vt0 type veth peer name vt1"), 0);
  // An MTU other than the usual Ethernet 1500 shows that the state holds what this interface
  // really has.
  ASSERT_EQ(quiet_shell("ip link set vt0 mtu 1400 up"), 0);
  auto vt0 = make("vt0");
  ASSERT_EQ(vt0->start(), VS_OK);
  Json::Value st = vt0->get_state()["vt0"];
  EXPECT_NE(st["operstate"].asString(), "absent");
  EXPECT_EQ(st["mtu"].asUInt64(), 1400u);

  ASSERT_EQ(quiet_shell("ip link del vt0"), 0);
  ASSERT_TRUE(wait_for([&] { return vt0->get_state()["vt0"]["operstate"] == "absent"; }));
  // The earlier st is a snapshot from before the deletion and has to be fetched again.
  st = vt0->get_state()["vt0"];
  EXPECT_EQ(st["carrier"].asInt(), 0);
  EXPECT_EQ(st["mtu"].asUInt64(), 0u);
  EXPECT_EQ(st["rx_bps"].asUInt64(), 0u);
  // Just the type is checked: the byte counter must remain an unsigned number, whatever its value.
  EXPECT_TRUE(st["rx_bytes"].isUInt64());
  EXPECT_EQ(st["slave"].asString(), "vt0");

  // A started object outlives its interface, but a new one cannot start without it.
  auto again = make("vt0");
  EXPECT_EQ(again->start(), VS_ENOENT);
}

TEST_F(Netns, EmptyPathReadsTheDefaultFile) {
  device_info(R"({"ports": {"wan0": {"ifname": "vt0", "role": "wan", "ip4_gw": "192.0.2.2"}}})");
  std::unordered_map<std::string, Json::Value> map;
  ASSERT_EQ(get_available_wan_info(map, "", 0), VS_OK);
  // The map's key is the port's name, wan0, not its interface vt0, which does not even exist in
  // this test.
  ASSERT_EQ(map.count("wan0"), 1u);
  EXPECT_EQ(map["wan0"]["ip4_gw"].asString(), "192.0.2.2");
}

struct condition_case {
  const char *name;
  const char *file;  // nullptr: no device information file
  int code;
  const char *condition;  // what the state shows afterwards
};

// Ports are found by ifname and the role wan, so the key "p" plays no part. max_load 50 is taken
// while 0, 101 and text are refused. A port without nf_condition is no error, unlike one that is
// missing.
const condition_case condition_cases[] = {
    {"no file", nullptr, VS_ENOENT, "{}"},
    {"not JSON", "{", VS_EFORMAT, "{}"},
    {"port not listed", R"({"ports": {"wan1": {"ifname": "eth1", "role": "wan"}}})", VS_ENOENT, "{}"},
    {"listed as LAN", R"({"ports": {"p": {"ifname": "lo", "role": "lan"}}})", VS_ENOENT, "{}"},
    {"no condition", R"({"ports": {"p": {"ifname": "lo", "role": "wan"}}})", VS_OK, "{}"},
    {"condition", R"({"ports": {"p": {"ifname": "lo", "role": "wan", "nf_condition": {"max_load": 50}}}})",
     VS_OK, R"({"max_load": 50})"},
    {"condition no object", R"({"ports": {"p": {"ifname": "lo", "role": "wan", "nf_condition": 5}}})",
     VS_EFORMAT, "{}"},
    {"max_load 0", R"({"ports": {"p": {"ifname": "lo", "role": "wan", "nf_condition": {"max_load": 0}}}})",
     VS_EFORMAT, "{}"},
    {"max_load 101",
     R"({"ports": {"p": {"ifname": "lo", "role": "wan", "nf_condition": {"max_load": 101}}}})",
     VS_EFORMAT, "{}"},
    {"max_load text",
     R"({"ports": {"p": {"ifname": "lo", "role": "wan", "nf_condition": {"max_load": "50"}}}})",
     VS_EFORMAT, "{}"},
};

TEST_F(Netns, ReloadConditionTable) {
  for (const auto &c : condition_cases) {
    SCOPED_TRACE(c.name);
    // Without this the row that has no file would read the one left by the row before.
    std::remove(VELTO_DEVICE_INFO_PATH);
    if (c.file) device_info(c.file);
    // A new object for each row, because a failed reload keeps the earlier condition: the 50 of
    // one row would show up in the refused rows after it.
    auto lo = make("lo");
    EXPECT_EQ(lo->reload_nf_condition(), c.code);
    EXPECT_EQ(lo->get_state()["lo"]["nf_condition"], parse_json(c.condition));
  }
}

TEST_F(Netns, FailedReloadKeepsTheConditionInForce) {
  auto lo = make("lo");
  device_info(R"({"ports": {"p": {"ifname": "lo", "role": "wan", "nf_condition": {"max_load": 7}}}})");
  ASSERT_EQ(lo->reload_nf_condition(), VS_OK);
  device_info(R"({"ports": {"p": {"ifname": "lo", "role": "wan", "nf_condition": {"max_load": -7}}}})");
  EXPECT_EQ(lo->reload_nf_condition(), VS_EFORMAT);
  EXPECT_EQ(lo->get_state()["lo"]["nf_condition"]["max_load"].asInt(), 7);
  // A valid file without a condition clears the old one, whereas the refused -7 above left the 7
  // in force.
  device_info(R"({"ports": {"p": {"ifname": "lo", "role": "wan"}}})");
  EXPECT_EQ(lo->reload_nf_condition(), VS_OK);
  EXPECT_EQ(lo->get_state()["lo"]["nf_condition"], Json::Value(Json::objectValue));
}

TEST_F(Netns, OverloadIsShownAndLogged) {
  device_info(R"({"ports": {"p": {"ifname": "lo", "role": "wan", "nf_condition": {"max_load": 1}}}})");
  // 10 Mbit/s: the test's traffic is far past 1 % of it, the gateway probes alone (under 1 kbit/s)
  // stay far under, also when a slow run bunches two of them into one sample.
  auto lo = make("lo", 10000);
  // The limit is now 1 % of 10 Mbit/s, or 100 kbit/s. One round of the helper's traffic, 20
  // datagrams of 1000 bytes, is already 160 kbit.
  ASSERT_EQ(lo->reload_nf_condition(), VS_OK);
  ASSERT_EQ(lo->start(), VS_OK);
  EXPECT_FALSE(lo->get_state()["lo"]["overload"].asBool());

  // The traffic thread is joined before this returns, so the load falls from here on.
  bool over = test_util::wait_with_traffic([&] { return lo->get_state()["lo"]["overload"].asBool(); });
  ASSERT_TRUE(over);
  // The state changes first, its log line follows from the monitor thread.
  EXPECT_TRUE(wait_for([&] {
    for (const auto &line : read_lines(log))
      if (is_log_line(line, "WARNING", "lo: load [0-9]+% over the limit of 1%")) return true;
    return false;
  })) << read_file(log);

  // This loopback carries nothing but the test's own traffic and the probes.
  ASSERT_TRUE(wait_for([&] { return !lo->get_state()["lo"]["overload"].asBool(); }));
  // The sample that ends it may still hold the last of the traffic: at most the limit.
  EXPECT_TRUE(wait_for([&] {
    for (const auto &line : read_lines(log))
      if (is_log_line(line, "WARNING", "lo: load [01]% back under the limit of 1%")) return true;
    return false;
  })) << read_file(log);
  // One line going over and one coming back: a change is logged, not each sample above the limit.
  EXPECT_EQ(log_count(": load "), 2u) << read_file(log);
}

TEST_F(Netns, NextHopReachesTheGatewayOnLoopback) {
  ASSERT_EQ(quiet_shell("ip route add default via 127.0.0.2 dev lo"), 0);
  ASSERT_EQ(Start_nexthop_udp_test(), VS_OK);
  const std::string result = "nexthop test: gateway 127.0.0.2 reached at hop 1, next active hop 127.0.0.2";
  // The next start follows right after this line, so a scan must count as finished by the time its
  // result can be read.
  ASSERT_TRUE(wait_for([&] { return file_has(log, result); })) << read_file(log);
  auto lines = read_lines(log);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(is_log_line(lines[0], "DEBUG", "nexthop test: probing default gateway 127\\.0\\.0\\.2"))
      << lines[0];
  EXPECT_TRUE(is_log_line(lines[1], "DEBUG", result)) << lines[1];

  // A finished scan is no obstacle to the next one.
  ASSERT_EQ(Start_nexthop_udp_test(), VS_OK);
  // The first run's line is still in the log, so the second run shows only in the count.
  ASSERT_TRUE(wait_for([&] { return log_count(result) == 2; }));
  Stop_nexthop_udp_test();
}

TEST_F(Netns, NextHopStopEndsARunningScan) {
  // The silence keeps the scan waiting, so that it is still running at the second start, which
  // must be refused.
  ASSERT_TRUE(silent_segment());
  ASSERT_EQ(quiet_shell("ip route add default via 192.0.2.2 dev vt0"), 0);
  ASSERT_EQ(Start_nexthop_udp_test(), VS_OK);
  EXPECT_EQ(Start_nexthop_udp_test(), VS_EBUSY);
  Stop_nexthop_udp_test();  // returns once the scan has ended
  // No wait is needed, since the scan's last line is written before the stop returns.
  EXPECT_EQ(log_count("nexthop test: stopped"), 1u) << read_file(log);
  // A scan cut short must not be reported as a gateway that failed to answer.
  EXPECT_EQ(log_count("not reached"), 0u);

  ASSERT_EQ(Start_nexthop_udp_test(), VS_OK);
  Stop_nexthop_udp_test();
  EXPECT_EQ(log_count("nexthop test: stopped"), 2u);
  // With nothing left to stop, no further line is written and the count stays at two.
  Stop_nexthop_udp_test();
  EXPECT_EQ(log_count("nexthop test: stopped"), 2u);
}

TEST_F(Netns, NextHopWithoutGatewayAndStopWithNothingRunning) {
  Stop_nexthop_udp_test();
  // Relies on there being no default route, which is why TearDown deletes the one another test
  // added.
  EXPECT_EQ(Start_nexthop_udp_test(), VS_ENOGW);
  Stop_nexthop_udp_test();
  Stop_nexthop_udp_test();
  EXPECT_EQ(read_file(log), "");
}

TEST_F(Netns, RglinkPingsItsTarget) {
  device_info(R"({"rglinks": {"500": {"target": "127.0.0.1", "probes": 2}}})");
  ASSERT_EQ(Start_rglink_ping_test(500), VS_OK);
  const std::string done = "rglink 500 ping 127.0.0.1: 2 sent, 2 received, rtt min/avg/max ";
  ASSERT_TRUE(wait_for([&] { return file_has(log, done); })) << read_file(log);
  auto lines = read_lines(log);
  // A run writes a single summary line, not one per probe.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(is_log_line(lines[0], "DEBUG", done + "[0-9.]+/[0-9.]+/[0-9.]+ ms")) << lines[0];
}

// A result file that cannot be put in place (a folder holds its name) is told once, leaves no
// temporary file behind, and is written again once its name is free.
TEST_F(Netns, RglinkResultThatCannotBeWrittenIsToldOnce) {
  device_info(R"({"rglinks": {"502": {"target": "127.0.0.1", "probes": 1}}})");
  const std::string result = VELTO_RUN_DIR "/rglink_test_502.json";
  // Creates the folder under the result's own name, with another inside it, so a file cannot be
  // renamed over it.
  std::filesystem::create_directories(result + "/in_the_way");
  const std::string done = "rglink 502 ping 127.0.0.1: 1 sent, 1 received";
  for (std::size_t run = 1; run <= 2; ++run) {
    ASSERT_EQ(Start_rglink_ping_test(502), VS_OK);
    ASSERT_TRUE(wait_for([&] { return log_count(done) == run; })) << read_file(log);
  }
  // Both runs failed to write, yet one message stands. Reading without a wait relies on the result
  // being dealt with before the summary line is logged.
  EXPECT_EQ(log_count(result + ": result not written (Is a directory)"), 1u)
      << read_file(log);
  EXPECT_FALSE(std::filesystem::exists(result + ".tmp"));

  std::filesystem::remove_all(result);
  ASSERT_EQ(Start_rglink_ping_test(502), VS_OK);
  ASSERT_TRUE(wait_for([&] { return log_count(done) == 3; }));
  // The file is read as soon as the summary appears, so it must be in place by then.
  EXPECT_EQ(parse_json(read_file(result))["state"], "done");
  EXPECT_EQ(log_count("result not written"), 1u);
}

TEST_F(Netns, RglinkWithoutAnswerIsAnError) {
  ASSERT_TRUE(silent_segment());
  device_info(R"({"rglinks": {"501": {"target": "192.0.2.2", "probes": 1}}})");
  ASSERT_EQ(Start_rglink_ping_test(501), VS_OK);
  ASSERT_TRUE(wait_for([&] { return file_has(log, "rglink 501"); }));
  auto lines = read_lines(log);
  // The same summary that is DEBUG when answers arrive is ERROR with none received, and it is the
  // run's sole line.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(is_log_line(lines[0], "ERROR", "rglink 501 ping 192\\.0\\.2\\.2: 1 sent, 0 received"))
      << lines[0];
}

TEST_F(Netns, RglinkOneRunPerPort) {
  ASSERT_TRUE(silent_segment());
  // Ten unanswered probes keep port 600 busy throughout the test, while 601 on loopback ends
  // quickly and frees itself for another run.
  device_info(R"({"rglinks": {"600": {"target": "192.0.2.2", "probes": 10},
                              "601": {"target": "127.0.0.1", "probes": 1}}})");
  ASSERT_EQ(Start_rglink_ping_test(600), VS_OK);
  EXPECT_EQ(Start_rglink_ping_test(600), VS_EBUSY);
  ASSERT_EQ(Start_rglink_ping_test(601), VS_OK);  // another port runs beside it
  ASSERT_TRUE(wait_for([&] { return file_has(log, "rglink 601 ping 127.0.0.1: 1 sent, 1 received"); }));
  ASSERT_EQ(Start_rglink_ping_test(601), VS_OK);   // finished: may run again
  EXPECT_EQ(Start_rglink_ping_test(600), VS_EBUSY);
  // The process ends with port 600 still probing; the library ends that run itself.
}

struct rglink_case {
  int port;
  const char *file;
  int code;
};

// The first three rows list their port in the file, so it is the number itself that is refused. An
// absent file, section or port gives VS_ENOENT; a wrong type or value gives VS_EFORMAT. Probes of
// 0 and 11 fall just outside the range, as other tests run with 1 and 10.
const rglink_case rglink_cases[] = {
    {0, R"({"rglinks": {"0": {"target": "127.0.0.1"}}})", VS_EINVAL},
    {-1, R"({"rglinks": {"-1": {"target": "127.0.0.1"}}})", VS_EINVAL},
    {65536, R"({"rglinks": {"65536": {"target": "127.0.0.1"}}})", VS_EINVAL},
    {500, nullptr, VS_ENOENT},
    {500, "[]", VS_EFORMAT},
    {500, R"({"ports": {}})", VS_ENOENT},
    {500, R"({"rglinks": {"501": {"target": "127.0.0.1"}}})", VS_ENOENT},
    {500, R"({"rglinks": [{"target": "127.0.0.1"}]})", VS_EFORMAT},
    {500, R"({"rglinks": {"500": "127.0.0.1"}})", VS_EFORMAT},
    {500, R"({"rglinks": {"500": {}}})", VS_EFORMAT},
    {500, R"({"rglinks": {"500": {"target": "127.0.0"}}})", VS_EFORMAT},
    {500, R"({"rglinks": {"500": {"target": 2130706433}}})", VS_EFORMAT},
    {500, R"({"rglinks": {"500": {"target": "127.0.0.1", "probes": 0}}})", VS_EFORMAT},
    {500, R"({"rglinks": {"500": {"target": "127.0.0.1", "probes": 11}}})", VS_EFORMAT},
    {500, R"({"rglinks": {"500": {"target": "127.0.0.1", "probes": "2"}}})", VS_EFORMAT},
};

TEST_F(Netns, RglinkRefusals) {
  for (const auto &c : rglink_cases) {
    SCOPED_TRACE(std::to_string(c.port) + " " + (c.file ? c.file : "(no file)"));
    std::remove(VELTO_DEVICE_INFO_PATH);
    if (c.file) device_info(c.file);
    EXPECT_EQ(Start_rglink_ping_test(c.port), c.code);
  }
  EXPECT_EQ(read_file(log), "");  // nothing was started
}

TEST_F(Netns, ThreadsEndWhileTheProcessExits) {
  ASSERT_TRUE(silent_segment());
  ASSERT_EQ(quiet_shell("ip route add default via 192.0.2.2 dev vt0"), 0);
  device_info(R"({"rglinks": {"600": {"target": "192.0.2.2", "probes": 10}}})");
  // What happens at exit can only be watched from outside, hence a separate program, which
  // inherits these namespaces and logs to the same file. A crash while exiting would show as a
  // nonzero status.
  ASSERT_EQ(quiet_shell(std::string(EXIT_PROBE) + " " + log), 0);
  // Both runs were woken and finished their last line before the process was gone.
  EXPECT_EQ(log_count("nexthop test: stopped"), 1u) << read_file(log);
  EXPECT_EQ(log_count("rglink 600 ping 192.0.2.2: stopped"), 1u) << read_file(log);
  // The number of samples depends on timing, so at least one is asked for.
  EXPECT_GE(log_count("monitor lo: "), 1u);
}

}  // namespace
