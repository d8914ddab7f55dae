// Requests through the bus service: bodies, the serving callback, frames, caps and deadlines,
// many clients at once, deep documents.
#include "service_test.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <errno.h>
#include <pthread.h>
#include <unistd.h>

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
