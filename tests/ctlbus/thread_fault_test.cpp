// Threads the bus cannot start: pthread_create is interposed here and made to fail for the bus's
// own threads (the only ones made with attributes: their stack size is set), and the failure must
// be reported with its reason, not with whatever errno held before.
#include "bus_testkit.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace {

std::atomic<int> fail_with{0};     // the error to fail with; 0: none fails
std::atomic<int> fail_from{0};     // how many of the bus's threads start before they fail
std::atomic<int> bus_threads{0};   // started so far while failing is armed

}  // namespace

extern "C" int pthread_create(pthread_t *tid, const pthread_attr_t *attr, void *(*fn)(void *), void *arg) {
  using create_fn = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
  static const create_fn real = reinterpret_cast<create_fn>(dlsym(RTLD_NEXT, "pthread_create"));
  if (attr && fail_with.load() != 0 && bus_threads.fetch_add(1) >= fail_from.load()) return fail_with.load();
  return real(tid, attr, fn, arg);
}

namespace {

void arm(int err, int after) {
  bus_threads = 0;
  fail_from = after;
  fail_with = err;
}

struct start_case {
  const char *what;
  int workers;
  uint64_t flags;
  int fail_after;  // bus threads that start first
  int err;
  const char *line;
};

TEST(ThreadFaults, AStartThatCannotMakeAThreadFailsAndSaysWhy) {
  const start_case cases[] = {
      {"the first request thread", 2, 0, 0, EAGAIN, "cannot start a request thread: "},
      {"the second request thread", 2, 0, 1, EPERM, "cannot start a request thread: "},
      {"the signal thread", 2, CBUS_F_SIGNALS, 2, EAGAIN, "cannot start the signal thread: "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = unique_name("nothread");
    stderr_capture err;
    cbus_service *svc = cbus_create(name.c_str(), c.workers, c.flags, bus_handler);
    ASSERT_NE(svc, nullptr);
    errno = 0;  // what a reason taken from errno without setting it would read: "Success"
    arm(c.err, c.fail_after);
    const int started = cbus_start(svc);
    arm(0, 0);
    EXPECT_EQ(started, -1);
    cbus_free(svc);
    EXPECT_TRUE(err.has(std::string(c.line) + strerror(c.err)));
    EXPECT_EQ(err.text().find("Success"), std::string::npos) << err.text();
  }
}

TEST(ThreadFaults, ASubscriptionWithoutAnEventsThreadIsRefusedAndTheReasonLogged) {
  const std::string name = unique_name("noevents");
  stderr_capture err;
  {
    served s(name, 2);
    ASSERT_NE(s.svc(), nullptr);
    set_handler([](const std::string &, cbus_io *io, int fd) { reply_text(io, fd, "up"); });
    ASSERT_EQ(call(name, "x", "").reply, "up");
    arm(EAGAIN, 0);
    cbus_sub *sub = nullptr;
    EXPECT_EQ(cbus_subscribe(name.c_str(), "", 10000, &sub), CBUS_ERR_REFUSED);
    arm(0, 0);
    if (sub) cbus_sub_close(sub);
    EXPECT_EQ(call(name, "x", "").reply, "up");
    set_handler(nullptr);
  }
  EXPECT_TRUE(err.has(std::string("cannot start the events thread: ") + strerror(EAGAIN)));
}

}  // namespace
