// The bus service's request threads: handlers at once, idle threads taking over, extra threads and
// their bound, turns of one command.
#include "service_test.h"
#include "sanitized.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>

namespace {

using namespace std::chrono_literals;

TEST_F(Bus, HandlersRunOnAllRequestThreadsAtOnce) {
  rendezvous four(4);
  set_handler([&](const std::string &, cbus_io *io, int fd) {
    reply_text(io, fd, four.arrive() ? "met" : "alone");
  });
  served s(unique_name("parallel"), 4);
  ASSERT_NE(s.svc(), nullptr);
  std::vector<std::thread> clients;
  std::vector<std::string> replies(4);
  for (int i = 0; i < 4; ++i) clients.emplace_back([&, i] { replies[size_t(i)] = call(s.name(), "meet", "").reply; });
  for (auto &t : clients) t.join();
  for (const auto &r : replies) EXPECT_EQ(r, "met");
}

// Half-sent requests are spread over both request threads; then one thread runs a handler that
// blocks. The rest of every request arrives meanwhile: the idle thread answers them all, those the
// busy thread had accepted included.
TEST_F(Bus, RequestsHeldByAThreadInAHandlerAreServedByAnIdleOne) {
  gate release;
  std::atomic<bool> blocked{false};
  set_handler([&](const std::string &command, cbus_io *io, int fd) {
    if (command == "block") {
      blocked = true;
      release.wait();
      return reply_text(io, fd, "released");
    }
    standard(command, io, fd);
  });
  served s(unique_name("lend"), 2);
  ASSERT_NE(s.svc(), nullptr);
  constexpr int kClients = 16;
  std::vector<int> fds;
  std::vector<std::string> frames;
  for (int i = 0; i < kClients; ++i) {
    frames.push_back(request_frame("echo", "half " + std::to_string(i)));
    int fd = raw_connect(s.name());
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    ASSERT_TRUE(send_bytes(fd, frames.back().substr(0, frames.back().size() / 2)));
    std::this_thread::sleep_for(2ms);  // each connection accepted before the next comes
  }
  std::thread blocker([&] { EXPECT_EQ(call(s.name(), "block", "").reply, "released"); });
  ASSERT_TRUE(wait_for([&] { return blocked.load(); }));
  for (int i = 0; i < kClients; ++i) {
    ASSERT_TRUE(send_bytes(fds[size_t(i)], frames[size_t(i)].substr(frames[size_t(i)].size() / 2)));
  }
  for (int i = 0; i < kClients; ++i) {
    // The blocked handler holds until the end: a request that waited for it would time out.
    frame f = read_frame(fds[size_t(i)], 30000);
    EXPECT_FALSE(f.timeout) << "request " << i << " waited for the blocked handler";
    EXPECT_EQ(f.payload, "half " + std::to_string(i));
    close(fds[size_t(i)]);
  }
  release.open();
  blocker.join();
}

// Request threads of the services of this process, by their name.
int request_threads() {
  int n = 0;
  if (DIR *d = opendir("/proc/self/task")) {
    while (dirent *e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      if (std::getline(comm, name) && name == "cbus-request") ++n;
    }
    closedir(d);
  }
  return n;
}

// "block" waits at a gate until the test opens it; other commands are the standard ones.
struct blocking_handlers {
  gate release;
  std::atomic<int> blocked{0};
  blocking_handlers() {
    set_handler([this](const std::string &command, cbus_io *io, int fd) {
      if (command == "block") {
        ++blocked;
        release.wait(120s);
        return reply_text(io, fd, "released");
      }
      standard(command, io, fd);
    });
  }
  // n clients whose requests block; true once all n handlers are in.
  bool hold(const std::string &service, int n) {
    for (int i = 0; i < n; ++i)
      holders.emplace_back([service] { EXPECT_EQ(call(service, "block", "", 120000).reply, "released"); });
    return wait_for([&] { return blocked == n; });
  }
  void let_go() {
    release.open();
    for (auto &t : holders) t.join();
    holders.clear();
  }
  ~blocking_handlers() { let_go(); }
  std::vector<std::thread> holders;
};

// Every request thread blocks in a handler (on a lock, say): a request that needs no lock is
// still answered, by a thread started for it, and the extra threads end once idle.
TEST_F(Bus, ARequestIsAnsweredWhileEveryRequestThreadIsBlockedInAHandler) {
  served s(unique_name("blocked"), 4);
  ASSERT_NE(s.svc(), nullptr);
  blocking_handlers h;  // let go before the service stops
  ASSERT_TRUE(wait_for([&] { return request_threads() == 4; }));
  ASSERT_TRUE(h.hold(s.name(), 4));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(call(s.name(), "echo", "help", 30000).reply, "help") << i;
  EXPECT_GT(request_threads(), 4);
  h.let_go();
  // The extra request threads end within seconds of going idle.
  EXPECT_TRUE(wait_for([&] { return request_threads() == 4; }, 30s)) << request_threads();
  EXPECT_EQ(call(s.name(), "echo", "after").reply, "after");
}

// Extra threads are bounded: with 64 handlers blocked, the next request waits for one of them.
TEST_F(Bus, ExtraRequestThreadsStopAtTheBound) {
  served s(unique_name("bound"), 2);
  ASSERT_NE(s.svc(), nullptr);
  blocking_handlers h;
  ASSERT_TRUE(h.hold(s.name(), 64));
  call_result waiting;
  std::thread late([&] { waiting = call(s.name(), "block", "", 120000); });
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(h.blocked.load(), 64) << "a 65th handler ran while 64 were blocked";
  h.let_go();
  late.join();
  EXPECT_EQ(waiting.reply, "released");
  EXPECT_EQ(h.blocked.load(), 65);
}

// Slow requests that fill every request thread, from one process or from one process each, all of
// one command (many clients of a tool waiting on one lock of the service, say), and more of them
// beyond: a request of another process for another command is still answered while they all
// hold, and those beyond wait, neither refused nor run on the threads kept for it, until handlers
// end.
TEST_F(Bus, AnotherProcessIsServedWhileSlowRequestsOfOneCommandHoldEveryThread) {
  struct slow_case {
    const char *what;
    int per_process;  // connections of the slow requests per peer process
  };
  constexpr int kThreads = 64, kBeyond = 8, kSlow = kThreads + kBeyond;
  for (const slow_case &sc : {slow_case{"one process", kSlow}, slow_case{"a process each", 1}}) {
    SCOPED_TRACE(sc.what);
    cbus_limits limits{0, 0, 120000, 0, 0, 0, 0, kSlow, 0, 0};  // room for one process's connections
    served s(unique_name("fair"), 2, 0, &limits);
    ASSERT_NE(s.svc(), nullptr);
    blocking_handlers h;
    // Made by children: this process is another peer for the service.
    std::vector<int> slow = connect_in_processes(s.name(), kSlow, sc.per_process);
    ASSERT_EQ(int(slow.size()), kSlow);
    for (int fd : slow) ASSERT_TRUE(send_bytes(fd, request_frame("block", "")));
    ASSERT_TRUE(wait_for([&] { return h.blocked == kThreads; })) << h.blocked.load();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(call(s.name(), "echo", "other", 30000).reply, "other") << i;
    EXPECT_EQ(h.blocked.load(), kThreads) << "slow requests ran on the threads kept for others";
    h.release.open();
    for (int fd : slow) {
      frame f = read_frame(fd, 60000);
      EXPECT_EQ(f.kind, uint32_t(CBUS_RSP_REPLY));
      EXPECT_EQ(f.payload, "released");
      close(fd);
    }
    EXPECT_EQ(h.blocked.load(), kSlow);
  }
}

// A request that waits for a turn at the stop is told at once that the service is going away,
// while the handlers that made it wait still hold; they finish with their replies.
TEST_F(Bus, ARequestWaitingForATurnIsRefusedAtTheStop) {
  constexpr int kThreads = 64;
  auto s = std::make_unique<served>(unique_name("turnstop"), 2);
  ASSERT_NE(s->svc(), nullptr);
  blocking_handlers h;
  ASSERT_TRUE(h.hold(s->name(), kThreads));
  // The thread kept for newcomers reads it; one started only after the stop would never come.
  ASSERT_TRUE(wait_for([] { return request_threads() > kThreads; })) << request_threads();
  int waiting = raw_connect(s->name());
  ASSERT_GE(waiting, 0);
  ASSERT_TRUE(send_bytes(waiting, request_frame("block", "")));
  std::thread stopper([&] { cbus_stop(s->svc()); });  // returns once the handlers have ended
  frame f = read_frame(waiting, 60000);
  EXPECT_EQ(f.kind, uint32_t(CBUS_RSP_SHUTDOWN));
  EXPECT_EQ(f.payload, "shutting down");
  EXPECT_EQ(h.blocked.load(), kThreads);
  close(waiting);
  h.let_go();
  stopper.join();
  EXPECT_EQ(h.blocked.load(), kThreads);
  s.reset();
}

// Handlers that finish keep every thread busy under load, yet no extra thread starts for them:
// threads that came and went with the load would take their memory arenas with them.
TEST_F(Bus, BusyHandlersThatFinishStartNoExtraThreads) {
  set_handler([](const std::string &command, cbus_io *io, int fd) {
    std::this_thread::sleep_for(300us);
    standard(command, io, fd);
  });
  served s(unique_name("busy"), 2);
  ASSERT_NE(s.svc(), nullptr);
  ASSERT_TRUE(wait_for([&] { return request_threads() == 2; }));
  std::atomic<bool> done{false};
  int most = 0;
  std::thread sampler([&] {
    while (!done) {
      most = std::max(most, request_threads());
      std::this_thread::sleep_for(1ms);
    }
  });
  constexpr int kClients = 32, kCalls = 50;
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&] {
      for (int k = 0; k < kCalls; ++k) answered += call(s.name(), "echo", "x").reply == "x";
    });
  for (auto &t : clients) t.join();
  done = true;
  sampler.join();
  EXPECT_EQ(answered.load(), kClients * kCalls);
  // A thread still starts wherever the machine stalls every handler at once for a few ms, which
  // a loaded machine of two cores does now and then (up to 4 extra threads seen in 40 runs). One
  // per client waiting, as when each busy moment started one, is twice the bound.
  EXPECT_LT(most, kClients / 2) << "request threads at most: " << most;
}

// Bytes the heap has handed out, from glibc's mallinfo2, looked up at run time; false without it.
bool heap_in_use(size_t &bytes) {
  struct mallinfo2_fields {
    size_t arena, ordblks, smblks, hblks, hblkhd, usmblks, fsmblks, uordblks, fordblks, keepcost;
  };
  using mallinfo2_fn = mallinfo2_fields (*)();
  static const auto get = reinterpret_cast<mallinfo2_fn>(dlsym(RTLD_DEFAULT, "mallinfo2"));
  if (get == nullptr) return false;
  const mallinfo2_fields m = get();
  bytes = m.uordblks + m.hblkhd;  // the allocator's own mappings too
  return true;
}

// Request threads read into buffers mapped for them, not taken from the heap: there, a thread
// that outlived a burst of threads kept its buffer in whatever hole the heap had when it started,
// and with it the pages around.
TEST_F(Bus, RequestThreadsReadIntoBuffersOfTheirOwnNotFromTheHeap) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's allocator serves the heap";
  size_t before = 0;
  if (!heap_in_use(before)) GTEST_SKIP() << "no mallinfo2 in this C library";
  constexpr int kThreads = 32;
  served s(unique_name("buffers"), 2);
  ASSERT_NE(s.svc(), nullptr);
  blocking_handlers h;
  ASSERT_TRUE(h.hold(s.name(), kThreads));
  ASSERT_GE(request_threads(), kThreads);
  size_t during = 0;
  ASSERT_TRUE(heap_in_use(during));
  // A read buffer is 64 KiB; a request thread, its request and a client's thread take a few KiB.
  EXPECT_LT(during - std::min(before, during), size_t(kThreads) * 16 * 1024)
      << "heap grew by " << (during - std::min(before, during)) / 1024 << " KiB with " << kThreads
      << " request threads in handlers";
  h.let_go();
}

}  // namespace

