// The pool reload from device information against the scripted WAN setup library.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pool_thread.h"
#include "test_cases.h"
#include "test_frame.h"
#include "velto_wmd.h"

using namespace velto::wmd;

namespace {

// The log text around one reload. kExit stops before the result code, so a test appends the code
// it expects, such as "0" or "-3001".
const std::string kEnter = "Enter velto_wmd::47::reload_monitor_iface";
const std::string kExit = "Exit velto_wmd::77::reload_monitor_iface: ";

// Fixture for the reload tests. wan_info scripts what the library will report, a test then
// reloads, and the other helpers read the outcome from the pool and the journal. The pool is read
// only under wm_lck, so a test must not hold that lock when it calls a helper that takes it.
class Reload : public FrameTest {
 protected:
  // A map of ports: key -> the port's JSON object text.
  void wan_info(const std::map<std::string, std::string> &ports, const std::string &more = "") {
    std::string map;
    // Port text goes in unquoted, so a port may be any JSON value, even an array. Two ports "p0"
    // and "p1" with the text {} give "p0": {}, "p1": {}, the comma coming only before the second.
    // The std::map hands out its keys in sorted order.
    for (const auto &p : ports) map += (map.empty() ? "\"" : ", \"") + p.first + "\": " + p.second;
    // `more` lands beside "wan_info", not inside it; the failure tests use it to add an "objects"
    // member.
    script("\"wan_info\": {\"map\": {" + map + "}}" + (more.empty() ? "" : ", " + more));
  }

  std::vector<std::string> pooled_devs() {
    std::lock_guard<std::mutex> hold(wm_lck);
    std::vector<std::string> devs;
    for (WmObj *obj : wm_obj_pool) devs.push_back(obj->get_dev());
    // Sorted so that comparisons do not depend on the order of the pool.
    std::sort(devs.begin(), devs.end());
    return devs;
  }

  std::vector<std::string> creates() const {
    std::vector<std::string> calls;
    for (const std::string &line : journal())
      if (line.rfind("Create_wm_obj(", 0) == 0) calls.push_back(line);
    return calls;
  }

  // Empties the pool as shutdown does, then checks that every object the library made was
  // destroyed exactly once.
  void expect_each_destroyed_once() {
    {
      // The inner block releases the lock before the journal is examined. Emptying comes first
      // because the objects still pooled would otherwise be missing from the destroyed ids.
      std::lock_guard<std::mutex> hold(wm_lck);
      empty_pool_locked();
    }
    const std::vector<std::string> j = journal();
    std::vector<unsigned long> made = created_ids(j);
    std::vector<unsigned long> gone = destroyed_ids(j);
    // Destruction may follow another order than creation, so both lists are sorted. Duplicates
    // stay in: made {1, 2} against gone {1, 1, 2} fails, which a comparison of sets would let
    // through.
    std::sort(made.begin(), made.end());
    std::sort(gone.begin(), gone.end());
    EXPECT_EQ(made, gone);
    EXPECT_TRUE(veltosetup_double_live().empty());
  }

  static void expect_lock_free() {
    // A failed ASSERT returns from this helper alone, so unlock is not reached without the lock,
    // and the calling test carries on.
    ASSERT_TRUE(wm_lck.try_lock());
    wm_lck.unlock();
  }
};

// The ports differ in each member, so a name paired with another port's gateway or bandwidth shows
// up in a comparison.
const std::string kWan0 = R"({"ifname": "wan0", "ip4_gw": "192.0.2.1", "isp_bw": 1000})";
const std::string kWan1 = R"({"ifname": "wan1", "ip4_gw": "192.0.2.2", "isp_bw": 2000})";
const std::string kWan2 = R"({"ifname": "wan2", "ip4_gw": "192.0.2.3", "isp_bw": 3000})";

TEST_F(Reload, FillsThePoolWithStartedObjects) {
  wan_info({{"p0", kWan0}, {"p1", kWan1}});
  EXPECT_EQ(reload_monitor_iface("/some/info.json"), 0);
  EXPECT_EQ(pooled_devs(), (std::vector<std::string>{"wan0", "wan1"}));

  std::vector<std::string> c = creates();
  std::sort(c.begin(), c.end());
  ASSERT_EQ(c.size(), 2u);
  // Cutting at " = " leaves the call with its arguments and drops the recorded result.
  EXPECT_EQ(c[0].substr(0, c[0].find(" = ")), R"(Create_wm_obj("wan0","192.0.2.1",1000))");
  EXPECT_EQ(c[1].substr(0, c[1].find(" = ")), R"(Create_wm_obj("wan1","192.0.2.2",2000))");
  const std::vector<std::string> j = journal();
  EXPECT_NE(std::find(j.begin(), j.end(),
                      R"(get_available_wan_info("/some/info.json",0) = 0 {"p0":)" +
                          std::string(R"({"ifname":"wan0","ip4_gw":"192.0.2.1","isp_bw":1000},"p1":)") +
                          R"({"ifname":"wan1","ip4_gw":"192.0.2.2","isp_bw":2000}})"),
            j.end());
  EXPECT_EQ(log_lines(), (std::vector<std::string>{debug_line(kEnter), debug_line(kExit + "0")}));
  expect_each_destroyed_once();
}

TEST_F(Reload, EmptyMapEmptiesThePool) {
  wan_info({{"p0", kWan0}, {"p1", kWan1}});
  ASSERT_EQ(reload_monitor_iface(""), 0);
  ASSERT_EQ(pooled_devs().size(), 2u);

  wan_info({});
  EXPECT_EQ(reload_monitor_iface(""), 0);
  EXPECT_TRUE(pooled_devs().empty());
  // Counted before expect_each_destroyed_once runs, because that helper empties the pool itself
  // and would hide objects the reload had left behind.
  EXPECT_EQ(destroyed_ids(journal()).size(), 2u);
  EXPECT_TRUE(veltosetup_double_live().empty());
  expect_each_destroyed_once();
}

// Both reloads use the same script, so the journal should hold two creations, then two
// destructions, then two more creations.
TEST_F(Reload, OldObjectsGoBeforeTheFirstNewOneIsMade) {
  wan_info({{"p0", kWan0}, {"p1", kWan1}});
  ASSERT_EQ(reload_monitor_iface(""), 0);
  ASSERT_EQ(reload_monitor_iface(""), 0);

  const std::vector<std::string> j = journal();
  // Positions in the journal, collected in ascending order: front() is the earliest and back() the
  // latest. creates_at[0] and [1] belong to the first reload, [2] and [3] to the second.
  std::vector<size_t> destroys, creates_at;
  for (size_t i = 0; i < j.size(); ++i) {
    if (j[i].find(".~WmObj()") != std::string::npos) destroys.push_back(i);
    if (j[i].rfind("Create_wm_obj(", 0) == 0) creates_at.push_back(i);
  }
  ASSERT_EQ(destroys.size(), 2u);
  ASSERT_EQ(creates_at.size(), 4u);
  EXPECT_LT(destroys.back(), creates_at[2]);
  EXPECT_GT(destroys.front(), creates_at[1]);
  EXPECT_EQ(pooled_devs(), (std::vector<std::string>{"wan0", "wan1"}));
  expect_each_destroyed_once();
}

TEST_F(Reload, UnreadableInformationLeavesThePool) {
  wan_info({{"p0", kWan0}, {"p1", kWan1}});
  ASSERT_EQ(reload_monitor_iface(""), 0);
  // Pointers are kept rather than names: objects rebuilt for the same devices would have equal
  // names and pass unnoticed.
  std::vector<WmObj *> before;
  {
    std::lock_guard<std::mutex> hold(wm_lck);
    before = wm_obj_pool;
  }

  // The failing result comes with a usable map, so the checks below also show that wan2 is not
  // created from it. The scripted -5 is not passed on; the caller gets WMD_ERR_UNSPEC.
  script(R"("wan_info": {"result": -5, "map": {"p2": {"ifname": "wan2"}}})");
  EXPECT_EQ(reload_monitor_iface(""), WMD_ERR_UNSPEC);
  {
    std::lock_guard<std::mutex> hold(wm_lck);
    EXPECT_EQ(wm_obj_pool, before);
  }
  EXPECT_TRUE(destroyed_ids(journal()).empty());
  EXPECT_EQ(creates().size(), 2u);
  expect_lock_free();
  const std::vector<std::string> lines = log_lines();
  // Two lines for each reload, so the refused one owns indexes 2 and 3.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], debug_line(kEnter));
  EXPECT_EQ(lines[3], debug_line(kExit + "-3001"));
  expect_each_destroyed_once();
}

// The port keys differ while the device name is the same: the pool is not reduced to one object
// per name.
TEST_F(Reload, SameNameTwiceIsPooledTwice) {
  wan_info({{"a", kWan0}, {"b", kWan0}});
  EXPECT_EQ(reload_monitor_iface(""), 0);
  EXPECT_EQ(pooled_devs(), (std::vector<std::string>{"wan0", "wan0"}));
  expect_each_destroyed_once();
}

// One failed start makes the whole reload return an error, yet the ports that did start, wan0 and
// wan2, are pooled all the same.
TEST_F(Reload, OneOfThreeFailingToStartIsDestroyedNotPooled) {
  wan_info({{"p0", kWan0}, {"p1", kWan1}, {"p2", kWan2}}, R"("objects": {"wan1": {"start": -9}})");
  EXPECT_EQ(reload_monitor_iface(""), WMD_ERR_UNSPEC);
  EXPECT_EQ(pooled_devs(), (std::vector<std::string>{"wan0", "wan2"}));

  // The object that did not start is destroyed at once, and only that one.
  const std::vector<std::string> j = journal();
  auto failed = std::find_if(j.begin(), j.end(), [](const std::string &l) {
    return l.find(".start() = -9") != std::string::npos;
  });
  ASSERT_NE(failed, j.end());
  // A journal line about an object begins with its id and a dot, so the text before the first dot
  // identifies the object whose destructor line must come next.
  const std::string id = failed->substr(0, failed->find('.'));
  ASSERT_NE(failed + 1, j.end());
  EXPECT_EQ(*(failed + 1), id + ".~WmObj()");
  EXPECT_EQ(destroyed_ids(j).size(), 1u);
  // Checked before the final cleanup: three objects were made, one is gone and two are live.
  EXPECT_EQ(veltosetup_double_live().size(), 2u);
  EXPECT_EQ(log_lines().back(), debug_line(kExit + "-3001"));
  expect_each_destroyed_once();
}

// Unlike a failed start, a failed creation leaves the result at 0 and adds no log line; the port
// is merely absent from the pool.
TEST_F(Reload, FailedCreateIsSkippedSilently) {
  wan_info({{"p0", kWan0}, {"p1", kWan1}, {"p2", kWan2}}, R"("objects": {"wan2": {"create": -3}})");
  EXPECT_EQ(reload_monitor_iface(""), 0);
  EXPECT_EQ(pooled_devs(), (std::vector<std::string>{"wan0", "wan1"}));
  EXPECT_EQ(log_lines(), (std::vector<std::string>{debug_line(kEnter), debug_line(kExit + "0")}));
  expect_each_destroyed_once();
}

TEST_F(Reload, MissingMembersTakeTheirDefaults) {
  wan_info({{"p0", "{}"}, {"p1", R"({"ifname": "wan1"})"},
            {"p2", R"({"isp_bw": 18446744073709551615})"}});
  EXPECT_EQ(reload_monitor_iface(""), 0);
  std::vector<std::string> c = creates();
  for (std::string &call : c) call = call.substr(0, call.find(" = "));
  std::sort(c.begin(), c.end());
  EXPECT_EQ(c, (std::vector<std::string>{R"(Create_wm_obj("","",0))",
                                         R"(Create_wm_obj("","",18446744073709551615))",
                                         R"(Create_wm_obj("wan1","",0))"}));
  expect_each_destroyed_once();
}

TEST_F(Reload, RemovedLogFileIsOpenedAgain) {
  std::filesystem::remove(log_path_);
  wan_info({});
  EXPECT_EQ(reload_monitor_iface(""), 0);
  const std::vector<std::string> j = journal();
  auto exist = std::find(j.begin(), j.end(), "does_file_exist(\"" + log_path_ + "\") = false");
  ASSERT_NE(exist, j.end());
  ASSERT_NE(exist + 1, j.end());
  // The reopening must be the very next journal entry after the check that found no file.
  EXPECT_EQ(*(exist + 1), "reopen_setup_logger(\"" + log_path_ + "\")");
  EXPECT_EQ(log_lines(), (std::vector<std::string>{debug_line(kEnter), debug_line(kExit + "0")}));
}

TEST_F(Reload, PresentLogFileIsLeftAlone) {
  wan_info({});
  EXPECT_EQ(reload_monitor_iface(""), 0);
  const std::vector<std::string> j = journal();
  auto exist = std::find(j.begin(), j.end(), "does_file_exist(\"" + log_path_ + "\") = true");
  ASSERT_NE(exist, j.end());
  // The scan starts at the existence check, so a reopening journalled before it does not count.
  for (auto it = exist; it != j.end(); ++it)
    EXPECT_EQ(it->find("reopen_setup_logger"), std::string::npos) << *it;
}

// One refused port: label is for naming the test case, and port is the raw JSON text placed in the
// map.
struct rejected_member {
  const char *label;
  const char *port;
};

class RejectedMember : public Reload, public ::testing::WithParamInterface<rejected_member> {};

// A member the conversions refuse ends the reload at its entry: the objects made before it stay
// pooled, no Exit line is written and the pool lock is free again.
TEST_P(RejectedMember, EndsTheReloadWithTheLockFree) {
  wan_info({{"p0", kWan0}});
  ASSERT_EQ(reload_monitor_iface(""), 0);

  // The refused port has the last key, so valid ports can be handled before it.
  wan_info({{"p1", kWan1}, {"p2", kWan2}, {"p3", GetParam().port}});
  EXPECT_THROW(reload_monitor_iface(""), std::exception);
  expect_lock_free();

  // No creation may mention "bad": the port's members have to be converted before an object is
  // made from them.
  for (const std::string &call : creates()) EXPECT_EQ(call.find("\"bad\""), std::string::npos) << call;
  // The first reload's object is gone; every object made since is pooled.
  EXPECT_EQ(destroyed_ids(journal()), std::vector<unsigned long>{1});
  std::vector<unsigned long> live = veltosetup_double_live();
  {
    std::lock_guard<std::mutex> hold(wm_lck);
    EXPECT_EQ(wm_obj_pool.size(), live.size());
  }
  // The extra one is the first reload's object. If p1 and p2 were both made before the refusal,
  // that is 3 created against 2 live.
  EXPECT_EQ(created_ids(journal()).size(), live.size() + 1);
  EXPECT_EQ(log_lines().back(), debug_line(kEnter));
  expect_each_destroyed_once();
}

// Covers a wrong type for each of the three members and a port that is no object at all. The text
// "100" is not converted to a number, and -1 is refused rather than wrapped to a huge unsigned
// value.
INSTANTIATE_TEST_SUITE_P(
    Members, RejectedMember,
    ::testing::Values(
        rejected_member{"TextBandwidth", R"({"ifname": "bad", "ip4_gw": "192.0.2.9", "isp_bw": "100"})"},
        rejected_member{"NegativeBandwidth", R"({"ifname": "bad", "isp_bw": -1})"},
        rejected_member{"ArrayBandwidth", R"({"ifname": "bad", "isp_bw": [1]})"},
        rejected_member{"ObjectName", R"({"ifname": {"n": "bad"}})"},
        rejected_member{"ArrayGateway", R"({"ifname": "bad", "ip4_gw": ["192.0.2.9"]})"},
        rejected_member{"PortNotAnObject", R"(["bad"])"}),
    param_label<rejected_member>);

// Reloads asked for on the bus take turns on the pool's thread, whichever request threads ask: their
// objects are made and destroyed there, never on a caller's thread.
TEST_F(Reload, TurnsMakeAndDestroyTheirObjectsOnThePoolsThread) {
  wan_info({{"p0", kWan0}, {"p1", kWan1}});
  constexpr int kCallers = 6;
  // Sized before the threads start: each thread writes only its own slot, so no lock is needed,
  // and the vector grows again only after the joins.
  std::vector<std::thread::id> callers(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i)
    threads.emplace_back([&, i] {
      callers[i] = std::this_thread::get_id();
      for (int k = 0; k < 3; ++k) EXPECT_EQ(reload_in_turn(""), 0);
    });
  for (auto &t : threads) t.join();
  callers.push_back(std::this_thread::get_id());

  // Read before expect_each_destroyed_once, which empties the pool from the test's own thread and
  // could add that thread to the record.
  const std::vector<std::thread::id> on = veltosetup_double_object_threads();
  ASSERT_GE(on.size(), 4u);  // two turns at least, the second destroying the first's objects
  EXPECT_EQ(std::set<std::thread::id>(on.begin(), on.end()).size(), 1u);
  // The list of callers includes the test's main thread, added after the joins.
  EXPECT_EQ(std::count(callers.begin(), callers.end(), on.front()), 0);
  EXPECT_EQ(pooled_devs(), (std::vector<std::string>{"wan0", "wan1"}));

  // What a turn's reload raises reaches its caller, on the caller's thread.
  wan_info({{"p0", kWan0}, {"p1", R"({"ifname": "bad", "isp_bw": "100"})"}});
  EXPECT_THROW(reload_in_turn(""), std::exception);
  expect_lock_free();
  expect_each_destroyed_once();
}

// The pool's thread runs one job at a time, raises in the caller what a job raised and goes on
// serving, and takes neither SIGINT nor SIGTERM: those go to the threads that handle them.
TEST(PoolThread, RunsJobsOneAtATimeAndTakesNoSignals) {
  sigset_t mask;
  sigemptyset(&mask);
  std::thread::id ran;
  // The job writes to locals by reference and they are read straight afterwards, so this relies on
  // on_pool_thread returning only once the job has run.
  on_pool_thread([&] {
    // With a null new set, pthread_sigmask changes nothing and only reports the current mask of
    // the thread running the job.
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    ran = std::this_thread::get_id();
  });
  EXPECT_NE(ran, std::this_thread::get_id());
  EXPECT_TRUE(sigismember(&mask, SIGTERM));
  EXPECT_TRUE(sigismember(&mask, SIGINT));

  EXPECT_THROW(on_pool_thread([] { throw shutdown_begun(); }), shutdown_begun);

  std::atomic<int> inside{0}, most{0}, runs{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i)
    callers.emplace_back([&] {
      for (int k = 0; k < 50; ++k)
        on_pool_thread([&] {
          // A job that overlapped another could read 2 here, and `most` would then end above 1.
          // The yield before the decrement gives other threads a chance to enter.
          const int now = ++inside;
          most = std::max(most.load(), now);
          std::this_thread::yield();
          --inside;
          ++runs;
          // The same thread as for the first job, so it has outlived the exception thrown in
          // between.
          EXPECT_EQ(std::this_thread::get_id(), ran);
        });
    });
  for (auto &t : callers) t.join();
  // Four callers with 50 jobs each: none lost and none run twice.
  EXPECT_EQ(runs.load(), 200);
  EXPECT_EQ(most.load(), 1);
}

}  // namespace

