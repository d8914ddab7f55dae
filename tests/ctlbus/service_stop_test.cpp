// Stopping the bus service: from a handler, from another thread, with requests in progress.
#include "service_test.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace {

using namespace std::chrono_literals;

// --- Stopping ---------------------------------------------------------------------------------

struct hold_and_stop {
  // Set by the test thread once the service exists and read on request threads, hence atomic. It
  // must be filled in before a "stop" request is sent.
  std::atomic<cbus_service *> svc{nullptr};
  std::atomic<int> entered{0}, finished{0};
  gate release;
  void handle(const std::string &command, cbus_io *io, int fd) {
    if (command == "hold") {
      // entered rises before the wait, finished after it but before the reply, so a test can tell
      // a handler still held from one that is done.
      entered++;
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
  // Four request threads: three will be held at the gate and the fourth takes the "stop". h is
  // declared earlier, so it outlives the service whose handlers use it.
  served s(unique_name("stophandler"), 4);
  ASSERT_NE(s.svc(), nullptr);
  h.svc = s.svc();
  std::vector<std::thread> holders;
  std::vector<call_result> held(3);
  for (int i = 0; i < 3; ++i) holders.emplace_back([&, i] { held[size_t(i)] = call(s.name(), "hold", ""); });
  ASSERT_TRUE(wait_for([&] { return h.entered == 3; }));
  EXPECT_EQ(call(s.name(), "stop", "").reply, "stopped 0");
  EXPECT_FALSE(s.start_returned()) << "cbus_start returned with three handlers still running";
  // The name goes first and the handlers drain afterwards: new callers find no service although
  // cbus_start has not returned yet.
  EXPECT_EQ(call(s.name(), "echo", "after").status, CBUS_ERR_NO_SERVICE);
  h.release.open();
  for (auto &t : holders) t.join();
  for (const auto &r : held) {
    EXPECT_EQ(r.status, CBUS_OK);
    EXPECT_EQ(r.reply, "held");
  }
  EXPECT_TRUE(wait_for([&] { return s.start_returned(); }));
}

TEST_F(Bus, TwoHandlersStoppingAtOnceDoNotDeadlock) {
  std::atomic<cbus_service *> svc{nullptr};
  rendezvous both(2);
  set_handler([&](const std::string &, cbus_io *io, int fd) {
    both.arrive();  // both handlers are in progress when they stop
    // If a stop on a request thread waited for the other handlers, each of these two would wait
    // for the other and neither would reply.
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
  std::atomic<int> finished_at_return{-1};
  std::thread stopper([&] {
    cbus_stop(s.svc());
    // Sampled as soon as cbus_stop returns: 1 means the held handler had passed the gate by then,
    // 0 would mean the stop came back too early.
    finished_at_return = h.finished.load();
    stop_returned = true;
  });
  // The stop has begun once the name is gone; give a wrong cbus_stop time to return early.
  ASSERT_TRUE(wait_for([&] { return access(socket_path(s.name()).c_str(), F_OK) != 0; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(stop_returned.load());
  h.release.open();
  stopper.join();
  holder.join();
  EXPECT_EQ(finished_at_return.load(), 1);
  EXPECT_EQ(held.status, CBUS_OK);
  EXPECT_EQ(held.reply, "held");
}

TEST_F(Bus, AfterAStopARequestNotReadWholeIsToldTheServiceIsShuttingDown) {
  // The third field is the request deadline in ms. Two minutes keep it from expiring, so only the
  // stop can end the half-sent request.
  cbus_limits limits{0, 0, 120000, 0, 0, 0, 0, 0, 0, 0};
  served s(unique_name("stoppartial"), 1, 0, &limits);
  ASSERT_NE(s.svc(), nullptr);
  int fd = raw_connect(s.name());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_bytes(fd, request_frame("echo", "half").substr(0, 8)));
  // Connections are taken in order, so once this is answered the half request was accepted.
  EXPECT_EQ(call(s.name(), "echo", "x").reply, "x");
  EXPECT_EQ(s.stop_and_wait(), 0);
  // The service sent this frame during the stop; it waits in the socket buffer, so it can still be
  // read after cbus_start has returned.
  frame f = read_frame(fd);
  close(fd);
  EXPECT_EQ(f.kind, uint32_t(CBUS_RSP_SHUTDOWN));
  EXPECT_EQ(raw_connect(s.name()), -1);
}

}  // namespace
