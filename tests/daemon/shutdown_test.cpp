// The shutdown callback and the start-up reload, against the scripted WAN setup library.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "test_frame.h"
#include "velto_wmd.h"

using namespace velto::wmd;

namespace {

// Every test starts with three objects built by a real reload from the scripted map. The baselines
// taken at the end of SetUp let the tests compare only what the signal itself adds.
class Shutdown : public FrameTest {
 protected:
  void SetUp() override {
    FrameTest::SetUp();
    script(R"("wan_info": {"map": {"p0": {"ifname": "wan0"}, "p1": {"ifname": "wan1"},
                                    "p2": {"ifname": "wan2"}}})");
    // A fatal failure here skips the test body, so no test runs on a half-filled pool.
    ASSERT_EQ(reload_monitor_iface(""), 0);
    cbus_double_reset_service_calls();
    // Both baselines come after the reload, because the reload writes log and journal lines of its
    // own.
    logged_before_ = log_lines().size();
    journal_before_ = journal().size();
  }

  // The baseline is an offset into the log, so the log may only grow between taking it and this
  // call; a shorter log would give an invalid range.
  std::vector<std::string> new_log_lines() const {
    std::vector<std::string> lines = log_lines();
    return {lines.begin() + static_cast<long>(logged_before_), lines.end()};
  }
  std::vector<std::string> new_journal() const {
    std::vector<std::string> j = journal();
    return {j.begin() + static_cast<long>(journal_before_), j.end()};
  }
  size_t pool_size() {
    std::lock_guard<std::mutex> hold(wm_lck);
    return wm_obj_pool.size();
  }

  size_t logged_before_ = 0;
  size_t journal_before_ = 0;
};

TEST_F(Shutdown, DestroysEveryObjectThenStopsTheNexthopTest) {
  // Signal 15 comes first and finds the three objects; signal 2 then meets the pool that it
  // emptied.
  for (int signo : {15, 2}) {
    SCOPED_TRACE(signo);
    on_signal(signo);
    EXPECT_EQ(pool_size(), 0u);
    // The comparison is on the whole list, so a second stop or a call to free would fail as well.
    EXPECT_EQ(cbus_double_service_calls(), std::vector<std::string>{"stop"});
    EXPECT_EQ(new_log_lines(), (std::vector<std::string>{warning_line("onSignal: " + std::to_string(signo)),
                                                         warning_line("onSignal done.")}));
    if (signo == 15) {
      // Sorting leaves the order of destruction open while still requiring each id exactly once.
      std::vector<unsigned long> gone = destroyed_ids(new_journal());
      std::sort(gone.begin(), gone.end());
      EXPECT_EQ(gone, (std::vector<unsigned long>{1, 2, 3}));
      // As the last journal entry, the stop is shown to come after every destructor.
      EXPECT_EQ(new_journal().back(), "Stop_nexthop_udp_test()");
      EXPECT_TRUE(veltosetup_double_live().empty());
    } else {
      // A later signal runs the whole shutdown again over the empty pool.
      EXPECT_EQ(new_journal(), std::vector<std::string>{"Stop_nexthop_udp_test()"});
    }
    // Without new baselines the second pass would also see the lines and calls of the first.
    cbus_double_reset_service_calls();
    logged_before_ = log_lines().size();
    journal_before_ = journal().size();
  }
}

TEST_F(Shutdown, NullEntriesAreSkipped) {
  {
    // The block gives wm_lck back before pool_size locks it again; a std::mutex cannot be taken
    // twice by one thread.
    std::lock_guard<std::mutex> hold(wm_lck);
    // One null goes behind the first object and one at the end, so the five entries still hold
    // three objects to destroy.
    wm_obj_pool.insert(wm_obj_pool.begin() + 1, nullptr);
    wm_obj_pool.push_back(nullptr);
  }
  on_signal(15);
  EXPECT_EQ(pool_size(), 0u);
  EXPECT_EQ(destroyed_ids(new_journal()).size(), 3u);
}

TEST_F(Shutdown, SignalDuringAShutdownIsDropped) {
  std::promise<void> held, release;
  std::future<void> go = release.get_future();
  // A second thread holds sig_lck, standing for a shutdown in progress. The lock is released only
  // after on_signal has returned, so a handler that waited for it would hang the test.
  std::thread other([&] {
    std::lock_guard<std::mutex> running(sig_lck);
    held.set_value();
    go.wait();
  });
  // Waiting here makes sure that the lock is really held before the signal arrives.
  held.get_future().wait();
  on_signal(2);
  release.set_value();
  other.join();

  EXPECT_EQ(pool_size(), 3u);
  // Even the opening "onSignal" line must be absent when a signal is dropped.
  EXPECT_TRUE(new_log_lines().empty());
  EXPECT_TRUE(new_journal().empty());
  EXPECT_TRUE(cbus_double_service_calls().empty());
}

// The start-up reload leaves handlers for SIGINT and SIGTERM that only note the signal: the mask
// and the handlers are put back after each test.
class StartupReload : public FrameTest {
 protected:
  void SetUp() override {
    FrameTest::SetUp();
    pthread_sigmask(SIG_BLOCK, nullptr, &mask_);
    for (const int signo : {SIGINT, SIGTERM}) sigaction(signo, nullptr, &saved_[signo == SIGINT]);
  }
  void TearDown() override {
    for (const int signo : {SIGINT, SIGTERM}) sigaction(signo, &saved_[signo == SIGINT], nullptr);
    pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
    FrameTest::TearDown();
  }
  sigset_t mask_;
  struct sigaction saved_[2] {};
};

// After the reload the handlers of the load are gone and the bus has not yet taken the signals: a
// SIGTERM or SIGINT then neither ends the process nor is lost, and it is not left blocked (a bus may
// take signals with handlers). Once the bus has them, the noted signal is sent again to the process.
TEST_F(StartupReload, NotesAShutdownSignalUntilTheBusTakesIt) {
  for (const int signo : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signo);
    script(R"("wan_info": {"map": {}})");
    ASSERT_EQ(startup_reload(), 0);
    sigset_t now;
    pthread_sigmask(SIG_BLOCK, nullptr, &now);
    EXPECT_FALSE(sigismember(&now, signo));
    struct sigaction sa {};
    sigaction(signo, nullptr, &sa);
    ASSERT_NE(sa.sa_handler, SIG_DFL);  // else the signal below would end the test program
    ASSERT_NE(sa.sa_handler, SIG_IGN);
    raise(signo);

    // The bus takes the signal here, as a signalfd bus does: blocked, then read.
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signo);
    pthread_sigmask(SIG_BLOCK, &one, nullptr);
    replay_startup_signal();
    const timespec none{0, 0};
    EXPECT_EQ(sigtimedwait(&one, nullptr, &none), signo);
    replay_startup_signal();  // sent once only
    EXPECT_EQ(sigtimedwait(&one, nullptr, &none), -1);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  }
}

TEST_F(StartupReload, ReadsTheDeviceInformationFile) {
  script(R"("wan_info": {"map": {"p0": {"ifname": "wan0"}}})");
  startup_reload();
  const std::vector<std::string> j = journal();
  // The journal line goes on with the map after the code, so only its beginning is compared.
  const std::string call = "get_available_wan_info(\"" WMD_DEVICE_INFO_FILE "\",0) = 0";
  EXPECT_TRUE(std::any_of(j.begin(), j.end(),
                          [&](const std::string &l) { return l.rfind(call, 0) == 0; }));
  for (const std::string &line : log_lines()) EXPECT_EQ(line.find("[ERROR]"), std::string::npos) << line;
}

TEST_F(StartupReload, ReturnedFailureIsLoggedAndStartGoesOn) {
  // The library's -2 is not passed on: the exit line below shows reload_monitor_iface returning
  // -3001.
  script(R"("wan_info": {"result": -2})");
  startup_reload();
  EXPECT_EQ(log_lines(), (std::vector<std::string>{
                             debug_line("Enter velto_wmd::47::reload_monitor_iface"),
                             debug_line("Exit velto_wmd::77::reload_monitor_iface: -3001"),
                             error_line("Startup reloading monitor iface failed.")}));
}

TEST_F(StartupReload, RaisedFailureIsLoggedAndStartGoesOn) {
  script(R"("wan_info": {"map": {"p0": {"ifname": "wan0", "isp_bw": "fast"}}})");
  EXPECT_NO_THROW(startup_reload());
  // There is no exit line here, because the exception leaves reload_monitor_iface before it is
  // logged.
  EXPECT_EQ(log_lines(), (std::vector<std::string>{
                             debug_line("Enter velto_wmd::47::reload_monitor_iface"),
                             error_line("Startup reloading monitor iface failed.")}));
  // Taking the mutex shows that the exception did not leave it locked.
  ASSERT_TRUE(wm_lck.try_lock());
  wm_lck.unlock();
}

}  // namespace
