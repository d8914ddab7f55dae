// The bus between threads of one process and, for the peer checks, a child of another user.
#include "bus_testkit.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <velto/paths.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

using namespace std::chrono_literals;

// The handler for tests that set none of their own. Whichever branch runs has to finish with both
// the handle and the descriptor: "noreply" frees and closes them without calling cbus_reply, which
// the client sees as a hang-up, and an unknown command is still answered, so that a misspelt one
// shows up in the reply text.
void standard(const std::string &command, cbus_io *io, int fd) {
  if (command == "echo") return reply_text(io, fd, body_of(io));
  if (command == "empty") return reply_text(io, fd, "");
  if (command == "noreply") {
    cbus_io_free(io);
    close(fd);
    return;
  }
  reply_text(io, fd, "unknown:" + command);
}

class Bus : public ::testing::Test {
 protected:
  // The handler is shared by the whole process, so it is set afresh before each test and dropped
  // afterwards. Otherwise a lambda holding references to one test's locals could still be
  // installed when the next test runs.
  void SetUp() override { set_handler(standard); }
  void TearDown() override { set_handler(nullptr); }
};

// Bytes count 0 to 250 and start over. The period 251 does not divide a power of two, so a lost,
// repeated or swapped block changes the data: the second 1 MiB block starts with 1048576 % 251 =
// 149, not with 0.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char(i % 251);
  return s;
}

TEST_F(Bus, BodyArrivesWholeAndNulTerminatedAndTheReplyComesBackByteForByte) {
  set_handler([](const std::string &command, cbus_io *io, int fd) {
    uint64_t len = 0;
    const char *p = cbus_io_read(io, &len);
    // p[len] lies one byte past the body. Reading it is part of the check: the library promises a
    // NUL there that is not counted in len.
    reply_text(io, fd, command + "|" + std::string(p, len) + (p[len] == '\0' ? "|nul" : "|no-nul"));
  });
  served s(unique_name("roundtrip"));
  ASSERT_NE(s.svc(), nullptr);
  // The binary body holds two NULs and is built with an explicit length of 6, since a plain C
  // string would end after the first character. The last case uses a command of exactly
  // CBUS_COMMAND_MAX characters, the longest accepted.
  struct {
    std::string command, body;
  } cases[] = {
      {"Add_monitor_iface", R"({"ifname": "eth0", "gateway": "10.0.0.1"})"},
      {"binary", std::string("a\0b\xff\x01\0", 6)},
      {"one", "x"},
      {"large", pattern(300000)},
      {std::string(CBUS_COMMAND_MAX, 'c'), "longest command name"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.command.substr(0, 20));
    char *reply = nullptr;
    size_t len = 0;
    // Called directly instead of through call(), because the checks below need the raw buffer,
    // including the byte after its end.
    ASSERT_EQ(cbus_call(s.name().c_str(), c.command.c_str(), c.body.data(), c.body.size(), 20000,
                        &reply, &len),
              CBUS_OK);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(std::string(reply, len), c.command + "|" + c.body + "|nul");
    EXPECT_EQ(reply[len], '\0');
    // The reply buffer belongs to the caller and is released with free, so each round of the loop
    // frees its own.
    free(reply);
  }
}

// The serving callback comes once, on the thread of cbus_start, when requests are answered
// already; it can be set only before the start, and a start that serves nothing never calls it.
TEST_F(Bus, ServingCallbackComesOnceFromStartWhileRequestsAreAnswered) {
  // Everything the callback needs or records travels in this struct through the void pointer, as
  // the callback is a plain function pointer and its lambda can capture nothing.
  struct seen {
    cbus_service *svc = nullptr;
    std::string name;
    int calls = 0;
    pthread_t thread{};
    std::string reply;
  } got;
  got.name = unique_name("serving");
  got.svc = cbus_create(got.name.c_str(), 1, 0, bus_handler);
  ASSERT_NE(got.svc, nullptr);
  auto on_serving = [](void *arg) {
    seen &g = *static_cast<seen *>(arg);
    ++g.calls;
    g.thread = pthread_self();
    // A whole request is made from inside the callback. It can only be answered if the request
    // threads are at work already, while the thread of cbus_start is still busy here.
    g.reply = call(g.name, "echo", "up").reply;
    // Without this stop the cbus_start below would go on serving and the test would hang.
    cbus_stop(g.svc);
  };
  ASSERT_EQ(cbus_set_serving_cb(got.svc, on_serving, &got), 0);
  EXPECT_EQ(cbus_start(got.svc), 0);
  EXPECT_EQ(got.calls, 1);
  // cbus_start was called on the test's own thread, so the id recorded in the callback must be
  // this one.
  EXPECT_TRUE(pthread_equal(got.thread, pthread_self()));
  EXPECT_EQ(got.reply, "up");
  errno = 0;
  // The service has been started and stopped by now, and the callback still cannot be set: having
  // started once is enough for EBUSY.
  EXPECT_EQ(cbus_set_serving_cb(got.svc, on_serving, &got), -1);
  EXPECT_EQ(errno, EBUSY);
  cbus_free(got.svc);

  // Stopped before it started: no thread ever serves.
  seen none;
  none.name = unique_name("serving");
  none.svc = cbus_create(none.name.c_str(), 1, 0, bus_handler);
  ASSERT_NE(none.svc, nullptr);
  ASSERT_EQ(cbus_set_serving_cb(none.svc, on_serving, &none), 0);
  cbus_stop(none.svc);
  // Its result is left unchecked on purpose of the count below: what matters is that it returns
  // and that the callback did not run.
  cbus_start(none.svc);
  EXPECT_EQ(none.calls, 0);
  cbus_free(none.svc);
  errno = 0;
  // With no service there is nothing to be busy, so the error is EINVAL and not the EBUSY seen
  // above.
  EXPECT_EQ(cbus_set_serving_cb(nullptr, on_serving, &none), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(Bus, NoBodyReadsAsLengthZeroAndEmptyText) {
  set_handler([](const std::string &, cbus_io *io, int fd) {
    // Starts at 7 so that a read which left the length untouched would be answered with "len 7"
    // and not be taken for an empty body.
    uint64_t len = 7;
    const char *p = cbus_io_read(io, &len);
    reply_text(io, fd, len == 0 && p && p[0] == '\0' ? "none" : "len " + std::to_string(len));
  });
  served s(unique_name("nobody"));
  ASSERT_NE(s.svc(), nullptr);
  EXPECT_EQ(call(s.name(), "x", "").reply, "none");
}

TEST_F(Bus, EmptyReplyIsAReplyAndAHangUpIsNoReply) {
  served s(unique_name("empty"));
  ASSERT_NE(s.svc(), nullptr);
  char *reply = nullptr;
  // 99 is a value the call has to overwrite; starting from 0 would hide a length that was never
  // set.
  size_t len = 99;
  ASSERT_EQ(cbus_call(s.name().c_str(), "empty", nullptr, 0, 20000, &reply, &len), CBUS_OK);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(reply[0], '\0');
  free(reply);

  // A non-null marker that is never dereferenced or freed. It proves that a failed call resets the
  // pointer itself, so a caller may free it whatever the status.
  reply = reinterpret_cast<char *>(1);
  len = 99;
  EXPECT_EQ(cbus_call(s.name().c_str(), "noreply", nullptr, 0, 20000, &reply, &len),
            CBUS_ERR_NO_REPLY);
  EXPECT_EQ(reply, nullptr);
  EXPECT_EQ(len, 0u);
}

// Answers with pattern(n), where n is the decimal number in the body. The body is read before the
// handle is emptied for the reply. A write that fails is reported as text in the reply, so the
// client can tell a hit cap from a broken connection.
void big_reply(const std::string &, cbus_io *io, int fd) {
  size_t n = std::stoul(body_of(io));
  std::string data = pattern(n);
  cbus_io_realloc(io, 0);
  bool ok = true;
  // Writes in 1 MiB parts, the last one shorter: for n of 8 MiB plus one byte there are eight full
  // parts and a ninth of 1 byte. The loop ends at the first failed write.
  for (size_t off = 0; off < n && ok; off += 1u << 20) {
    size_t part = std::min<size_t>(1u << 20, n - off);
    ok = cbus_io_write(io, data.data() + off, part) != 0;
  }
  if (!ok) {
    // The parts written so far nearly fill the cap, so they are discarded first; then the 12 bytes
    // of the message fit.
    cbus_io_realloc(io, 0);
    cbus_io_write(io, "write failed", 12);
  }
  cbus_reply(io);
  cbus_io_free(io);
  close(fd);
}

TEST_F(Bus, ReplyUpToTheCapArrivesIntactAndOneByteMoreFailsTheWrite) {
  set_handler(big_reply);
  served s(unique_name("bigreply"));
  ASSERT_NE(s.svc(), nullptr);
  call_result r = call(s.name(), "big", std::to_string(CBUS_MAX_REPLY_DEFAULT));
  ASSERT_EQ(r.status, CBUS_OK);
  ASSERT_EQ(r.reply.size(), size_t(CBUS_MAX_REPLY_DEFAULT));
  // Compared inside EXPECT_TRUE so that a mismatch does not print both replies in full.
  EXPECT_TRUE(r.reply == pattern(CBUS_MAX_REPLY_DEFAULT));
  EXPECT_EQ(call(s.name(), "big", std::to_string(CBUS_MAX_REPLY_DEFAULT + 1)).reply, "write failed");
}

TEST_F(Bus, AClientSlowToTakeALargeReplyDoesNotHoldTheRequestThread) {
  set_handler([](const std::string &command, cbus_io *io, int fd) {
    // Only "big" gets the large reply. The other client's "echo" needs the standard handler, and
    // both run on the same single thread.
    if (command == "big") return big_reply(command, io, fd);
    standard(command, io, fd);
  });
  // Two minutes for the third field, the request deadline, keep it out of the way. The zero fields
  // are not literal caps, since requests with bodies still pass.
  cbus_limits limits{0, 0, 120000, 0, 0, 0, 0, 0, 0, 0};
  served s(unique_name("slowreader"), 1, 0, &limits);
  ASSERT_NE(s.svc(), nullptr);
  const size_t n = 8u << 20;  // far more than a socket buffer holds
  int slow = raw_connect(s.name());
  ASSERT_GE(slow, 0);
  ASSERT_TRUE(send_bytes(slow, request_frame("big", std::to_string(n))));
  // The one request thread has the big reply in hand; it must still answer others.
  EXPECT_EQ(call(s.name(), "echo", "meanwhile").reply, "meanwhile");
  frame f = read_frame(slow, 60000);
  close(slow);
  // A frame that never came has no kind or payload worth comparing, so the test ends here in that
  // case.
  ASSERT_FALSE(f.eof || f.timeout);
  EXPECT_EQ(f.kind, uint32_t(CBUS_RSP_REPLY));
  EXPECT_EQ(f.payload.size(), n);
  EXPECT_TRUE(f.payload == pattern(n));
}

TEST_F(Bus, ThirtyTwoConcurrentClientsAreAllAnsweredWithTheirOwnReply) {
  served s(unique_name("many"));
  ASSERT_NE(s.svc(), nullptr);
  std::vector<std::thread> clients;
  // Sized before the threads start. Each client writes only its own element and the vector never
  // grows, so no lock is needed; the results are read after the joins.
  std::vector<call_result> results(32);
  for (int i = 0; i < 32; ++i)
    clients.emplace_back([&, i] { results[size_t(i)] = call(s.name(), "echo", "client " + std::to_string(i)); });
  for (auto &t : clients) t.join();
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(results[size_t(i)].status, CBUS_OK) << i;
    EXPECT_EQ(results[size_t(i)].reply, "client " + std::to_string(i));
  }
}

TEST_F(Bus, HandlersRunOnAllRequestThreadsAtOnce) {
  // Each handler waits here for the other three. With fewer than four running at once the meeting
  // cannot be complete, and arrive() reports that as "alone".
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
  // The gate and the flag are declared before the service, so they are destroyed after it and the
  // handlers that refer to them never see them gone.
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
  // Sixteen connections over two threads make it very likely that the thread which later blocks
  // has accepted some of them; those are the ones at stake.
  constexpr int kClients = 16;
  std::vector<int> fds;
  std::vector<std::string> frames;
  for (int i = 0; i < kClients; ++i) {
    frames.push_back(request_frame("echo", "half " + std::to_string(i)));
    int fd = raw_connect(s.name());
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    // Half a frame is enough to have the connection accepted and kept, but not to run a handler.
    ASSERT_TRUE(send_bytes(fd, frames.back().substr(0, frames.back().size() / 2)));
    std::this_thread::sleep_for(2ms);  // each connection accepted before the next comes
  }
  std::thread blocker([&] { EXPECT_EQ(call(s.name(), "block", "").reply, "released"); });
  // The other halves are sent only once one thread is known to be inside the handler, so none of
  // these requests can be completed earlier.
  ASSERT_TRUE(wait_for([&] { return blocked.load(); }));
  for (int i = 0; i < kClients; ++i) {
    ASSERT_TRUE(send_bytes(fds[size_t(i)], frames[size_t(i)].substr(frames[size_t(i)].size() / 2)));
  }
  for (int i = 0; i < kClients; ++i) {
    // The blocked handler holds until the end: a request that waited for it would time out.
    frame f = read_frame(fds[size_t(i)], 30000);
    EXPECT_FALSE(f.timeout) << "request " << i << " waited for the blocked handler";
    // The number in the body ties each reply to its connection: a request handed to the other
    // thread must still be answered on its own socket.
    EXPECT_EQ(f.payload, "half " + std::to_string(i));
    close(fds[size_t(i)]);
  }
  // Opened only after all sixteen replies were read, so none of them can have come from the
  // blocked thread.
  release.open();
  blocker.join();
}

// Request threads of the services of this process, by their name.
int request_threads() {
  int n = 0;
  // On Linux /proc/self/task has one entry per thread of the process, and its comm file holds the
  // thread's name. The kernel keeps 15 characters of a name, so the 12 of "cbus-request" are
  // whole. If the folder cannot be opened the result is 0.
  if (DIR *d = opendir("/proc/self/task")) {
    while (dirent *e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      // A thread can end between the listing and this read. The read then fails and the thread is
      // not counted.
      if (std::getline(comm, name) && name == "cbus-request") ++n;
    }
    closedir(d);
  }
  return n;
}

// "block" waits at a gate until the test opens it; other commands are the standard ones.
struct blocking_handlers {
  gate release;
  // Counts handlers that have entered, and never goes down. After 64 held requests and one more
  // that runs later it reads 65.
  std::atomic<int> blocked{0};
  // The handler keeps a pointer to this object, so the object has to stay where it is and must
  // outlive the last request that can reach it.
  blocking_handlers() {
    set_handler([this](const std::string &command, cbus_io *io, int fd) {
      if (command == "block") {
        ++blocked;
        // Bounded, so that a test which never opens the gate fails after two minutes and does not
        // hang.
        release.wait(120s);
        return reply_text(io, fd, "released");
      }
      standard(command, io, fd);
    });
  }
  // n clients whose requests block; true once all n handlers are in.
  bool hold(const std::string &service, int n) {
    // Each thread takes its own copy of the service name and checks its own reply. The reply comes
    // only after let_go, so the threads stay in holders until then.
    for (int i = 0; i < n; ++i)
      holders.emplace_back([service] { EXPECT_EQ(call(service, "block", "", 120000).reply, "released"); });
    return wait_for([&] { return blocked == n; });
  }
  void let_go() {
    // The gate stays open once opened, so a request that reaches it later passes at once. Clearing
    // the joined threads lets a test call this and the destructor call it again without harm.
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
  // The threads start up in the background, so the count is allowed to settle at 4 first.
  // Otherwise a later rise above 4 would prove little.
  ASSERT_TRUE(wait_for([&] { return request_threads() == 4; }));
  ASSERT_TRUE(h.hold(s.name(), 4));
  // The calls run one after another, each needing a thread that is not blocked. One extra thread
  // can serve the whole series.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(call(s.name(), "echo", "help", 30000).reply, "help") << i;
  // Checked while the four handlers still hold, so whatever exceeds 4 was started for the calls
  // above.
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
  // The service has only 2 threads of its own, so reaching 64 blocked handlers already requires
  // extra ones, up to the bound.
  ASSERT_TRUE(h.hold(s.name(), 64));
  call_result waiting;
  std::thread late([&] { waiting = call(s.name(), "block", "", 120000); });
  // Gives a 65th handler half a second in which to appear. Its absence cannot be waited for in any
  // other way.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(h.blocked.load(), 64) << "a 65th handler ran while 64 were blocked";
  h.let_go();
  late.join();
  EXPECT_EQ(waiting.reply, "released");
  // The late request was held back, not dropped: once the gate was open it ran too and raised the
  // count from 64 to 65.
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
  // 64 + 8 = 72 slow requests: 64 fill the threads open to one command and 8 are left waiting for
  // a turn.
  constexpr int kThreads = 64, kBeyond = 8, kSlow = kThreads + kBeyond;
  // The first round opens all 72 connections from one process, the second one from each of 72
  // processes. The limit therefore cannot rest on counting requests per process alone.
  for (const slow_case &sc : {slow_case{"one process", kSlow}, slow_case{"a process each", 1}}) {
    SCOPED_TRACE(sc.what);
    cbus_limits limits{0, 0, 120000, 0, 0, 0, 0, kSlow, 0, 0};  // room for one process's connections
    served s(unique_name("fair"), 2, 0, &limits);
    ASSERT_NE(s.svc(), nullptr);
    blocking_handlers h;
    // Made by children: this process is another peer for the service.
    std::vector<int> slow = connect_in_processes(s.name(), kSlow, sc.per_process);
    ASSERT_EQ(int(slow.size()), kSlow);
    // The children only connect; the requests are written here. On Linux the peer credentials of a
    // Unix stream socket are fixed at connect, so each connection still counts as the child's.
    for (int fd : slow) ASSERT_TRUE(send_bytes(fd, request_frame("block", "")));
    ASSERT_TRUE(wait_for([&] { return h.blocked == kThreads; })) << h.blocked.load();
    // These come from the test's own process with another command. Three in a row show that the
    // thread kept for such requests becomes free again after each.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(call(s.name(), "echo", "other", 30000).reply, "other") << i;
    // Still 64 after the answers above: the 8 waiting requests were not let onto the kept threads
    // even while those were idle.
    EXPECT_EQ(h.blocked.load(), kThreads) << "slow requests ran on the threads kept for others";
    h.release.open();
    for (int fd : slow) {
      // Reads all 72 connections, the 8 that waited included. Each must end in a normal reply, not
      // a refusal.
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
  // Held by pointer so that it can be destroyed by hand at the end. It is declared before h, so at
  // the end of the scope it would otherwise outlive the handlers' state.
  auto s = std::make_unique<served>(unique_name("turnstop"), 2);
  ASSERT_NE(s->svc(), nullptr);
  blocking_handlers h;
  // All 64 turns are taken by one command, so another request of the same command has to wait.
  ASSERT_TRUE(h.hold(s->name(), kThreads));
  // The thread kept for newcomers reads it; one started only after the stop would never come.
  ASSERT_TRUE(wait_for([] { return request_threads() > kThreads; })) << request_threads();
  int waiting = raw_connect(s->name());
  ASSERT_GE(waiting, 0);
  ASSERT_TRUE(send_bytes(waiting, request_frame("block", "")));
  std::thread stopper([&] { cbus_stop(s->svc()); });  // returns once the handlers have ended
  // Read before let_go, while all 64 handlers still hold. A stop that dealt with waiting requests
  // only after the handlers had ended would leave this read without a frame.
  frame f = read_frame(waiting, 60000);
  EXPECT_EQ(f.kind, uint32_t(CBUS_RSP_SHUTDOWN));
  EXPECT_EQ(f.payload, "shutting down");
  // The count has not moved, so the waiting request was refused without its handler ever being
  // entered.
  EXPECT_EQ(h.blocked.load(), kThreads);
  close(waiting);
  h.let_go();
  // cbus_stop was called from outside the request threads, so it waits for the handlers. Joining
  // before let_go would never return.
  stopper.join();
  EXPECT_EQ(h.blocked.load(), kThreads);
  // Destroys the service while h, which the handler points to, still exists.
  s.reset();
}

// Handlers that finish keep every thread busy under load, yet no extra thread starts for them:
// threads that came and went with the load would take their memory arenas with them.
TEST_F(Bus, BusyHandlersThatFinishStartNoExtraThreads) {
  set_handler([](const std::string &command, cbus_io *io, int fd) {
    // Long enough to keep both threads busy under 32 clients, short enough that each handler soon
    // ends and frees its thread for the next request.
    std::this_thread::sleep_for(300us);
    standard(command, io, fd);
  });
  served s(unique_name("busy"), 2);
  ASSERT_NE(s.svc(), nullptr);
  ASSERT_TRUE(wait_for([&] { return request_threads() == 2; }));
  std::atomic<bool> done{false};
  // A plain int is enough: only the sampler writes it, and it is read after the sampler has been
  // joined.
  int most = 0;
  std::thread sampler([&] {
    while (!done) {
      // A look every millisecond keeps the highest count seen. A thread that lived only between
      // two looks would be missed.
      most = std::max(most, request_threads());
      std::this_thread::sleep_for(1ms);
    }
  });
  constexpr int kClients = 32, kCalls = 50;
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&] {
      // The comparison adds 1 for a right answer and 0 otherwise, so the total must reach 32 * 50
      // = 1600.
      for (int k = 0; k < kCalls; ++k) answered += call(s.name(), "echo", "x").reply == "x";
    });
  for (auto &t : clients) t.join();
  // Set after the last client has finished, so that the sampling covers the whole load.
  done = true;
  sampler.join();
  EXPECT_EQ(answered.load(), kClients * kCalls);
  // A thread still starts wherever the machine stalls every handler at once for a few ms, which
  // a loaded machine of two cores does now and then (up to 4 extra threads seen in 40 runs). One
  // per client waiting, as when each busy moment started one, is twice the bound.
  EXPECT_LT(most, kClients / 2) << "request threads at most: " << most;
}

TEST_F(Bus, HalfAFrameOrSilenceFromOneClientDoesNotDelayOthers) {
  // With the usual deadline the half-sent request might be dropped before its rest is sent; two
  // minutes rule that out.
  cbus_limits limits{0, 0, 120000, 0, 0, 0, 0, 0, 0, 0};
  served s(unique_name("halfframe"), 1, 0, &limits);  // one request thread only
  ASSERT_NE(s.svc(), nullptr);
  std::string frame_bytes = request_frame("echo", "finished later");
  int half = raw_connect(s.name());
  // This client never sends a byte, the other stops after 10. Both must be waited for without
  // occupying the only request thread.
  int silent = raw_connect(s.name());
  ASSERT_GE(half, 0);
  ASSERT_GE(silent, 0);
  ASSERT_TRUE(send_bytes(half, frame_bytes.substr(0, 10)));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(call(s.name(), "echo", "other").reply, "other");
  // The half-sent request is still being served: its rest completes it.
  ASSERT_TRUE(send_bytes(half, frame_bytes.substr(10)));
  frame f = read_frame(half);
  EXPECT_EQ(f.kind, uint32_t(CBUS_RSP_REPLY));
  EXPECT_EQ(f.payload, "finished later");
  close(half);
  close(silent);
}

TEST_F(Bus, RequestOverTheSizeCapIsRefusedAndTheServiceGoesOn) {
  // Answers with the size of the body, so that a request of 1 MiB does not need a reply of the
  // same size.
  set_handler([](const std::string &, cbus_io *io, int fd) {
    reply_text(io, fd, std::to_string(body_of(io).size()));
  });
  served s(unique_name("oversize"));
  ASSERT_NE(s.svc(), nullptr);
  stderr_capture err;
  std::string at_cap(CBUS_MAX_REQUEST_DEFAULT, 'b');
  call_result ok = call(s.name(), "size", at_cap);
  EXPECT_EQ(ok.status, CBUS_OK);
  EXPECT_EQ(ok.reply, std::to_string(CBUS_MAX_REQUEST_DEFAULT));
  // One byte over the cap. The client library reports the refusal as CBUS_ERR_PROTOCOL, while the
  // raw connection below sees the frame kind itself.
  EXPECT_EQ(call(s.name(), "size", at_cap + "b").status, CBUS_ERR_PROTOCOL);

  // Refused on the header alone: the service does not wait for a body it will not take.
  int fd = raw_connect(s.name());
  ASSERT_GE(fd, 0);
  // The header announces a 4-byte command and a body of 1 GiB, but only the command "size"
  // follows. A service that waited for the body would not answer until the deadline.
  cbus_req_hdr hdr{CBUS_REQ_MAGIC, 4, 1ull << 30};
  ASSERT_TRUE(send_bytes(fd, std::string(reinterpret_cast<char *>(&hdr), sizeof hdr) + "size"));
  frame f = read_frame(fd);
  close(fd);
  EXPECT_EQ(f.kind, uint32_t(CBUS_RSP_TOO_LARGE));

  EXPECT_EQ(call(s.name(), "size", "abc").reply, "3");
  // 1048577 is the cap of 1048576 plus the one byte added above. The pid is the test's own because
  // the client runs in this process.
  EXPECT_TRUE(err.has("request of 1048577 bytes from pid " + std::to_string(getpid()) +
                      " is over the 1048576-byte cap, dropped"));
}

TEST_F(Bus, RequestNotWholeByTheDeadlineIsDroppedAndTheServiceGoesOn) {
  // 200 ms for a request to arrive whole, short enough to wait out here. The message checked at
  // the end repeats this number.
  cbus_limits limits{0, 0, 200, 0, 0, 0, 0, 0, 0, 0};
  served s(unique_name("deadline"), 1, 0, &limits);
  ASSERT_NE(s.svc(), nullptr);
  stderr_capture err;
  int fd = raw_connect(s.name());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_bytes(fd, request_frame("echo", "never finished").substr(0, 12)));
  frame f = read_frame(fd);
  EXPECT_EQ(f.kind, uint32_t(CBUS_RSP_DEADLINE));
  // After the refusal the service closes the connection, so the client cannot go on with the rest
  // of the old frame.
  EXPECT_TRUE(read_frame(fd).eof);
  close(fd);
  EXPECT_EQ(call(s.name(), "echo", "still here").reply, "still here");
  EXPECT_TRUE(err.has("request from pid " + std::to_string(getpid()) + " not whole within 200 ms, dropped"));
}

TEST_F(Bus, MalformedFramesAreRefusedAndTheServiceGoesOn) {
  served s(unique_name("malformed"));
  ASSERT_NE(s.svc(), nullptr);
  // Each header has one thing wrong: the magic, a command length of 0, or a length one over
  // CBUS_COMMAND_MAX. The body length is 0 throughout, so the size cap plays no part.
  cbus_req_hdr bad_magic{0x12345678u, 4, 0}, no_command{CBUS_REQ_MAGIC, 0, 0},
      long_command{CBUS_REQ_MAGIC, CBUS_COMMAND_MAX + 1, 0};
  // Puts the header's bytes in front of the rest just as they lie in memory, which allows frames
  // that request_frame is not used for here.
  auto bytes = [](const cbus_req_hdr &h, const std::string &rest) {
    return std::string(reinterpret_cast<const char *>(&h), sizeof h) + rest;
  };
  struct {
    const char *what;
    std::string bytes;
  } cases[] = {
      {"bad magic", bytes(bad_magic, "echo")},
      {"no command", bytes(no_command, "")},
      {"command too long", bytes(long_command, std::string(CBUS_COMMAND_MAX + 1, 'c'))},
      {"NUL in the command", request_frame(std::string("ec\0o", 4), "")},
  };
  // A new connection for each case, so that what the service does with one bad frame cannot affect
  // the next.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    int fd = raw_connect(s.name());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_bytes(fd, c.bytes));
    EXPECT_EQ(read_frame(fd).kind, uint32_t(CBUS_RSP_MALFORMED));
    close(fd);
  }
  EXPECT_EQ(call(s.name(), "echo", "fine").reply, "fine");
}

TEST_F(Bus, ConnectionsBeyondTheLimitAreRefusedAtAccept) {
  // The fourth field limits the connections of the whole service, here to 2. The long deadline
  // keeps the two idle ones from being dropped, which would free their slots.
  cbus_limits limits{0, 0, 120000, 2, 0, 0, 0, 0, 0, 0};
  served s(unique_name("connlimit"), 1, 0, &limits);
  ASSERT_NE(s.svc(), nullptr);
  int a = raw_connect(s.name()), b = raw_connect(s.name());
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_EQ(call(s.name(), "echo", "third").status, CBUS_ERR_REFUSED);
  close(a);
  // The slot is free only when the service has noticed the hang-up, which takes a moment, so the
  // call is repeated until it passes.
  EXPECT_TRUE(wait_for([&] { return call(s.name(), "echo", "x").status == CBUS_OK; }));
  close(b);
}

TEST_F(Bus, ClientThatTimesOutGetsTimeoutWhileTheHandlerRuns) {
  gate release;
  set_handler([&](const std::string &, cbus_io *io, int fd) {
    release.wait();
    reply_text(io, fd, "late");
  });
  served s(unique_name("timeout"));
  ASSERT_NE(s.svc(), nullptr);
  // The handler cannot finish before the gate opens, so after 200 ms the client has to give up by
  // itself.
  EXPECT_EQ(call(s.name(), "slow", "", 200).status, CBUS_ERR_TIMEOUT);
  // Lets the handler end; the service cannot finish stopping while one is still in progress.
  release.open();
}

TEST_F(Bus, ACallWaitsForRoomInAFullBacklogWithinItsTimeout) {
  std::string name = unique_name("backlog");
  cbus_service *svc = cbus_create(name.c_str(), 2, 0, bus_handler);  // listening, not serving
  ASSERT_NE(svc, nullptr);
  std::string path = socket_path(name);
  sockaddr_un addr;
  int dirfd;
  ASSERT_EQ(cbus_sockaddr(&addr, path.c_str(), &dirfd), 0);
  std::vector<int> queued;
  // Fills the listen queue until connect reports EAGAIN, which a non-blocking Unix socket does
  // when there is no room. The real queue length depends on the system, so it is found by trying;
  // 100000 only keeps the loop finite.
  for (int i = 0; i < 100000; ++i) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
      ASSERT_EQ(errno, EAGAIN);
      close(fd);
      break;
    }
    queued.push_back(fd);
  }
  // Nothing is accepting yet, so no room can appear, and the call must end with a timeout and not
  // with "no service" or a refusal.
  EXPECT_EQ(call(name, "echo", "no room", 300).status, CBUS_ERR_TIMEOUT);
  call_result waited{};
  std::thread caller([&] { waited = call(name, "echo", "room at last", 20000); });
  std::this_thread::sleep_for(100ms);  // the caller is waiting for room now
  for (int fd : queued) close(fd);
  // The start makes room by accepting what is queued. The waiting call then connects, well within
  // its 20 seconds.
  std::thread serving([svc] { cbus_start(svc); });
  caller.join();
  EXPECT_EQ(waited.status, CBUS_OK);
  EXPECT_EQ(waited.reply, "room at last");
  cbus_stop(svc);
  serving.join();
  cbus_free(svc);
  // Released last because every connect above used an address that may depend on this descriptor.
  cbus_sockaddr_done(dirfd);
}

TEST_F(Bus, CallToAMissingServiceIsNoService) {
  EXPECT_EQ(call(unique_name("absent"), "echo", "").status, CBUS_ERR_NO_SERVICE);
}

TEST_F(Bus, ClientHangingUpBeforeTheReplyDoesNotKillTheService) {
  // Starts at 1, which is neither the 0 of a sent reply nor the expected -1, so a reply that was
  // never tried would show.
  std::atomic<int> reply_result{1};
  std::atomic<bool> done{false};
  set_handler([&](const std::string &command, cbus_io *io, int fd) {
    if (command != "late") return standard(command, io, fd);
    // POLLRDHUP reports that the peer has closed. Waiting for it makes sure that the reply is
    // written to a connection already gone; the 20 seconds are only an upper limit.
    pollfd p{fd, POLLRDHUP, 0};
    poll(&p, 1, 20000);  // until the client has gone
    std::string data(1u << 20, 'r');
    cbus_io_write(io, data.data(), data.size());
    reply_result = cbus_reply(io);  // SIGPIPE would end the test process here
    cbus_io_free(io);
    close(fd);
    // Set last, so that once the test sees it, reply_result holds its final value.
    done = true;
  });
  served s(unique_name("hangup"));
  ASSERT_NE(s.svc(), nullptr);
  int fd = raw_connect(s.name());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_bytes(fd, request_frame("late", "")));
  close(fd);
  ASSERT_TRUE(wait_for([&] { return done.load(); }));
  EXPECT_EQ(reply_result.load(), -1);
  EXPECT_EQ(call(s.name(), "echo", "alive").reply, "alive");
}

TEST_F(Bus, TheLibraryLeavesTheHandlersDescriptorAlone) {
  std::atomic<int> kept{-1};
  // The number of a descriptor is not enough: had the library closed it, a later connection could
  // get the same number. The inode tells the two sockets apart.
  std::atomic<ino_t> kept_ino{0};
  set_handler([&](const std::string &command, cbus_io *io, int fd) {
    if (command != "keep") return standard(command, io, fd);
    struct stat st;
    fstat(fd, &st);
    kept_ino = st.st_ino;
    kept = fd;
    cbus_io_write(io, "kept", 4);
    cbus_reply(io);
    cbus_io_free(io);  // fd deliberately left open
  });
  served s(unique_name("keepfd"), 1);
  ASSERT_NE(s.svc(), nullptr);
  EXPECT_EQ(call(s.name(), "keep", "").reply, "kept");
  // Three more connections on the same thread give a closed number the chance to be handed out
  // again before the check below.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(call(s.name(), "echo", "more").reply, "more");
  ASSERT_GE(kept.load(), 0);
  struct stat st;
  ASSERT_EQ(fstat(kept, &st), 0) << "the library closed the handler's descriptor";
  EXPECT_EQ(st.st_ino, kept_ino.load());
  // The handler kept the descriptor, so closing it falls to the test.
  close(kept);
}

TEST_F(Bus, AReplyIsSentOnceAndASecondCallIsAnError) {
  // Both start at 1, a value that neither a successful nor a failed cbus_reply is expected to
  // return here.
  std::atomic<int> first{1}, second{1};
  set_handler([&](const std::string &, cbus_io *io, int fd) {
    cbus_io_write(io, "one", 3);
    first = cbus_reply(io);
    // Empties the handle so that the second reply holds just "two". A second frame, if one were
    // sent, would be easy to recognise.
    cbus_io_realloc(io, 0);
    cbus_io_write(io, "two", 3);
    second = cbus_reply(io);
    cbus_io_free(io);
    close(fd);
  });
  served s(unique_name("once"));
  ASSERT_NE(s.svc(), nullptr);
  int fd = raw_connect(s.name());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_bytes(fd, request_frame("x", "")));
  frame f = read_frame(fd);
  EXPECT_EQ(f.payload, "one");
  // End of stream directly after the first frame shows that the failed second reply put nothing on
  // the wire.
  EXPECT_TRUE(read_frame(fd).eof) << "a second frame came";
  close(fd);
  EXPECT_EQ(first.load(), 0);
  EXPECT_EQ(second.load(), -1);
}

TEST_F(Bus, IoHandleWritesReallocatesAndKeepsToTheReplyCap) {
  std::vector<long long> results;
  set_handler([&](const std::string &, cbus_io *io, int fd) {
    // cbus_io_write returns the total length held, not the bytes just added: 3 after "abc", 2
    // after emptying and "xy". Growing to 5 pads with zeros, and writing nothing then returns 5.
    // All results are stored before cbus_reply, so the list is complete when the client has its
    // answer.
    results.push_back((long long)cbus_io_write(io, "abc", 3));      // 3
    results.push_back(cbus_io_realloc(io, 0));                     // 0: emptied
    results.push_back((long long)cbus_io_write(io, "xy", 2));       // 2
    results.push_back(cbus_io_realloc(io, 5));                     // 0: "xy\0\0\0"
    results.push_back((long long)cbus_io_write(io, nullptr, 0));    // 5
    cbus_reply(io);
    cbus_io_free(io);
    close(fd);
  });
  served s(unique_name("iohandle"));
  ASSERT_NE(s.svc(), nullptr);
  EXPECT_EQ(call(s.name(), "x", "").reply, std::string("xy\0\0\0", 5));
  EXPECT_EQ(results, (std::vector<long long>{3, 0, 2, 0, 5}));

  results.clear();
  // The handler is shared, so this one replaces the first for both services; only the capped one
  // is called from here on.
  set_handler([&](const std::string &, cbus_io *io, int fd) {
    // 0 means failure, so writing nothing to an empty handle returns 1. Then 16 bytes reach the
    // cap exactly, a 17th is refused with 0, and growing to 17 gives -1. Neither failure harms
    // what is held: the reply is still the 16 characters.
    results.push_back((long long)cbus_io_write(io, "", 0));                   // 1: empty, no failure
    results.push_back((long long)cbus_io_write(io, "0123456789abcdef", 16));  // 16: the cap
    results.push_back((long long)cbus_io_write(io, "!", 1));                  // 0: past it
    results.push_back(cbus_io_realloc(io, 17));                              // -1
    cbus_reply(io);
    cbus_io_free(io);
    close(fd);
  });
  // The second field sets the reply cap to 16 bytes, the length of the string the handler writes.
  cbus_limits limits{0, 16, 0, 0, 0, 0, 0, 0, 0, 0};
  served capped(unique_name("iocap"), 1, 0, &limits);
  ASSERT_NE(capped.svc(), nullptr);
  EXPECT_EQ(call(capped.name(), "x", "").reply, "0123456789abcdef");
  EXPECT_EQ(results, (std::vector<long long>{1, 16, 0, -1}));
}

TEST_F(Bus, RequestThreadsHaveStacksForDeepJson) {
  set_handler([](const std::string &, cbus_io *io, int fd) {
    pthread_attr_t attr;
    size_t size = 0;
    // Reads the attributes of the running thread, so the size reported is what the thread really
    // got and not a default.
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
    Json::Value root;
    Json::Reader reader;
    bool parsed = reader.parse(body_of(io), root, false);
    reply_text(io, fd, std::to_string(size) + (parsed ? " parsed" : " not parsed"));
  });
  std::string name = unique_name("stack");
  // Made by hand rather than with served, because cbus_start has to run on this thread between the
  // two changes of the default stack size.
  cbus_service *svc = cbus_create(name.c_str(), 2, 0, bus_handler);
  ASSERT_NE(svc, nullptr);
  call_result r{};
  // Started before the default changes, so the client keeps a normal stack. It waits for the
  // service to start, and its stop afterwards lets cbus_start return.
  std::thread client([&] {
    // 999 arrays nested in one another. The parser recurses for each level, so the depth is paid
    // for in stack.
    r = call(name, "parse", std::string(999, '[') + std::string(999, ']'));
    cbus_stop(svc);
  });
  // Threads made from here on default to small stacks, as on the appliance's C library: the
  // library has to ask for its own.
  pthread_attr_t small, saved;
  // The default applies to the whole process, so the old one is saved here and put back as soon as
  // cbus_start has returned, whatever the outcome of the checks.
  pthread_getattr_default_np(&saved);
  pthread_attr_init(&small);
  pthread_attr_setstacksize(&small, 256 * 1024);
  pthread_setattr_default_np(&small);
  int started = cbus_start(svc);
  pthread_setattr_default_np(&saved);
  pthread_attr_destroy(&small);
  pthread_attr_destroy(&saved);
  client.join();
  cbus_free(svc);
  EXPECT_EQ(started, 0);
  ASSERT_EQ(r.status, CBUS_OK);
  // stoul stops at the first character that is not a digit, so the text after the number does no
  // harm. 1 MiB is four times the 256 KiB default set above, so a thread that simply took the
  // default fails here.
  EXPECT_GE(std::stoul(r.reply), 1u << 20);
  EXPECT_NE(r.reply.find(" parsed"), std::string::npos) << r.reply;
}

// --- Stopping ---------------------------------------------------------------------------------

struct hold_and_stop {
  // Null until the test has made the service. Handlers read it on request threads while the test
  // thread writes it, which is why it is atomic.
  std::atomic<cbus_service *> svc{nullptr};
  std::atomic<int> entered{0}, finished{0};
  gate release;
  void handle(const std::string &command, cbus_io *io, int fd) {
    if (command == "hold") {
      entered++;
      // The two counters stand on either side of this wait, and finished is raised before the
      // reply is sent. A client that has its "held" can rely on finished being counted.
      release.wait();
      finished++;
      return reply_text(io, fd, "held");
    }
    if (command == "stop") {
      int r = cbus_stop(svc);  // on a request thread: returns at once
      return reply_text(io, fd, "stopped " + std::to_string(r));
    }
    standard(command, io, fd);
  }
};

TEST_F(Bus, StopFromAHandlerEndsStartOnceRequestsInProgressAreAnswered) {
  hold_and_stop h;
  set_handler([&](const std::string &c, cbus_io *io, int fd) { h.handle(c, io, fd); });
  served s(unique_name("stophandler"), 4);
  ASSERT_NE(s.svc(), nullptr);
  // Stored before the first request goes out, so the "stop" command never finds a null pointer.
  h.svc = s.svc();
  std::vector<std::thread> holders;
  std::vector<call_result> held(3);
  for (int i = 0; i < 3; ++i) holders.emplace_back([&, i] { held[size_t(i)] = call(s.name(), "hold", ""); });
  // All three must be inside their handlers first. A request still on its way at the stop could be
  // refused and would not test the draining.
  ASSERT_TRUE(wait_for([&] { return h.entered == 3; }));
  EXPECT_EQ(call(s.name(), "stop", "").reply, "stopped 0");
  EXPECT_FALSE(s.start_returned()) << "cbus_start returned with three handlers still running";
  // The service no longer takes calls although three of its handlers are still running: the name
  // is withdrawn before the wait for them begins.
  EXPECT_EQ(call(s.name(), "echo", "after").status, CBUS_ERR_NO_SERVICE);
  h.release.open();
  for (auto &t : holders) t.join();
  for (const auto &r : held) {
    EXPECT_EQ(r.status, CBUS_OK);
    // Requests under way at the stop are answered in full, even though the gate was opened only
    // afterwards.
    EXPECT_EQ(r.reply, "held");
  }
  EXPECT_TRUE(wait_for([&] { return s.start_returned(); }));
}

TEST_F(Bus, TwoHandlersStoppingAtOnceDoNotDeadlock) {
  std::atomic<cbus_service *> svc{nullptr};
  rendezvous both(2);
  set_handler([&](const std::string &, cbus_io *io, int fd) {
    both.arrive();  // both handlers are in progress when they stop
    // Each must return without waiting for the other handler, which is itself in cbus_stop. Both
    // get 0, so a second stop is not an error.
    int r = cbus_stop(svc);
    reply_text(io, fd, "stopped " + std::to_string(r));
  });
  served s(unique_name("stoptwo"), 2);
  ASSERT_NE(s.svc(), nullptr);
  svc = s.svc();
  call_result a, b;
  std::thread ta([&] { a = call(s.name(), "stop", ""); });
  std::thread tb([&] { b = call(s.name(), "stop", ""); });
  ta.join();
  tb.join();
  EXPECT_EQ(a.reply, "stopped 0");
  EXPECT_EQ(b.reply, "stopped 0");
  EXPECT_TRUE(wait_for([&] { return s.start_returned(); }));
}

TEST_F(Bus, StopFromAnotherThreadReturnsOnlyAfterTheHandlerInProgress) {
  hold_and_stop h;
  set_handler([&](const std::string &c, cbus_io *io, int fd) { h.handle(c, io, fd); });
  served s(unique_name("stopoutside"), 4);
  ASSERT_NE(s.svc(), nullptr);
  call_result held;
  std::thread holder([&] { held = call(s.name(), "hold", ""); });
  ASSERT_TRUE(wait_for([&] { return h.entered == 1; }));
  std::atomic<bool> stop_returned{false};
  // Stays at -1 until the stop has returned, so it cannot be confused with 0, a return before the
  // handler had finished.
  std::atomic<int> finished_at_return{-1};
  std::thread stopper([&] {
    cbus_stop(s.svc());
    // Copied before stop_returned is set, so the copy reflects the moment of the return and not a
    // later one.
    finished_at_return = h.finished.load();
    stop_returned = true;
  });
  // The stop has begun once the name is gone; give a wrong cbus_stop time to return early.
  ASSERT_TRUE(wait_for([&] { return access(socket_path(s.name()).c_str(), F_OK) != 0; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(stop_returned.load());
  // Must come before the joins: the stopper waits for the handler, and the handler waits for this
  // gate.
  h.release.open();
  stopper.join();
  holder.join();
  EXPECT_EQ(finished_at_return.load(), 1);
  EXPECT_EQ(held.status, CBUS_OK);
  EXPECT_EQ(held.reply, "held");
}

TEST_F(Bus, AfterAStopARequestNotReadWholeIsToldTheServiceIsShuttingDown) {
  cbus_limits limits{0, 0, 120000, 0, 0, 0, 0, 0, 0, 0};
  served s(unique_name("stoppartial"), 1, 0, &limits);
  ASSERT_NE(s.svc(), nullptr);
  int fd = raw_connect(s.name());
  ASSERT_GE(fd, 0);
  // Eight bytes are less than the whole frame, so the service has a connection to keep but no
  // request to run.
  ASSERT_TRUE(send_bytes(fd, request_frame("echo", "half").substr(0, 8)));
  // Connections are taken in order, so once this is answered the half request was accepted.
  EXPECT_EQ(call(s.name(), "echo", "x").reply, "x");
  // Returns after the service has ended. The refusal was sent before that, and the client can
  // still read it from its own end of the socket.
  EXPECT_EQ(s.stop_and_wait(), 0);
  frame f = read_frame(fd);
  close(fd);
  EXPECT_EQ(f.kind, uint32_t(CBUS_RSP_SHUTDOWN));
  EXPECT_EQ(raw_connect(s.name()), -1);
}

// --- Creating -----------------------------------------------------------------------------------

TEST_F(Bus, ASecondServiceWithALiveNameFailsAndTheFirstKeepsServing) {
  std::string name = unique_name("live");
  {
    // The block ends the first service, which frees the name for the idle one made after it.
    served first(name);
    ASSERT_NE(first.svc(), nullptr);
    errno = 0;
    EXPECT_EQ(cbus_create(name.c_str(), 1, 0, bus_handler), nullptr);
    EXPECT_EQ(errno, EADDRINUSE);
    EXPECT_EQ(call(name, "echo", "first").reply, "first");
  }
  // Created but not yet started is live too: it listens.
  cbus_service *idle = cbus_create(name.c_str(), 1, 0, bus_handler);
  ASSERT_NE(idle, nullptr);
  // Nothing accepts on the idle service, yet its listening socket alone has to be enough to
  // protect the name.
  EXPECT_EQ(cbus_create(name.c_str(), 1, 0, bus_handler), nullptr);
  cbus_free(idle);
  EXPECT_NE(access(socket_path(name).c_str(), F_OK), 0) << "cbus_free left the socket file";
}

TEST_F(Bus, AStaleSocketFileIsReplaced) {
  std::string name = unique_name("stale");
  {
    cbus_service *made = cbus_create(name.c_str(), 1, 0, bus_handler);  // makes the directory
    ASSERT_NE(made, nullptr);
    cbus_free(made);
  }
  std::string path = socket_path(name);
  // Puts a socket file that no service stands behind at the path. It must not count as a live
  // name, or a service could not come back after a crash.
  ASSERT_TRUE(make_stale_socket(path));
  ASSERT_EQ(access(path.c_str(), F_OK), 0);
  served s(name);
  ASSERT_NE(s.svc(), nullptr);
  EXPECT_EQ(call(name, "echo", "fresh").reply, "fresh");
}

TEST_F(Bus, AFileThatIsNotASocketIsLeftAloneAndCreateFails) {
  std::string name = unique_name("notsock");
  cbus_service *made = cbus_create(name.c_str(), 1, 0, bus_handler);
  ASSERT_NE(made, nullptr);
  cbus_free(made);
  std::string path = socket_path(name);
  std::ofstream(path) << "keep me";
  EXPECT_EQ(cbus_create(name.c_str(), 1, 0, bus_handler), nullptr);
  std::ifstream in(path);
  std::stringstream content;
  // Copies the whole file into the string, so that added or missing bytes would show as well as
  // changed ones.
  content << in.rdbuf();
  EXPECT_EQ(content.str(), "keep me");
  // The library refuses to touch this file, so the test has to remove it.
  unlink(path.c_str());
}

TEST_F(Bus, ServiceNamesAreCheckedOnBothSides) {
  struct {
    std::string name;
    bool valid;
  } cases[] = {
      {"CamelName", true},         {"a", true},
      {"net.wan-1_x", true},       {std::string(CBUS_NAME_MAX, 'n'), true},
      {"", false},                 {".hidden", false},
      {"-dash", false},            {"a/b", false},
      {"../up", false},            {"sp ace", false},
      {"t\xc3\xa9", false},        {std::string(CBUS_NAME_MAX + 1, 'n'), false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    cbus_service *svc = cbus_create(c.name.c_str(), 1, 0, bus_handler);
    EXPECT_EQ(svc != nullptr, c.valid);
    // With the service gone again, the call below separates the client's own name check from a
    // missing service: for "a/b" it must be invalid, for "a" merely absent.
    cbus_free(svc);
    int status = call(c.name, "echo", "").status;
    EXPECT_EQ(status, c.valid ? CBUS_ERR_NO_SERVICE : CBUS_ERR_INVALID);
  }
}

TEST_F(Bus, BadArgumentsAreRejected) {
  std::string name = unique_name("args");
  EXPECT_EQ(cbus_create(name.c_str(), 0, 0, bus_handler), nullptr);
  // 256 is thus the most that could be allowed for this argument, and 0 is no default but an
  // error.
  EXPECT_EQ(cbus_create(name.c_str(), 257, 0, bus_handler), nullptr);
  EXPECT_EQ(cbus_create(name.c_str(), 4, 2, bus_handler), nullptr);
  EXPECT_EQ(cbus_create(name.c_str(), 4, 0, nullptr), nullptr);
  EXPECT_EQ(cbus_start(nullptr), -1);
  EXPECT_EQ(cbus_stop(nullptr), -1);
  cbus_free(nullptr);
  char *reply = nullptr;
  size_t len = 0;
  EXPECT_EQ(cbus_call(name.c_str(), "", nullptr, 0, 1000, &reply, &len), CBUS_ERR_INVALID);
  EXPECT_EQ(cbus_call(name.c_str(), std::string(CBUS_COMMAND_MAX + 1, 'c').c_str(), nullptr, 0,
                      1000, &reply, &len),
            CBUS_ERR_INVALID);
  // A null body goes with length 0 in other calls. Claiming 3 bytes for it is a mistake of the
  // caller, caught before any lookup of the service.
  EXPECT_EQ(cbus_call(name.c_str(), "x", nullptr, 3, 1000, &reply, &len), CBUS_ERR_INVALID);
  EXPECT_EQ(cbus_call(name.c_str(), "x", nullptr, 0, 1000, nullptr, &len), CBUS_ERR_INVALID);
}

TEST_F(Bus, LimitsAreCheckedAndFixedOnceStarted) {
  std::string name = unique_name("limits");
  cbus_service *svc = cbus_create(name.c_str(), 1, 0, bus_handler);
  ASSERT_NE(svc, nullptr);
  // The value is widened to 64 bits before the 1 is added, so the sum cannot overflow on its way
  // into the field.
  cbus_limits too_big_reply{0, uint64_t(CBUS_MAX_REPLY_DEFAULT) + 1, 0, 0, 0, 0, 0, 0, 0, 0};
  cbus_limits negative_timeout{0, 0, -1, 0, 0, 0, 0, 0, 0, 0};
  cbus_limits negative_per_uid{0, 0, 0, 0, -1, 0, 0, 0, 0, 0};
  cbus_limits negative_queue{0, 0, 0, 0, 0, -1, 0, 0, 0, 0};
  cbus_limits negative_subscriber_timeout{0, 0, 0, 0, 0, 0, -1, 0, 0, 0};
  cbus_limits negative_per_process{0, 0, 0, 0, 0, 0, 0, -1, 0, 0};
  cbus_limits fine{4096, 4096, 1000, 8, 4, 0, 0, 2, 1 << 20, 1 << 19};
  EXPECT_EQ(cbus_set_limits(svc, &too_big_reply), -1);
  EXPECT_EQ(cbus_set_limits(svc, &negative_timeout), -1);
  EXPECT_EQ(cbus_set_limits(svc, &negative_per_uid), -1);
  EXPECT_EQ(cbus_set_limits(svc, &negative_queue), -1);
  EXPECT_EQ(cbus_set_limits(svc, &negative_subscriber_timeout), -1);
  EXPECT_EQ(cbus_set_limits(svc, &negative_per_process), -1);
  // Accepted after six rejections, so a failed attempt leaves the service open to another one
  // before the start.
  EXPECT_EQ(cbus_set_limits(svc, &fine), 0);
  std::thread t([svc] { cbus_start(svc); });
  ASSERT_TRUE(wait_for([&] { return call(name, "echo", "").status == CBUS_OK; }));
  errno = 0;
  // The same limits that were accepted above fail now, so the start is the only possible reason.
  EXPECT_EQ(cbus_set_limits(svc, &fine), -1);
  EXPECT_EQ(errno, EBUSY);
  cbus_stop(svc);
  t.join();
  cbus_free(svc);
}

TEST_F(Bus, SocketIsGroupReadWriteOnlyInAWorldReadableDirectory) {
  served s(unique_name("modes"));
  ASSERT_NE(s.svc(), nullptr);
  struct stat sock, dir;
  ASSERT_EQ(stat(socket_path(s.name()).c_str(), &sock), 0);
  ASSERT_EQ(stat(VELTO_CTLBUS_DIR, &dir), 0);
  EXPECT_TRUE(S_ISSOCK(sock.st_mode));
  // With 0660 others cannot connect at all, while the 0755 directory still lets them see which
  // services exist.
  EXPECT_EQ(sock.st_mode & 07777, 0660u);
  EXPECT_EQ(dir.st_mode & 07777, 0755u);
}

// --- Peers --------------------------------------------------------------------------------------

constexpr gid_t kTestGroup = 4242;  // a group id no account of the machine has

// One client identity tried against one group setting. who holds uid, primary gid and
// supplementary groups in that order, and expect is the status the client must get.
struct peer_case {
  const char *what;
  std::string setting;  // group setting of the service, empty for none
  gid_t group;          // the group it names
  identity who;
  int expect;
};

TEST_F(Bus, PeersOtherThanRootAndTheOwnerAreRefusedUnlessInTheAllowedGroup) {
  // Switching to other users needs root. The skip comes before anything is written, so nothing has
  // to be cleaned up.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  std::vector<peer_case> cases = {
      // gid 0 lets the child through the socket's permissions, so the credential check decides.
      {"another uid", "", 0, {65534, 0, {}}, CBUS_ERR_REFUSED},
      {"member by primary group", std::to_string(kTestGroup), kTestGroup, {65534, kTestGroup, {}}, CBUS_OK},
      {"member by supplementary group", std::to_string(kTestGroup), kTestGroup,
       {65534, 65534, {kTestGroup}}, CBUS_OK},
      {"not a member", std::to_string(kTestGroup), kTestGroup, {65534, 65534, {}}, CBUS_ERR_REFUSED},
      {"root, with a group set", std::to_string(kTestGroup), kTestGroup, {0, 0, {}}, CBUS_OK},
  };
  // Not every system has this group, so the case of a setting given by name is added only where it
  // does.
  if (group *staff = getgrnam("staff"))
    cases.push_back({"group given by name", "staff", staff->gr_gid, {65534, staff->gr_gid, {}}, CBUS_OK});
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = unique_name("peer");
    // Written before the service is made, because its socket gets its group when it is created.
    write_group_setting(name, c.setting);
    stderr_capture err;
    {
      served s(name);
      ASSERT_NE(s.svc(), nullptr);
      if (!c.setting.empty()) {
        struct stat st;
        ASSERT_EQ(stat(socket_path(name).c_str(), &st), 0);
        EXPECT_EQ(st.st_gid, c.group);
      }
      // The child hands its status back negated and the comparison below negates it again, so
      // c.expect can be written with the ordinary constants.
      int status = run_as(c.who, [&] { return -call(name, "echo", "from child", 10000).status; });
      EXPECT_EQ(-status, c.expect);
    }
    // Only the case without a setting gets past the file mode, by gid 0, and is then refused by
    // the service itself, which logs it. The non-member is stopped by the 0660 mode before the
    // service sees it.
    if (c.setting.empty()) {
      EXPECT_TRUE(err.has("refused peer uid 65534 gid 0"));
    }
    write_group_setting(name, "");
  }
}

// Each case changes only the owner or the mode of the same setting file. honoured says whether the
// service may take its group from it.
struct group_file_case {
  const char *what;
  uid_t owner;
  mode_t mode;
  bool honoured;
};

TEST_F(Bus, TheGroupSettingIsHonouredOnlyWhenOnlyRootCanChangeIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own files as others and run a client as another user";
  const group_file_case cases[] = {
      {"root's, 0644", 0, 0644, true},
      {"root's, 0600", 0, 0600, true},
      {"root's, 0444", 0, 0444, true},
      {"root's, group-writable", 0, 0664, false},
      {"root's, writable by others", 0, 0646, false},
      {"root's, 0666", 0, 0666, false},
      {"nobody's, 0644", 65534, 0644, false},
      {"nobody's, 0666", 65534, 0666, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = unique_name("groupfile");
    write_group_setting(name, std::to_string(kTestGroup));
    std::string file = group_setting_file(name);
    // The file is first written with good content, so a refusal can only be due to the owner or
    // the mode set here.
    ASSERT_EQ(chown(file.c_str(), c.owner, 0), 0);
    ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
    stderr_capture err;
    {
      served s(name);
      ASSERT_NE(s.svc(), nullptr);
      struct stat st;
      ASSERT_EQ(stat(socket_path(name).c_str(), &st), 0);
      // An ignored setting leaves the socket with group 0. The service still starts, only without
      // the extra group.
      EXPECT_EQ(st.st_gid, c.honoured ? kTestGroup : 0);
      // Through the socket's group when honoured; kept out by its mode or the check otherwise.
      int status = run_as({65534, kTestGroup, {}}, [&] { return -call(name, "echo", "member", 10000).status; });
      EXPECT_EQ(-status, c.honoured ? CBUS_OK : CBUS_ERR_REFUSED);
    }
    const std::string refusal = file + " is not a regular file owned by root and writable by root alone";
    // Exactly one line when the file is refused and none when it is used: 0664 fails on the
    // group's write bit and 0646 on that of others, while 0600 and 0444 have neither.
    EXPECT_EQ(count_of(err.text(), refusal), c.honoured ? 0u : 1u) << err.text();
    write_group_setting(name, "");
  }
}

TEST_F(Bus, AFifoAsTheGroupSettingIsRefusedWithoutWaiting) {
  std::string name = unique_name("groupfifo");
  std::string file = group_setting_file(name);  // the folder may not exist yet in a fresh build
  // mkfifo fails if the path exists, so a leftover from an earlier run is removed first.
  unlink(file.c_str());
  ASSERT_EQ(mkfifo(file.c_str(), 0644), 0) << strerror(errno);
  stderr_capture err;
  {
    served s(name);  // would block in open for a writer that never comes
    ASSERT_NE(s.svc(), nullptr);
    // The service works as if there were no setting; a bad one costs it the group, not its start.
    EXPECT_EQ(call(s.name(), "echo", "x").reply, "x");
  }
  EXPECT_TRUE(err.has(file + " is not a regular file owned by root"));
  unlink(file.c_str());
}

TEST_F(Bus, OneUidHoldingThousandsOfIdleConnectionsLeavesOtherUidsAndRootServed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run clients as other users";
  std::string name = unique_name("peercap");
  write_group_setting(name, std::to_string(kTestGroup));
  stderr_capture err;
  {
    // Idle connections stay for the whole test; one process holds them, over its own default cap.
    cbus_limits limits{0, 0, 120000, 0, 0, 0, 0, 4096, 0, 0};
    // The per-process limit, the eighth field, is raised to 4096 so that the limit per uid is
    // reached first. That one is left at zero, and the checks below expect its default.
    served s(name, 4, 0, &limits);
    ASSERT_NE(s.svc(), nullptr);
    // Lives to the end of the block and keeps its connections open, so the calls below run while
    // uid 65534 is at its cap.
    peer_process hog(name, {65534, kTestGroup, {}}, 2000);
    EXPECT_EQ(hog.quiet(), CBUS_MAX_CONNECTIONS_PER_UID_DEFAULT);
    // 2000 - 256 = 1744. Those kept and those refused add up to every connection tried, so none
    // was lost without a word.
    EXPECT_EQ(hog.refused(), 2000 - CBUS_MAX_CONNECTIONS_PER_UID_DEFAULT);
    // Twenty rounds with a second ordinary uid and with root. The full uid must not slow or shut
    // out either of them at any point.
    for (int i = 0; i < 20; ++i) {
      SCOPED_TRACE(i);
      int other = run_as({65533, kTestGroup, {}}, [&] { return -call(name, "echo", "other", 10000).status; });
      EXPECT_EQ(-other, CBUS_OK);
      EXPECT_EQ(call(name, "echo", "root").reply, "root");
    }
    // 1,744 refusals in one burst, one line.
    EXPECT_EQ(count_of(err.text(), "uid 65534 holds 256 connections, its limit: refusing more"), 1u)
        << err.text();
    // The same uid is refused with its reason while it holds its cap.
    int again = run_as({65534, kTestGroup, {}}, [&] {
      // Connected without the client library, to see the refusal frame and its text. The service
      // sends it unasked, so nothing is written first.
      int fd = raw_connect(name);
      frame f = read_frame(fd, 10000);
      return f.kind == CBUS_RSP_BUSY && f.payload == "too many connections of uid 65534" ? 0 : 1;
    });
    EXPECT_EQ(again, 0);
  }
  write_group_setting(name, "");
}

TEST_F(Bus, ThePerUidCapIsSetAndTheLastSlotsAreKeptForRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run clients as other users";
  std::string name = unique_name("peerset");
  write_group_setting(name, std::to_string(kTestGroup));
  {
    // 32 slots, the last 2 for root; at most 20 for one uid.
    cbus_limits limits{0, 0, 120000, 32, 20, 0, 0, 0, 0, 0};
    served s(name, 2, 0, &limits);
    ASSERT_NE(s.svc(), nullptr);
    peer_process first(name, {65534, kTestGroup, {}}, 25);
    EXPECT_EQ(first.quiet(), 20);
    EXPECT_EQ(first.refused(), 5);
    peer_process second(name, {65533, kTestGroup, {}}, 25);
    // Its own cap would allow 20, but only 30 - 20 = 10 ordinary slots are left, so the total
    // decides here.
    EXPECT_EQ(second.quiet(), 10);
    int third = run_as({65532, kTestGroup, {}}, [&] { return -call(name, "echo", "x", 10000).status; });
    // A uid without a single connection is refused, since the two free slots are not for it.
    EXPECT_EQ(-third, CBUS_ERR_REFUSED);
    // Root gets one of the last two slots. The calls come one after the other, so together they
    // need no more than those two.
    EXPECT_EQ(call(name, "echo", "root").reply, "root");
    EXPECT_EQ(call(name, "echo", "root too").reply, "root too");
  }
  write_group_setting(name, "");
}

}  // namespace

// A socket file whose path is longer than sockaddr_un holds (a deep staging root) is still bound
// and reached, through a descriptor of its folder.
TEST(SocketAddress, PathsLongerThanSunPathAreReachedThroughTheFolder) {
  const std::string tmpl = make_temp_dir("/tmp", "cbus-long-");
  std::string dir = tmpl;
  // Grows by 20 characters a round to at least 200, while sun_path holds 108 on Linux. Every level
  // needs its own mkdir, as the parents are not made for it.
  while (dir.size() < 200) {
    dir += "/a-deep-folder-level";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  }
  const std::string path = dir + "/svc.sock";
  sockaddr_un addr;
  int dirfd;
  ASSERT_EQ(cbus_sockaddr(&addr, path.c_str(), &dirfd), 0);
  EXPECT_GE(dirfd, 0);
  int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(server, 4), 0);
  // Needed only while the address is in use. The socket stays bound after the folder descriptor is
  // given back.
  cbus_sockaddr_done(dirfd);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);  // the file is at the long path itself
  EXPECT_TRUE(S_ISSOCK(st.st_mode));

  // The earlier descriptor is gone, and the address made with it is of no use any more, so the
  // client asks for a fresh pair.
  ASSERT_EQ(cbus_sockaddr(&addr, path.c_str(), &dirfd), 0);
  int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(connect(client, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  cbus_sockaddr_done(dirfd);
  close(client);
  close(server);

  ASSERT_EQ(cbus_sockaddr(&addr, "/tmp/short.sock", &dirfd), 0);
  // No folder is opened for a path that fits, so there is nothing to hand to cbus_sockaddr_done.
  EXPECT_EQ(dirfd, -1);
  EXPECT_STREQ(addr.sun_path, "/tmp/short.sock");
  ASSERT_EQ(std::system(("rm -rf " + std::string(tmpl)).c_str()), 0);
}
