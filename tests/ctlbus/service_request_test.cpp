// Requests and replies through the bus service: bodies, frames, caps, deadlines, the io handle.
#include "service_test.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace {

using namespace std::chrono_literals;

TEST_F(Bus, BodyArrivesWholeAndNulTerminatedAndTheReplyComesBackByteForByte) {
  set_handler([](const std::string &command, cbus_io *io, int fd) {
    uint64_t len = 0;
    const char *p = cbus_io_read(io, &len);
    reply_text(io, fd, command + "|" + std::string(p, len) + (p[len] == '\0' ? "|nul" : "|no-nul"));
  });
  served s(unique_name("roundtrip"));
  ASSERT_NE(s.svc(), nullptr);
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
    ASSERT_EQ(cbus_call(s.name().c_str(), c.command.c_str(), c.body.data(), c.body.size(), 20000,
                        &reply, &len),
              CBUS_OK);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(std::string(reply, len), c.command + "|" + c.body + "|nul");
    EXPECT_EQ(reply[len], '\0');
    free(reply);
  }
}

// The serving callback comes once, on the thread of cbus_start, when requests are answered
// already; it can be set only before the start, and a start that serves nothing never calls it.
TEST_F(Bus, ServingCallbackComesOnceFromStartWhileRequestsAreAnswered) {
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
    g.reply = call(g.name, "echo", "up").reply;
    cbus_stop(g.svc);
  };
  ASSERT_EQ(cbus_set_serving_cb(got.svc, on_serving, &got), 0);
  EXPECT_EQ(cbus_start(got.svc), 0);
  EXPECT_EQ(got.calls, 1);
  EXPECT_TRUE(pthread_equal(got.thread, pthread_self()));
  EXPECT_EQ(got.reply, "up");
  errno = 0;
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
  cbus_start(none.svc);
  EXPECT_EQ(none.calls, 0);
  cbus_free(none.svc);
  errno = 0;
  EXPECT_EQ(cbus_set_serving_cb(nullptr, on_serving, &none), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(Bus, NoBodyReadsAsLengthZeroAndEmptyText) {
  set_handler([](const std::string &, cbus_io *io, int fd) {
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

TEST_F(Bus, ThirtyTwoConcurrentClientsAreAllAnsweredWithTheirOwnReply) {
  served s(unique_name("many"));
  ASSERT_NE(s.svc(), nullptr);
  std::vector<std::thread> clients;
  std::vector<call_result> results(32);
  for (int i = 0; i < 32; ++i)
    clients.emplace_back([&, i] { results[size_t(i)] = call(s.name(), "echo", "client " + std::to_string(i)); });
  for (auto &t : clients) t.join();
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(results[size_t(i)].status, CBUS_OK) << i;
    EXPECT_EQ(results[size_t(i)].reply, "client " + std::to_string(i));
  }
}

TEST_F(Bus, HalfAFrameOrSilenceFromOneClientDoesNotDelayOthers) {
  cbus_limits limits{0, 0, 120000, 0, 0, 0, 0, 0, 0, 0};
  served s(unique_name("halfframe"), 1, 0, &limits);  // one request thread only
  ASSERT_NE(s.svc(), nullptr);
  std::string frame_bytes = request_frame("echo", "finished later");
  int half = raw_connect(s.name());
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
  EXPECT_EQ(call(s.name(), "size", at_cap + "b").status, CBUS_ERR_PROTOCOL);

  // Refused on the header alone: the service does not wait for a body it will not take.
  int fd = raw_connect(s.name());
  ASSERT_GE(fd, 0);
  cbus_req_hdr hdr{CBUS_REQ_MAGIC, 4, 1ull << 30};
  ASSERT_TRUE(send_bytes(fd, std::string(reinterpret_cast<char *>(&hdr), sizeof hdr) + "size"));
  frame f = read_frame(fd);
  close(fd);
  EXPECT_EQ(f.kind, uint32_t(CBUS_RSP_TOO_LARGE));

  EXPECT_EQ(call(s.name(), "size", "abc").reply, "3");
  EXPECT_TRUE(err.has("request of 1048577 bytes from pid " + std::to_string(getpid()) +
                      " is over the 1048576-byte cap, dropped"));
}

TEST_F(Bus, RequestNotWholeByTheDeadlineIsDroppedAndTheServiceGoesOn) {
  cbus_limits limits{0, 0, 200, 0, 0, 0, 0, 0, 0, 0};
  served s(unique_name("deadline"), 1, 0, &limits);
  ASSERT_NE(s.svc(), nullptr);
  stderr_capture err;
  int fd = raw_connect(s.name());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_bytes(fd, request_frame("echo", "never finished").substr(0, 12)));
  frame f = read_frame(fd);
  EXPECT_EQ(f.kind, uint32_t(CBUS_RSP_DEADLINE));
  EXPECT_TRUE(read_frame(fd).eof);
  close(fd);
  EXPECT_EQ(call(s.name(), "echo", "still here").reply, "still here");
  EXPECT_TRUE(err.has("request from pid " + std::to_string(getpid()) + " not whole within 200 ms, dropped"));
}

TEST_F(Bus, MalformedFramesAreRefusedAndTheServiceGoesOn) {
  served s(unique_name("malformed"));
  ASSERT_NE(s.svc(), nullptr);
  cbus_req_hdr bad_magic{0x12345678u, 4, 0}, no_command{CBUS_REQ_MAGIC, 0, 0},
      long_command{CBUS_REQ_MAGIC, CBUS_COMMAND_MAX + 1, 0};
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

TEST_F(Bus, RequestThreadsHaveStacksForDeepJson) {
  set_handler([](const std::string &, cbus_io *io, int fd) {
    pthread_attr_t attr;
    size_t size = 0;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
    Json::Value root;
    Json::Reader reader;
    bool parsed = reader.parse(body_of(io), root, false);
    reply_text(io, fd, std::to_string(size) + (parsed ? " parsed" : " not parsed"));
  });
  std::string name = unique_name("stack");
  cbus_service *svc = cbus_create(name.c_str(), 2, 0, bus_handler);
  ASSERT_NE(svc, nullptr);
  call_result r{};
  std::thread client([&] {
    r = call(name, "parse", std::string(999, '[') + std::string(999, ']'));
    cbus_stop(svc);
  });
  // Threads made from here on default to small stacks, as on the appliance's C library: the
  // library has to ask for its own.
  pthread_attr_t small, saved;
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
  EXPECT_GE(std::stoul(r.reply), 1u << 20);
  EXPECT_NE(r.reply.find(" parsed"), std::string::npos) << r.reply;
}

}  // namespace
