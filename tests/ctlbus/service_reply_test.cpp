// Replies of the bus service: empty ones, the cap, slow and vanished clients, the io handle.
#include "service_test.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace {

using namespace std::chrono_literals;

TEST_F(Bus, EmptyReplyIsAReplyAndAHangUpIsNoReply) {
  served s(unique_name("empty"));
  ASSERT_NE(s.svc(), nullptr);
  char *reply = nullptr;
  size_t len = 99;
  ASSERT_EQ(cbus_call(s.name().c_str(), "empty", nullptr, 0, 20000, &reply, &len), CBUS_OK);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(reply[0], '\0');
  free(reply);

  reply = reinterpret_cast<char *>(1);
  len = 99;
  EXPECT_EQ(cbus_call(s.name().c_str(), "noreply", nullptr, 0, 20000, &reply, &len),
            CBUS_ERR_NO_REPLY);
  EXPECT_EQ(reply, nullptr);
  EXPECT_EQ(len, 0u);
}

void big_reply(const std::string &, cbus_io *io, int fd) {
  size_t n = std::stoul(body_of(io));
  std::string data = pattern(n);
  cbus_io_realloc(io, 0);
  bool ok = true;
  for (size_t off = 0; off < n && ok; off += 1u << 20) {
    size_t part = std::min<size_t>(1u << 20, n - off);
    ok = cbus_io_write(io, data.data() + off, part) != 0;
  }
  if (!ok) {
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
  EXPECT_TRUE(r.reply == pattern(CBUS_MAX_REPLY_DEFAULT));
  EXPECT_EQ(call(s.name(), "big", std::to_string(CBUS_MAX_REPLY_DEFAULT + 1)).reply, "write failed");
}

TEST_F(Bus, AClientSlowToTakeALargeReplyDoesNotHoldTheRequestThread) {
  set_handler([](const std::string &command, cbus_io *io, int fd) {
    if (command == "big") return big_reply(command, io, fd);
    standard(command, io, fd);
  });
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
  ASSERT_FALSE(f.eof || f.timeout);
  EXPECT_EQ(f.kind, uint32_t(CBUS_RSP_REPLY));
  EXPECT_EQ(f.payload.size(), n);
  EXPECT_TRUE(f.payload == pattern(n));
}

TEST_F(Bus, ClientHangingUpBeforeTheReplyDoesNotKillTheService) {
  std::atomic<int> reply_result{1};
  std::atomic<bool> done{false};
  set_handler([&](const std::string &command, cbus_io *io, int fd) {
    if (command != "late") return standard(command, io, fd);
    pollfd p{fd, POLLRDHUP, 0};
    poll(&p, 1, 20000);  // until the client has gone
    std::string data(1u << 20, 'r');
    cbus_io_write(io, data.data(), data.size());
    reply_result = cbus_reply(io);  // SIGPIPE would end the test process here
    cbus_io_free(io);
    close(fd);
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
  for (int i = 0; i < 3; ++i) EXPECT_EQ(call(s.name(), "echo", "more").reply, "more");
  ASSERT_GE(kept.load(), 0);
  struct stat st;
  ASSERT_EQ(fstat(kept, &st), 0) << "the library closed the handler's descriptor";
  EXPECT_EQ(st.st_ino, kept_ino.load());
  close(kept);
}

TEST_F(Bus, AReplyIsSentOnceAndASecondCallIsAnError) {
  std::atomic<int> first{1}, second{1};
  set_handler([&](const std::string &, cbus_io *io, int fd) {
    cbus_io_write(io, "one", 3);
    first = cbus_reply(io);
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
  EXPECT_TRUE(read_frame(fd).eof) << "a second frame came";
  close(fd);
  EXPECT_EQ(first.load(), 0);
  EXPECT_EQ(second.load(), -1);
}

TEST_F(Bus, IoHandleWritesReallocatesAndKeepsToTheReplyCap) {
  std::vector<long long> results;
  set_handler([&](const std::string &, cbus_io *io, int fd) {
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
  set_handler([&](const std::string &, cbus_io *io, int fd) {
    results.push_back((long long)cbus_io_write(io, "", 0));                   // 1: empty, no failure
    results.push_back((long long)cbus_io_write(io, "0123456789abcdef", 16));  // 16: the cap
    results.push_back((long long)cbus_io_write(io, "!", 1));                  // 0: past it
    results.push_back(cbus_io_realloc(io, 17));                              // -1
    cbus_reply(io);
    cbus_io_free(io);
    close(fd);
  });
  cbus_limits limits{0, 16, 0, 0, 0, 0, 0, 0, 0, 0};
  served capped(unique_name("iocap"), 1, 0, &limits);
  ASSERT_NE(capped.svc(), nullptr);
  EXPECT_EQ(call(capped.name(), "x", "").reply, "0123456789abcdef");
  EXPECT_EQ(results, (std::vector<long long>{1, 16, 0, -1}));
}

}  // namespace
