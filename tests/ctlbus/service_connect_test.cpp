// Reaching the bus service: accepting up to the limit, a full backlog, a missing service, a
// client that times out.
#include "service_test.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace {

using namespace std::chrono_literals;

TEST_F(Bus, ConnectionsBeyondTheLimitAreRefusedAtAccept) {
  cbus_limits limits{0, 0, 120000, 2, 0, 0, 0, 0, 0, 0};
  served s(unique_name("connlimit"), 1, 0, &limits);
  ASSERT_NE(s.svc(), nullptr);
  int a = raw_connect(s.name()), b = raw_connect(s.name());
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_EQ(call(s.name(), "echo", "third").status, CBUS_ERR_REFUSED);
  close(a);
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
  EXPECT_EQ(call(s.name(), "slow", "", 200).status, CBUS_ERR_TIMEOUT);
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
  EXPECT_EQ(call(name, "echo", "no room", 300).status, CBUS_ERR_TIMEOUT);
  call_result waited{};
  std::thread caller([&] { waited = call(name, "echo", "room at last", 20000); });
  std::this_thread::sleep_for(100ms);  // the caller is waiting for room now
  for (int fd : queued) close(fd);
  std::thread serving([svc] { cbus_start(svc); });
  caller.join();
  EXPECT_EQ(waited.status, CBUS_OK);
  EXPECT_EQ(waited.reply, "room at last");
  cbus_stop(svc);
  serving.join();
  cbus_free(svc);
  cbus_sockaddr_done(dirfd);
}

TEST_F(Bus, CallToAMissingServiceIsNoService) {
  EXPECT_EQ(call(unique_name("absent"), "echo", "").status, CBUS_ERR_NO_SERVICE);
}

}  // namespace
