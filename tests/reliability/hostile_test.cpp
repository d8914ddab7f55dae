// Clients that connect and then send nothing, or half a frame, hold a connection slot of the
// daemon's service but never a request thread: normal requests are answered in full while they
// stay open, the idle connections are cut at the request deadline with a log line, and the number
// of connections the service holds has its documented cap. (The latency of normal requests beside
// them is bench_reliability's half_frame_p99.)
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <thread>

#include "reliability_support.h"

namespace reliability {
namespace {

constexpr int kHostile = 500;
constexpr int kRounds = 3;
constexpr int kPerBatch = 300;  // normal requests per batch, from kThreads clients
constexpr int kThreads = 4;

// n Show requests from kThreads clients, each client's one after another; every one must be
// answered in full. The number answered so.
int answered_requests(int n) {
  std::vector<int> answered(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < n; i += kThreads) {
        const call_result r = call_wmd("Show_monitor_iface", "");
        EXPECT_EQ(r.status, CBUS_OK) << "request " << i;
        const bool whole = well_formed(r.reply, "Show_monitor_iface");
        EXPECT_TRUE(whole) << "request " << i;
        answered[size_t(t)] += r.status == CBUS_OK && whole;
      }
    });
  }
  for (std::thread &t : threads) t.join();
  int all = 0;
  for (int a : answered) all += a;
  return all;
}

// Connections that send nothing (even indexes) or the first ten bytes of a frame (odd ones).
std::vector<int> open_hostile(int n) {
  const std::string half = request_frame("Show_monitor_iface", "{}").substr(0, 10);
  // From processes of their own: one process may hold only so many of the service's connections.
  std::vector<int> fds = connect_in_processes(kService, n, CBUS_MAX_CONNECTIONS_PER_PROCESS_DEFAULT);
  EXPECT_EQ(fds.size(), size_t(n));
  for (size_t i = 1; i < fds.size(); i += 2) {
    EXPECT_TRUE(send_bytes(fds[i], half));
  }
  // Connections are taken in order: once this is answered, the service holds all of them.
  EXPECT_EQ(call_wmd("Show_monitor_iface", "").status, CBUS_OK);
  return fds;
}

bool has_input(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

void close_all(std::vector<int> &fds) {
  for (int fd : fds) close(fd);
  fds.clear();
}

// Raises this process's soft descriptor limit for its life, when the hard limit allows.
struct descriptor_limit {
  rlimit saved{};
  bool raised = false;
  explicit descriptor_limit(rlim_t want) {
    if (getrlimit(RLIMIT_NOFILE, &saved) != 0) return;
    if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < want) return;
    rlimit more = saved;
    more.rlim_cur = std::max(saved.rlim_cur, want);
    raised = setrlimit(RLIMIT_NOFILE, &more) == 0;
  }
  ~descriptor_limit() {
    if (raised) setrlimit(RLIMIT_NOFILE, &saved);
  }
};

using Hostile = ReliabilityTest;

// Nearly every client of the daemon runs as root: one root process holding thousands of idle
// connections still leaves the service to the others.
TEST_F(Hostile, OneRootProcessHoldingThousandsOfConnectionsLeavesTheOthersServed) {
  constexpr int kOpened = 2000;
  descriptor_limit limit(kOpened + 256);
  if (!limit.raised) GTEST_SKIP() << "needs a limit of " << kOpened + 256 << " descriptors";
  std::unique_ptr<process> daemon = start_daemon();
  ASSERT_TRUE(daemon);
  {
    peer_process hog(kService, {0, 0, {}}, kOpened);
    EXPECT_EQ(hog.quiet(), CBUS_MAX_CONNECTIONS_PER_PROCESS_DEFAULT);
    EXPECT_EQ(hog.refused(), kOpened - CBUS_MAX_CONNECTIONS_PER_PROCESS_DEFAULT);
    for (int i = 0; i < 100; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(call_wmd("help", "", 10000).status, CBUS_OK);
    }
    EXPECT_EQ(count_of(daemon_output(), "ctlbus: VeltoWmd: pid " + std::to_string(hog.pid()) + " holds " +
                                            std::to_string(CBUS_MAX_CONNECTIONS_PER_PROCESS_DEFAULT) +
                                            " connections, its limit: refusing more\n"),
              1u);
  }
  EXPECT_EQ(call_wmd("Show_monitor_iface", "").status, CBUS_OK);
  stop_daemon(*daemon);
}

TEST_F(Hostile, SilentAndHalfSentConnectionsLeaveNormalRequestsAnsweredAndAreCutAtTheDeadline) {
  std::unique_ptr<process> daemon = start_daemon();
  ASSERT_TRUE(daemon);

  // Rounds of a batch without, then a batch with the hostile connections open; the last round's
  // connections stay open until the deadline cuts them.
  std::vector<int> hostile;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    EXPECT_EQ(answered_requests(kPerBatch), kPerBatch);
    hostile = open_hostile(kHostile);
    ASSERT_EQ(hostile.size(), size_t(kHostile));
    // A few requests first, so that they come back well before the deadline (5 s) even on a
    // busy machine: had the connections held the request threads, these would wait for the cut.
    EXPECT_EQ(answered_requests(kThreads * 4), kThreads * 4);
    size_t held = 0;
    for (int fd : hostile) held += has_input(fd) ? 0 : 1;
    EXPECT_EQ(held, size_t(kHostile))
        << "normal requests were answered only once the idle connections were cut";
    EXPECT_EQ(answered_requests(kPerBatch), kPerBatch);
    if (round + 1 < kRounds) close_all(hostile);
  }

  // Cut at the deadline: the refusal, then the end of the connection.
  for (int fd : hostile) {
    const frame f = read_frame(fd, 60000);
    EXPECT_EQ(f.kind, uint32_t(CBUS_RSP_DEADLINE));
    EXPECT_EQ(f.payload, "request deadline passed");
    EXPECT_TRUE(read_frame(fd, 60000).eof);
  }
  close_all(hostile);
  EXPECT_EQ(count_of(daemon_output(), " not whole within 5000 ms, dropped\n"), size_t(kHostile));
  EXPECT_EQ(call_wmd("Show_monitor_iface", "").status, CBUS_OK);
  stop_daemon(*daemon);
}

TEST_F(Hostile, ConnectionsBeyondTheCapAreRefusedAndTheServiceRecovers) {
  constexpr int kCap = CBUS_MAX_CONNECTIONS_DEFAULT, kOver = 100;
  // Descriptors for this process and the daemon, which inherits the limit, so that the cap on
  // connections is what refuses them rather than the descriptor limit.
  const rlim_t want = 4 * (kCap + kOver);
  descriptor_limit limit(want);
  if (!limit.raised) GTEST_SKIP() << "needs a limit of " << want << " descriptors";
  std::unique_ptr<process> daemon = start_daemon();
  ASSERT_TRUE(daemon);

  // From processes that each hold no more than one may in the slots kept for root (half of them),
  // so that only the cap of the service refuses.
  constexpr int kPerProcess = kCap / 16 / 2;
  std::vector<int> fds = connect_in_processes(kService, kCap + kOver, kPerProcess);
  ASSERT_EQ(fds.size(), size_t(kCap + kOver));
  // Each is refused at once for the cap, or held until the deadline cuts it.
  int busy = 0, cut = 0;
  for (int fd : fds) {
    const frame f = read_frame(fd, 60000);
    if (f.kind == CBUS_RSP_BUSY && f.payload == "too many connections") ++busy;
    else if (f.kind == CBUS_RSP_DEADLINE) ++cut;
    else ADD_FAILURE() << "kind " << f.kind << " " << f.payload << (f.eof ? " eof" : "");
  }
  close_all(fds);
  std::cout << "of " << kCap + kOver << " idle connections " << cut << " were held, " << busy
            << " refused at the cap\n";
  EXPECT_GE(busy, kOver);
  EXPECT_LE(cut, kCap);
  EXPECT_EQ(busy + cut, kCap + kOver);
  EXPECT_NE(daemon_output().find("ctlbus: VeltoWmd: 1024 connections open, the limit: refusing more"),
            std::string::npos)
      << daemon_output().substr(0, 2000);

  EXPECT_EQ(call_wmd("Show_monitor_iface", "").status, CBUS_OK);
  stop_daemon(*daemon);
}

}  // namespace
}  // namespace reliability
