/*
 * Drives the double of the WAN setup library with JSON scripts and compares its answers and its
 * journal of calls with what each script asks for. Script, journal, object ids and log target are
 * shared by the whole process, so the tests that call the double directly first reset it, then
 * load a script if they need one, make their calls and read the journal afterwards. One test calls
 * it from several threads at once, and another loads it into a separate probe program through
 * LD_LIBRARY_PATH.
 */
#include <gtest/gtest.h>
#include <veltosetup_double.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>

#include "test_util.h"

namespace {

// Checks that a pointer comes back exactly when the code is 0. The caller must delete the object,
// or the check for live objects at the end of the row fails; a refused creation gives nullptr and
// leaves nothing to delete.
WmObj *create(const std::string &ifname, const std::string &gw = "192.0.2.1",
              unsigned long bw = 1000, int expect = 0) {
  WmObj *obj = nullptr;
  EXPECT_EQ(Create_wm_obj(&obj, ifname, gw, bw), expect) << ifname;
  EXPECT_EQ(obj != nullptr, expect == 0) << ifname;
  return obj;
}

// Gives the exception's text for comparison with the one in the script. The fallback text differs
// from the scripted ones, so a call that does not throw fails the comparison.
std::string thrown(const std::function<void()> &call) {
  try {
    call();
  } catch (const std::exception &e) {
    return e.what();
  }
  return "(nothing thrown)";
}

// The journal must match line for line and in order, so a call added to or moved in calls needs
// the same change in journal.
struct script_case {
  const char *name;
  const char *script;
  std::function<void()> calls;
  std::vector<std::string> journal;
};

const std::vector<script_case> &script_cases() {
  // In the journal #N numbers the created objects from 1 in each row, and a refused creation takes
  // no number: in the second row wan1 is refused, so the next object is #2.
  static const std::vector<script_case> cases = {
      {"defaults", "{}",
       [] {
         WmObj *o = create("wan0");
         EXPECT_EQ(o->start(), 0);
         EXPECT_EQ(o->get_dev(), "wan0");
         EXPECT_EQ(o->get_slave(), "wan0");
         EXPECT_EQ(o->reset_bandwidth(5000), 0);
         EXPECT_EQ(o->setup_dbg(3), 0);
         EXPECT_EQ(o->get_state()["wan0"]["bandwidth"].asUInt64(), 5000u);
         EXPECT_EQ(o->reload_nf_condition(), 0);
         delete o;
         std::unordered_map<std::string, Json::Value> map{{"stale", 1}};
         EXPECT_EQ(get_available_wan_info(map, "", 0), 0);
         EXPECT_TRUE(map.empty());
         EXPECT_EQ(Start_nexthop_udp_test(), 0);
         EXPECT_EQ(Start_rglink_ping_test(500), 0);
         Stop_nexthop_udp_test();
       },
       {R"(Create_wm_obj("wan0","192.0.2.1",1000) = 0 #1)", "#1.start() = 0",
        R"(#1.get_dev() = "wan0")", R"(#1.get_slave() = "wan0")", "#1.reset_bandwidth(5000) = 0",
        "#1.setup_dbg(3) = 0",
        R"(#1.get_state() = {"wan0":{"bandwidth":5000,"debug":3,"gateway":"192.0.2.1","slave":"wan0"}})",
        "#1.reload_nf_condition() = 0", "#1.~WmObj()", R"(get_available_wan_info("",0) = 0 {})",
        "Start_nexthop_udp_test() = 0", "Start_rglink_ping_test(500) = 0",
        "Stop_nexthop_udp_test()"}},
      {"codes by name, in sequence",
       R"({"objects": {"wan0": {"start": [-5, 0], "reset_bandwidth": -7, "slave": "eth0",
                                 "reload_nf_condition": [0, -1]},
                       "*": {"create": -9}}})",
       [] {
         WmObj *o = create("wan0");
         // wan1 has no entry of its own and falls to "*" with its code -9. wan0 has one, so "*"
         // does not reach it even though its entry names no create code.
         create("wan1", "", 0, -9);
         EXPECT_EQ(o->start(), -5);
         EXPECT_EQ(o->start(), 0);
         EXPECT_EQ(o->start(), 0);  // the last code repeats
         EXPECT_EQ(o->reset_bandwidth(10), -7);
         EXPECT_EQ(o->get_slave(), "eth0");
         EXPECT_EQ(o->get_state()["wan0"]["bandwidth"].asUInt64(), 1000u);  // refused: unchanged
         EXPECT_EQ(o->reload_nf_condition(), 0);
         EXPECT_EQ(o->reload_nf_condition(), -1);
         WmObj *twin = create("wan0", "198.51.100.1", 7);
         EXPECT_EQ(twin->start(), 0);  // the sequence belongs to the name
         delete twin;
         delete o;
       },
       {R"(Create_wm_obj("wan0","192.0.2.1",1000) = 0 #1)", R"(Create_wm_obj("wan1","",0) = -9)",
        "#1.start() = -5", "#1.start() = 0", "#1.start() = 0", "#1.reset_bandwidth(10) = -7",
        R"(#1.get_slave() = "eth0")",
        R"(#1.get_state() = {"wan0":{"bandwidth":1000,"debug":0,"gateway":"192.0.2.1","slave":"eth0"}})",
        "#1.reload_nf_condition() = 0", "#1.reload_nf_condition() = -1",
        R"(Create_wm_obj("wan0","198.51.100.1",7) = 0 #2)", "#2.start() = 0", "#2.~WmObj()",
        "#1.~WmObj()"}},
      {"throws",
       R"({"objects": {"wan0": {"throw": {"start": "no start", "get_state": "no state"}},
                       "bad": {"throw": {"create": "no object"}}}})",
       [] {
         WmObj *o = create("wan0");
         EXPECT_EQ(thrown([&] { o->start(); }), "no start");
         EXPECT_EQ(thrown([&] { o->get_state(); }), "no state");
         // The object still answers after two of its calls have thrown.
         EXPECT_EQ(o->get_dev(), "wan0");
         WmObj *none = nullptr;
         EXPECT_EQ(thrown([&] { Create_wm_obj(&none, "bad", "", 0); }), "no object");
         EXPECT_EQ(none, nullptr);
         delete o;
       },
       {R"(Create_wm_obj("wan0","192.0.2.1",1000) = 0 #1)", R"(#1.start() throws "no start")",
        R"(#1.get_state() throws "no state")", R"(#1.get_dev() = "wan0")",
        R"(Create_wm_obj("bad","",0) throws "no object")", "#1.~WmObj()"}},
      {"scripted state of any type", R"({"objects": {"*": {"state": [1, "two"]}}})",
       [] {
         WmObj *o = create("x y");
         Json::Value expected(Json::arrayValue);
         expected.append(1);
         expected.append("two");
         EXPECT_EQ(o->get_state(), expected);
         delete o;
       },
       {R"(Create_wm_obj("x y","192.0.2.1",1000) = 0 #1)", R"(#1.get_state() = [1,"two"])",
        "#1.~WmObj()"}},
      {"device information by path",
       R"({"wan_info": {"map": {"a": {"ifname": "eth0", "isp_bw": "text"}, "b": 5},
                        "paths": {"/x": {"result": -2}, "/y": {"throw": "unreadable"},
                                  "/z": {"map": {}}}}})",
       [] {
         std::unordered_map<std::string, Json::Value> map;
         EXPECT_EQ(get_available_wan_info(map, "/etc/device_info.json", 0), 0);
         // ASSERT_EQ leaves just this lambda, so the journal is still compared. It stands before
         // the lookups because map["a"] would insert an empty value for a missing key.
         ASSERT_EQ(map.size(), 2u);
         EXPECT_EQ(map["a"]["isp_bw"].asString(), "text");
         EXPECT_EQ(map["b"].asInt(), 5);
         // A path with its own entry does not fall back to the common map: /x fails with -2 and
         // empties what the first call filled in, and /z succeeds with its own empty map.
         EXPECT_EQ(get_available_wan_info(map, "/x", 0), -2);
         EXPECT_TRUE(map.empty());
         EXPECT_EQ(thrown([&] { get_available_wan_info(map, "/y", 0); }), "unreadable");
         EXPECT_EQ(get_available_wan_info(map, "/z", 0), 0);
         EXPECT_TRUE(map.empty());
       },
       {R"(get_available_wan_info("/etc/device_info.json",0) = 0 {"a":{"ifname":"eth0","isp_bw":"text"},"b":5})",
        R"(get_available_wan_info("/x",0) = -2)",
        R"(get_available_wan_info("/y",0) throws "unreadable")",
        R"(get_available_wan_info("/z",0) = 0 {})"}},
      {"link tests", R"({"nexthop": {"result": [0, -3]}, "rglink": {"result": -2, "ports": {"500": 0}}})",
       [] {
         EXPECT_EQ(Start_nexthop_udp_test(), 0);
         EXPECT_EQ(Start_nexthop_udp_test(), -3);
         // Port 500 has its own code 0, which wins over the common result -2; port -1 is not
         // listed and gets -2.
         EXPECT_EQ(Start_rglink_ping_test(500), 0);
         EXPECT_EQ(Start_rglink_ping_test(-1), -2);
         Stop_nexthop_udp_test();
       },
       {"Start_nexthop_udp_test() = 0", "Start_nexthop_udp_test() = -3",
        "Start_rglink_ping_test(500) = 0", "Start_rglink_ping_test(-1) = -2",
        "Stop_nexthop_udp_test()"}},
      {"link tests that throw", R"({"nexthop": {"throw": "n"}, "rglink": {"throw": "r"}})",
       [] {
         EXPECT_EQ(thrown([] { Start_nexthop_udp_test(); }), "n");
         EXPECT_EQ(thrown([] { Start_rglink_ping_test(5); }), "r");
       },
       {R"(Start_nexthop_udp_test() throws "n")", R"(Start_rglink_ping_test(5) throws "r")"}},
      {"log file helpers", R"({"log": {"time": "T ", "check_file_size": "S"}})",
       [] {
         std::string gone = "/nonexistent/velto/x.log";
         EXPECT_FALSE(does_file_exist(gone));
         // The scripted text comes back although there is no such file. This call and get_cur_time
         // leave no journal line, while does_file_exist and setup_log_limit do.
         EXPECT_EQ(check_file_size(gone), "S");
         EXPECT_EQ(get_cur_time(), "T ");
         setup_log_limit(10);
       },
       {R"(does_file_exist("/nonexistent/velto/x.log") = false)", "setup_log_limit(10)"}},
      {"journal off", R"({"journal": false})",
       [] {
         WmObj *o = create("wan0");
         EXPECT_EQ(o->start(), 0);
         delete o;
       },
       {}},
  };
  return cases;
}

TEST(VeltosetupDouble, ScriptAndJournal) {
  for (const auto &c : script_cases()) {
    SCOPED_TRACE(c.name);
    // Reset comes before load, so that a row starts with an empty journal, ids from 1 and nothing
    // of the previous script.
    veltosetup_double_reset();
    veltosetup_double_load(c.script);
    c.calls();
    EXPECT_EQ(veltosetup_double_journal(), c.journal);
    EXPECT_TRUE(veltosetup_double_live().empty());  // every object destroyed, each once
  }
}

TEST(VeltosetupDouble, RefusesBadScripts) {
  // The texts break different rules: bad JSON, an unknown member such as strat, a wrong type, an
  // empty code sequence, a throw for an unknown call, or a member where it is not taken, as ports
  // under nexthop.
  const char *bad[] = {
      "{",
      "[]",
      R"({"object": {}})",
      R"({"objects": {"wan0": {"strat": 0}}})",
      R"({"objects": {"wan0": {"start": "0"}}})",
      R"({"objects": {"wan0": {"start": []}}})",
      R"({"objects": {"wan0": {"start": [0, "1"]}}})",
      R"({"objects": {"wan0": {"slave": 1}}})",
      R"({"objects": {"wan0": {"throw": {"delete": "x"}}}})",
      R"({"objects": {"wan0": {"throw": {"start": 1}}}})",
      R"({"objects": []})",
      R"({"wan_info": {"map": []}})",
      R"({"wan_info": {"paths": {"/x": {"paths": {}}}}})",
      R"({"rglink": {"ports": {"five": 0}}})",
      R"({"nexthop": {"ports": {}}})",
      R"({"log": {"date": "x"}})",
      R"({"journal": 0})",
  };
  veltosetup_double_reset();
  // The code -4 marks this script: the default answer is 0, so a refused script that had cleared
  // or replaced it would show in the call after the loop.
  veltosetup_double_load(R"({"nexthop": {"result": -4}})");
  for (const char *script : bad) {
    SCOPED_TRACE(script);
    EXPECT_THROW(veltosetup_double_load(script), std::invalid_argument);
  }
  EXPECT_EQ(Start_nexthop_udp_test(), -4);  // the last good script is still in force
}

TEST(VeltosetupDouble, LogStreamWritesForReal) {
  temp_dir dir;
  const std::string path = dir / "log/daemon.log";
  veltosetup_double_reset();
  reopen_setup_logger(path);
  EXPECT_EQ(log_target, path);
  EXPECT_EQ(check_file_size(log_target), "");
  std::string stamp = get_cur_time();
  // A date of 10 characters, a blank, a time with milliseconds of 12 and a closing blank make 24.
  EXPECT_EQ(stamp.size(), 24u) << stamp;
  EXPECT_EQ(stamp.back(), ' ');

  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([t] {
      // Thread t repeats its own letter 100 + t * 500 times, so thread 2 writes 1100 times c.
      // Letter and length belong together, which exposes a line cut short or mixed with another.
      for (int i = 0; i < 200; ++i)
        setup_log_write("[DEBUG] " + std::string(static_cast<std::size_t>(100 + t * 500), 'a' + t) + "\n");
    });
  for (auto &w : writers) w.join();
  auto lines = read_lines(path);
  EXPECT_EQ(lines.size(), 800u);
  for (const auto &line : lines) {
    // The prefix "[DEBUG] " takes 8 characters, so a line must be longer than that before line[8]
    // can tell which thread wrote it.
    ASSERT_GT(line.size(), 8u);
    const char c = line[8];
    EXPECT_EQ(line, "[DEBUG] " + std::string(static_cast<std::size_t>(100 + (c - 'a') * 500), c));
  }
  EXPECT_EQ(veltosetup_double_journal(),
            std::vector<std::string>{"reopen_setup_logger(" + Json::valueToQuotedString(path.c_str()) + ")"});
  // The log target is process-wide, so it is moved off this file before dir goes out of scope.
  reopen_setup_logger("");
}

TEST(VeltosetupDouble, ConcurrentCallsAreAllJournaled) {
  veltosetup_double_reset();
  const int threads = 8, rounds = 300;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([t] {
      for (int i = 0; i < rounds; ++i) {
        WmObj *o = nullptr;
        // A failed creation is not reported here; it makes the count of created ids below fall
        // short of 8 * 300 = 2400.
        if (Create_wm_obj(&o, "w" + std::to_string(t), "192.0.2.1", 1) != 0) continue;
        o->start();
        o->get_dev();
        delete o;
      }
    });
  for (auto &w : workers) w.join();
  std::map<std::string, int> created, destroyed;
  // A creation line ends with its id and a destruction line begins with it, so "= 0 #17" and
  // "#17.~WmObj()" both give the key #17. Lines of start and get_dev fit neither test and are
  // counted by the last check.
  for (const auto &line : veltosetup_double_journal()) {
    auto hash = line.find('#');
    ASSERT_NE(hash, std::string::npos) << line;
    if (line.rfind("Create_wm_obj(", 0) == 0)
      ++created[line.substr(hash)];
    else if (line.find(".~WmObj()") != std::string::npos)
      ++destroyed[line.substr(0, line.find('.'))];
  }
  EXPECT_EQ(created.size(), std::size_t(threads * rounds));
  EXPECT_EQ(created, destroyed);
  for (const auto &c : created) EXPECT_EQ(c.second, 1) << c.first;
  // Each object leaves 4 lines, for create, start, get_dev and delete, so 9600 in all.
  EXPECT_EQ(veltosetup_double_journal().size(), std::size_t(threads * rounds * 4));
}

// The probe program is linked against the real library; LD_LIBRARY_PATH swaps in the double.
TEST(VeltosetupDouble, StandsInForTheRealLibraryFromTheEnvironment) {
  temp_dir dir;
  const std::string script = dir / "script.json", journal = dir / "journal.txt";
  write_file(script, R"({"objects": {"vtprobe0": {"start": -9, "slave": "eth0"}}})");
  const std::string env = "VELTO_SETUP_SCRIPT=" + script + " VELTO_SETUP_JOURNAL=" + journal;
  const std::string out = dir / "out.txt";

  // The probe exits with 0 when its creation succeeded, and system then gives 0. The script names
  // no create code, so the default 0 is printed, while -9 and eth0 come from the script.
  ASSERT_EQ(std::system((env + " LD_LIBRARY_PATH=" DOUBLE_DIR " " PROBE " > " + out).c_str()), 0);
  EXPECT_EQ(read_file(out), "create 0 start -9 slave eth0\n");
  EXPECT_EQ(read_lines(journal),
            (std::vector<std::string>{R"(Create_wm_obj("vtprobe0","192.0.2.1",100) = 0 #1)",
                                      "#1.start() = -9", R"(#1.get_slave() = "eth0")",
                                      "#1.~WmObj()"}));

  // A second process appends to the same journal.
  ASSERT_EQ(std::system((env + " LD_LIBRARY_PATH=" DOUBLE_DIR " " PROBE " > " + out).c_str()), 0);
  // Each run overwrites out.txt, but the journal grows by the probe's four calls, to 4 + 4 lines.
  EXPECT_EQ(read_lines(journal).size(), 8u);

  // Without the swap the real library answers: no interface vtprobe0 here.
  ASSERT_EQ(std::system((std::string(PROBE) + " > " + out).c_str()), 0);
  EXPECT_EQ(read_file(out), "create 0 start -2 slave vtprobe0\n");
}

}  // namespace
