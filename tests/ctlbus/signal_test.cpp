// Signal callbacks: ordinary code on a bus thread, delivered only while a service made with
// CBUS_F_SIGNALS is in cbus_start, including signals that came before it started.
#include "bus_testkit.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>

namespace {

using namespace std::chrono_literals;

// One record per callback run. The callback only stores what it observed, and the test body checks
// it later on its own thread.
struct delivery {
  int signo;
  pthread_t thread;
  bool default_disposition;  // no signal handler installed: the callback cannot be inside one
  bool handle_set;           // the service handle was already stored when the callback ran
};

// Guards seen, which a bus thread appends to while the test thread may be polling it.
std::mutex seen_mu;
std::vector<delivery> seen;
std::atomic<cbus_service *> current{nullptr};
std::atomic<bool> stop_in_callback{false};

// Returns a copy made under the lock, so a caller can go through it while further callbacks
// append.
std::vector<delivery> deliveries() {
  std::lock_guard<std::mutex> hold(seen_mu);
  return seen;
}

void on_signal(int signo) {
  struct sigaction sa {};
  // A null new action makes this a query: it reads the installed disposition and changes nothing.
  sigaction(signo, nullptr, &sa);
  {
    std::lock_guard<std::mutex> hold(seen_mu);  // taking a lock is fine in ordinary code
    seen.push_back({signo, pthread_self(), sa.sa_handler == SIG_DFL, current.load() != nullptr});
  }
  // The stop comes after the record is stored and the lock released, so the delivery is already in
  // seen when cbus_start returns.
  if (stop_in_callback) cbus_stop(current);
}

class Signals : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard<std::mutex> hold(seen_mu);
    seen.clear();
    current = nullptr;
    stop_in_callback = false;
  }
  void TearDown() override { set_handler(nullptr); }
};

TEST_F(Signals, SignalSentBeforeStartReachesTheCallbackOnABusThreadOnceItRuns) {
  struct {
    const char *how;
    std::function<void()> send;
  } senders[] = {
      {"to the process", [] { kill(getpid(), SIGUSR1); }},
      {"to the thread that then starts the service", [] { raise(SIGUSR1); }},
  };
  // Registered before anything is sent and only once, so the second round also relies on the
  // registration outliving the first service.
  ASSERT_EQ(cbus_signal(SIGUSR1, on_signal), 0);
  for (const auto &sender : senders) {
    SCOPED_TRACE(sender.how);
    {
      std::lock_guard<std::mutex> hold(seen_mu);
      seen.clear();
    }
    // Cleared each round, otherwise handle_set could be true because of the previous round's freed
    // service.
    current = nullptr;
    stop_in_callback = true;
    sender.send();  // blocked, so it waits; default action would end the test process
    std::string name = unique_name("sigearly");
    cbus_service *svc = cbus_create(name.c_str(), 2, CBUS_F_SIGNALS, bus_handler);
    ASSERT_NE(svc, nullptr);
    EXPECT_TRUE(deliveries().empty()) << "delivered before cbus_start";
    current = svc;
    EXPECT_EQ(cbus_start(svc), 0);  // the callback stops the service
    cbus_free(svc);
    std::vector<delivery> got = deliveries();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].signo, SIGUSR1);
    EXPECT_FALSE(pthread_equal(got[0].thread, pthread_self())) << "ran on the thread that raised it";
    EXPECT_TRUE(got[0].default_disposition);
    EXPECT_TRUE(got[0].handle_set);
  }
}

TEST_F(Signals, StopFromTheCallbackWaitsForRequestsInProgressAndLosesNone) {
  std::atomic<int> entered{0}, finished{0}, finished_at_stop{-1};
  std::atomic<bool> in_stop{false}, callback_done{false};
  gate release;
  set_handler([&](const std::string &, cbus_io *io, int fd) {
    entered++;
    release.wait();
    finished++;
    reply_text(io, fd, "held");
  });
  static std::function<void(int)> callback;
  callback = [&](int) {
    in_stop = true;
    // A signal read while the service stops finds no callback run for it.
    kill(getpid(), SIGUSR2);
    std::this_thread::sleep_for(20ms);
    cbus_stop(current);
    finished_at_stop = finished.load();
    callback_done = true;
  };
  ASSERT_EQ(cbus_signal(SIGTERM, [](int signo) { callback(signo); }), 0);
  ASSERT_EQ(cbus_signal(SIGUSR2, on_signal), 0);
  std::string name = unique_name("sigstop");
  cbus_service *svc = cbus_create(name.c_str(), 4, CBUS_F_SIGNALS, bus_handler);
  ASSERT_NE(svc, nullptr);
  current = svc;

  std::vector<call_result> results(3);
  std::vector<std::thread> clients;
  for (int i = 0; i < 3; ++i) clients.emplace_back([&, i] { results[size_t(i)] = call(name, "hold", ""); });
  std::thread driver([&] {
    if (!wait_for([&] { return entered == 3; })) return release.open();
    kill(getpid(), SIGTERM);
    wait_for([&] { return in_stop.load(); });
    std::this_thread::sleep_for(100ms);  // a cbus_stop that does not wait would return meanwhile
    release.open();
  });
  EXPECT_EQ(cbus_start(svc), 0);
  EXPECT_TRUE(callback_done.load()) << "cbus_start returned before the callback ended";
  driver.join();
  for (auto &t : clients) t.join();
  cbus_free(svc);
  EXPECT_EQ(finished_at_stop.load(), 3);
  EXPECT_TRUE(deliveries().empty()) << "a callback ran after cbus_stop";
  for (const auto &r : results) {
    EXPECT_EQ(r.status, CBUS_OK);
    EXPECT_EQ(r.reply, "held");
  }
}

TEST_F(Signals, CallbacksComeOnlyWhileAServiceWithTheFlagIsInStart) {
  ASSERT_EQ(cbus_signal(SIGUSR2, on_signal), 0);
  set_handler([](const std::string &, cbus_io *io, int fd) { reply_text(io, fd, "up"); });
  {
    served plain(unique_name("sigplain"), 1, 0);
    ASSERT_NE(plain.svc(), nullptr);
    kill(getpid(), SIGUSR2);
    EXPECT_EQ(call(plain.name(), "ping", "").reply, "up");
    plain.stop_and_wait();
  }
  EXPECT_TRUE(deliveries().empty()) << "a service without CBUS_F_SIGNALS delivered a signal";
  {
    served flagged(unique_name("sigflag"), 1, CBUS_F_SIGNALS);
    ASSERT_NE(flagged.svc(), nullptr);
    EXPECT_TRUE(wait_for([] { return deliveries().size() == 1; }));
    flagged.stop_and_wait();
  }
  kill(getpid(), SIGUSR2);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(deliveries().size(), 1u) << "delivered after cbus_start returned";
  {
    // The signal waited and is delivered by the next service that runs.
    served next(unique_name("signext"), 1, CBUS_F_SIGNALS);
    ASSERT_NE(next.svc(), nullptr);
    EXPECT_TRUE(wait_for([] { return deliveries().size() == 2; }));
  }
  for (const auto &d : deliveries()) EXPECT_EQ(d.signo, SIGUSR2);
}

TEST_F(Signals, SignalsThatCannotBeTakenThisWayAreRejected) {
  // 0 and -1 are below the valid numbers and NSIG is past the last. SIGKILL and SIGSTOP can be
  // neither caught nor blocked. The other four are normally raised by a fault in the running
  // thread, which cannot carry on while the signal waits for another thread.
  for (int signo : {0, -1, SIGKILL, SIGSTOP, SIGSEGV, SIGBUS, SIGFPE, SIGILL, NSIG}) {
    SCOPED_TRACE(signo);
    EXPECT_EQ(cbus_signal(signo, on_signal), -1);
  }
}

// Run in a fresh copy of the test program, where no signal has a descriptor yet: with every
// descriptor taken none can be made, and the signal must keep its effect instead of waiting
// blocked for good. Exit status: 0 as it should be; 1 taken anyway; 2 left blocked; 3 no errno.
[[noreturn]] void take_signal_without_descriptors() {
  const rlimit lim{64, 64};
  setrlimit(RLIMIT_NOFILE, &lim);
  while (open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) {
  }
  const int rc = cbus_signal(SIGUSR1, on_signal);
  const int err = errno;
  sigset_t now;
  pthread_sigmask(SIG_BLOCK, nullptr, &now);
  if (rc == 0) _exit(1);
  if (sigismember(&now, SIGUSR1)) _exit(2);
  _exit(err == EMFILE ? 0 : 3);
}

TEST_F(Signals, SignalWithoutADescriptorIsNotLeftBlocked) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(take_signal_without_descriptors(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
