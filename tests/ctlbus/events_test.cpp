// Subscriptions: events published by a service reach every subscriber in order; a subscriber that
// stops reading costs only its own queue, is told what it lost and is cut after the limit.
#include "bus_testkit.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

struct got_event {
  std::string name, data;
  uint64_t dropped;
};

cbus_limits limits_with(int queued, int timeout_ms) {
  cbus_limits l{};
  l.max_queued_events = queued;
  l.subscriber_timeout_ms = timeout_ms;
  return l;
}

cbus_sub *subscribe_to(const std::string &service, const char *event) {
  cbus_sub *sub = nullptr;
  int status = cbus_subscribe(service.c_str(), event, 20000, &sub);
  EXPECT_EQ(status, CBUS_OK) << cbus_strerror(status);
  return sub;
}

// Reads events until count came or the subscription ended; the status that ended it.
int read_events(cbus_sub *sub, size_t count, std::vector<got_event> &out, int timeout_ms = 20000) {
  while (out.size() < count) {
    cbus_event ev;
    int status = cbus_sub_next(sub, timeout_ms, &ev);
    if (status != CBUS_OK) return status;
    out.push_back({ev.name, std::string(ev.data, ev.len), ev.dropped});
  }
  return CBUS_OK;
}

std::string numbered(int i) { return "{\"n\": " + std::to_string(i) + "}"; }

int number_of(const got_event &e) {
  int n = -1;
  sscanf(e.data.c_str(), "{\"n\": %d}", &n);
  return n;
}

int publish(cbus_service *svc, const std::string &name, const std::string &data) {
  return cbus_publish(svc, name.c_str(), data.data(), data.size());
}

TEST(Events, EverySubscriberGetsItsEventsInOrder) {
  cbus_limits l = limits_with(4096, 0);
  served s(unique_name("events-order"), 2, 0, &l);
  cbus_sub *all = subscribe_to(s.name(), nullptr);
  cbus_sub *only_a = subscribe_to(s.name(), "a");
  ASSERT_TRUE(all && only_a);
  const int n = 3000;
  std::vector<got_event> got_all, got_a;
  std::thread reader([&] { read_events(all, n, got_all); });
  std::thread reader_a([&] { read_events(only_a, n / 2, got_a); });
  int expect_queued_a = 0, expect_queued_b = 0;
  for (int i = 0; i < n; ++i) {
    int queued = publish(s.svc(), i % 2 ? "b" : "a", numbered(i));
    (i % 2 ? expect_queued_b : expect_queued_a) += queued;
  }
  reader.join();
  reader_a.join();
  EXPECT_EQ(expect_queued_a, n);  // two subscribers for "a", one for "b"
  EXPECT_EQ(expect_queued_b, n / 2);
  ASSERT_EQ(got_all.size(), size_t(n));
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(number_of(got_all[i]), i);
    EXPECT_EQ(got_all[i].name, i % 2 ? "b" : "a");
    EXPECT_EQ(got_all[i].dropped, 0u);
  }
  ASSERT_EQ(got_a.size(), size_t(n / 2));
  for (int i = 0; i < n / 2; ++i) EXPECT_EQ(number_of(got_a[i]), 2 * i);
  cbus_sub_close(all);
  cbus_sub_close(only_a);
}

TEST(Events, PublishingWithoutSubscribersOrWithBadArgumentsQueuesNothing) {
  served s(unique_name("events-args"));
  EXPECT_EQ(publish(s.svc(), "x", "{}"), 0);
  EXPECT_EQ(cbus_publish(nullptr, "x", "{}", 2), -1);
  EXPECT_EQ(cbus_publish(s.svc(), "", "{}", 2), -1);
  EXPECT_EQ(cbus_publish(s.svc(), std::string(256, 'e').c_str(), "{}", 2), -1);
  EXPECT_EQ(cbus_publish(s.svc(), "x", nullptr, 2), -1);
  cbus_sub *sub = subscribe_to(s.name(), "x");
  ASSERT_TRUE(sub);
  EXPECT_EQ(publish(s.svc(), "y", "{}"), 0);
  EXPECT_EQ(cbus_publish(s.svc(), "x", nullptr, 0), 1);
  std::vector<got_event> got;
  ASSERT_EQ(read_events(sub, 1, got), CBUS_OK);
  EXPECT_EQ(got[0].name, "x");
  EXPECT_EQ(got[0].data, "");
  cbus_sub_close(sub);
}

// A stuck subscriber: never reads. Another subscriber and the publisher go on at full speed; the
// stuck one is cut once its queue has been full for the limit.
TEST(Events, AStuckSubscriberDelaysNeitherThePublisherNorAnotherAndIsCut) {
  stderr_capture err;
  cbus_limits l = limits_with(8, 5000);
  served s(unique_name("events-stuck"), 2, 0, &l);
  cbus_sub *stuck = subscribe_to(s.name(), nullptr);
  cbus_sub *live = subscribe_to(s.name(), nullptr);
  ASSERT_TRUE(stuck && live);
  // The live one must keep up with a queue of 8: it gets the events in bursts it can take.
  const int n = 2000;
  const std::string pad(1000, 'p');
  std::vector<got_event> got;
  std::atomic<int> read_count{0};
  std::thread reader([&] {
    while (got.size() < size_t(n)) {
      cbus_event ev;
      if (cbus_sub_next(live, 20000, &ev) != CBUS_OK) return;
      got.push_back({ev.name, std::string(ev.data, ev.len), ev.dropped});
      read_count.store(int(got.size()));
    }
  });
  for (int i = 0; i < n; ++i) {
    // Paced by what the live subscriber took, so its queue never fills; the stuck one's does.
    auto limit = clock_type::now() + 20s;
    while (i - read_count.load() >= 4) {
      ASSERT_LT(clock_type::now(), limit) << "the live subscriber stalled at " << i;
      std::this_thread::yield();
    }
    std::string data = "{\"n\": " + std::to_string(i) + ", \"pad\": \"" + pad + "\"}";
    publish(s.svc(), "e", data);
  }
  reader.join();
  bool cut_before = err.text().find("took no event") != std::string::npos;
  ASSERT_EQ(got.size(), size_t(n));
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(number_of(got[i]), i);
    EXPECT_EQ(got[i].dropped, 0u);
  }
  // A publisher or a live subscriber that waited for the stuck one would wait until it was cut.
  EXPECT_FALSE(cut_before) << "the live subscriber got its events only once the stuck one was cut";
  // The stuck one: what its socket held, then the end once it was cut.
  std::vector<got_event> stuck_got;
  ASSERT_TRUE(wait_for([&] { return err.text().find("took no event for 5000 ms") != std::string::npos; }, 20s))
      << err.text();
  EXPECT_EQ(read_events(stuck, n, stuck_got), CBUS_ERR_NO_REPLY);
  EXPECT_GT(stuck_got.size(), 0u);
  EXPECT_LT(stuck_got.size(), size_t(n));
  // In order, every gap told by the event after it (or by a report frame before it).
  int last = -1;
  uint64_t told = 0;
  for (const got_event &e : stuck_got) {
    told += e.dropped;
    if (e.name.empty()) continue;
    EXPECT_EQ(uint64_t(number_of(e) - last - 1), told) << "at " << number_of(e);
    last = number_of(e);
    told = 0;
  }
  // The live subscriber still gets what comes next.
  EXPECT_EQ(publish(s.svc(), "e", numbered(n)), 1);
  std::vector<got_event> more;
  ASSERT_EQ(read_events(live, 1, more), CBUS_OK);
  EXPECT_EQ(number_of(more[0]), n);
  cbus_sub_close(stuck);
  cbus_sub_close(live);
}

// A subscriber that pauses loses what its queue cannot hold and is told how many: every event is
// either read or counted, in order.
TEST(Events, ASubscriberThatPausesIsToldHowManyEventsItLost) {
  cbus_limits l = limits_with(8, 60000);
  served s(unique_name("events-drops"), 2, 0, &l);
  cbus_sub *sub = subscribe_to(s.name(), nullptr);
  ASSERT_TRUE(sub);
  const int n = 3000;
  const std::string pad(2000, 'p');
  int queued = 0;
  for (int i = 0; i < n; ++i)
    queued += publish(s.svc(), "e", "{\"n\": " + std::to_string(i) + ", \"pad\": \"" + pad + "\"}");
  EXPECT_LT(queued, n);
  // Every gap in the numbers is what the event after it, or a report frame before it, counted.
  std::vector<got_event> got;
  uint64_t dropped = 0, since_last = 0;
  int last = -1;
  for (;;) {
    cbus_event ev;
    int status = cbus_sub_next(sub, 2000, &ev);
    if (status == CBUS_ERR_TIMEOUT) break;
    ASSERT_EQ(status, CBUS_OK);
    dropped += ev.dropped;
    since_last += ev.dropped;
    if (ev.name[0] == '\0') {
      EXPECT_GT(ev.dropped, 0u);
      EXPECT_EQ(ev.len, 0u);
      continue;
    }
    got_event e{ev.name, std::string(ev.data, ev.len), ev.dropped};
    int num = number_of(e);
    EXPECT_EQ(uint64_t(num - last - 1), since_last) << "at " << num;
    since_last = 0;
    last = num;
    got.push_back(e);
  }
  EXPECT_EQ(got.size() + dropped, size_t(n));
  EXPECT_EQ(got.size(), size_t(queued));
  EXPECT_EQ(uint64_t(n - 1 - last), since_last);  // the last ones lost were reported on their own
  EXPECT_GT(dropped, 0u);
  // The next event after the report comes without a count.
  EXPECT_EQ(publish(s.svc(), "e", numbered(n)), 1);
  std::vector<got_event> next;
  ASSERT_EQ(read_events(sub, 1, next), CBUS_OK);
  EXPECT_EQ(number_of(next[0]), n);
  EXPECT_EQ(next[0].dropped, 0u);
  cbus_sub_close(sub);
}

// A subscription holds a connection slot but neither a request thread nor a request deadline.
TEST(Events, SubscriptionsHoldConnectionSlotsButNoDeadlineNorThread) {
  set_handler([](const std::string &, cbus_io *io, int fd) { reply_text(io, fd, "pong"); });
  cbus_limits l{};
  l.max_connections = 3;
  l.request_timeout_ms = 200;
  served s(unique_name("events-slots"), 1, 0, &l);
  std::vector<cbus_sub *> subs;
  for (int i = 0; i < 3; ++i) subs.push_back(subscribe_to(s.name(), nullptr));
  cbus_sub *extra = nullptr;
  EXPECT_EQ(cbus_subscribe(s.name().c_str(), nullptr, 5000, &extra), CBUS_ERR_REFUSED);
  EXPECT_EQ(call(s.name(), "ping", "").status, CBUS_ERR_REFUSED);
  std::this_thread::sleep_for(600ms);  // three request deadlines
  EXPECT_EQ(publish(s.svc(), "e", "{}"), 3);
  for (cbus_sub *sub : subs) {
    std::vector<got_event> got;
    EXPECT_EQ(read_events(sub, 1, got), CBUS_OK);
  }
  // A subscriber that hangs up gives its slot back; the one request thread was never held.
  cbus_sub_close(subs.back());
  subs.pop_back();
  EXPECT_TRUE(wait_for([&] { return call(s.name(), "ping", "", 5000).reply == "pong"; }));
  for (cbus_sub *sub : subs) cbus_sub_close(sub);
}

TEST(Events, StoppingTheServiceEndsEverySubscription) {
  served s(unique_name("events-stop"));
  cbus_sub *a = subscribe_to(s.name(), nullptr), *b = subscribe_to(s.name(), "x");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(publish(s.svc(), "x", "{\"last\": true}"), 2);
  EXPECT_EQ(s.stop_and_wait(), 0);
  EXPECT_EQ(publish(s.svc(), "x", "{}"), -1);
  for (cbus_sub *sub : {a, b}) {
    std::vector<got_event> got;
    EXPECT_EQ(read_events(sub, 2, got), CBUS_ERR_NO_SERVICE);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, "{\"last\": true}");
    cbus_sub_close(sub);
  }
}

TEST(Events, SubscribingToNoServiceOrWithBadArguments) {
  cbus_sub *sub = reinterpret_cast<cbus_sub *>(1);
  EXPECT_EQ(cbus_subscribe(unique_name("events-none").c_str(), nullptr, 2000, &sub), CBUS_ERR_NO_SERVICE);
  EXPECT_EQ(sub, nullptr);
  EXPECT_EQ(cbus_subscribe("bad/name", nullptr, 2000, &sub), CBUS_ERR_INVALID);
  served s(unique_name("events-badsub"));
  EXPECT_EQ(cbus_subscribe(s.name().c_str(), std::string(256, 'e').c_str(), 2000, &sub), CBUS_ERR_INVALID);
  // A subscribe frame with a body is malformed.
  int fd = raw_connect(s.name());
  ASSERT_GE(fd, 0);
  cbus_req_hdr h{CBUS_SUB_MAGIC, 1, 2};
  ASSERT_TRUE(send_bytes(fd, std::string(reinterpret_cast<const char *>(&h), sizeof h) + "x{}"));
  frame f = read_frame(fd);
  EXPECT_EQ(f.kind, uint32_t(CBUS_RSP_MALFORMED));
  close(fd);
}

// ctlbus listen: one line per event on a pipe; SIGTERM ends it with 0, the service stopping with 4.
struct listener {
  pid_t pid = -1;
  int out = -1;
  std::string text;
  bool read_lines(size_t lines, std::chrono::milliseconds limit = 20s) {
    auto end = clock_type::now() + limit;
    while (size_t(std::count(text.begin(), text.end(), '\n')) < lines) {
      pollfd p{out, POLLIN, 0};
      if (clock_type::now() >= end || poll(&p, 1, 200) < 0) return false;
      char buf[4096];
      if (p.revents) {
        ssize_t n = read(out, buf, sizeof buf);
        if (n <= 0) return false;
        text.append(buf, size_t(n));
      }
    }
    return true;
  }
  int wait_exit() {
    int st = 0;
    waitpid(pid, &st, 0);
    close(out);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
};

listener start_listen(const std::vector<std::string> &args) {
  int p[2];
  EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
  listener l;
  // Made before the fork: the child of a process whose service threads run may only exec.
  std::vector<char *> argv{const_cast<char *>(CTLBUS_CLI)};
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  l.pid = fork();
  if (l.pid == 0) {
    dup2(p[1], STDOUT_FILENO);
    execv(CTLBUS_CLI, argv.data());
    _exit(127);
  }
  close(p[1]);
  l.out = p[0];
  return l;
}

int subscribers_of(cbus_service *svc) { return publish(svc, "probe", "{}"); }

TEST(Events, ListenPrintsOneJsonLinePerEventUntilSigterm) {
  served s(unique_name("events-cli"));
  listener l = start_listen({"listen", s.name(), "wan.state"});
  ASSERT_TRUE(wait_for([&] { return cbus_publish(s.svc(), "wan.state", "0", 1) == 1; }));
  ASSERT_TRUE(l.read_lines(1));
  publish(s.svc(), "other", "{\"x\": 1}");
  publish(s.svc(), "wan.state", "{ \"ifname\" : \"eth0\",\n \"new\" : \"offline\" }");
  publish(s.svc(), "wan.state", "not json \"quoted\"");
  ASSERT_TRUE(l.read_lines(3)) << l.text;
  EXPECT_EQ(l.text,
            "{\"event\":\"wan.state\",\"data\":0}\n"
            "{\"event\":\"wan.state\",\"data\":{\"ifname\":\"eth0\",\"new\":\"offline\"}}\n"
            "{\"event\":\"wan.state\",\"data\":\"not json \\\"quoted\\\"\"}\n");
  kill(l.pid, SIGTERM);
  EXPECT_EQ(l.wait_exit(), 0);
}

TEST(Events, ListenEndsWithStatusFourWhenTheServiceStops) {
  served s(unique_name("events-cli-stop"));
  listener l = start_listen({"listen", s.name()});
  ASSERT_TRUE(wait_for([&] { return subscribers_of(s.svc()) == 1; }));
  s.stop_and_wait();
  EXPECT_EQ(l.wait_exit(), 4);
  listener none = start_listen({"listen", unique_name("events-cli-none")});
  EXPECT_EQ(none.wait_exit(), 4);
  listener usage = start_listen({"listen"});
  EXPECT_EQ(usage.wait_exit(), 2);
}

// --reconnect: the service stopping, or not there yet, is waited for; the same listener prints the
// events of the next service of that name.
TEST(Events, ListenWithReconnectFollowsTheServiceAcrossARestart) {
  const std::string name = unique_name("events-cli-again");
  listener l = start_listen({"listen", name, "--reconnect"});
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    served s(name);
    ASSERT_NE(s.svc(), nullptr);
    const std::string data = "{\"round\":" + std::to_string(round) + "}";
    ASSERT_TRUE(wait_for([&] { return publish(s.svc(), "tick", data) == 1; }));
    ASSERT_TRUE(l.read_lines(size_t(round) + 1)) << l.text;
  }  // the service stops here, with the listener subscribed
  EXPECT_EQ(l.text, "{\"event\":\"tick\",\"data\":{\"round\":0}}\n{\"event\":\"tick\",\"data\":{\"round\":1}}\n");
  EXPECT_TRUE(wait_for([&] { return waitpid(l.pid, nullptr, WNOHANG) == 0; }));  // still waiting
  kill(l.pid, SIGTERM);
  EXPECT_EQ(l.wait_exit(), 0);
}

// On a terminal an event is indented, one member a line, and the data's time is local time.
TEST(Events, ListenOnATerminalIndentsAndShowsTheTime) {
  served s(unique_name("events-cli-tty"));
  // Made before the fork: the service's threads run, so the child may only exec (a setenv there
  // could wait for ever on an allocator lock that one of them held at the fork).
  std::vector<std::string> env{"TZ=UTC"};
  for (char **e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "TZ=", 3) != 0) env.emplace_back(*e);
  std::vector<char *> envp;
  for (std::string &e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string name = s.name();
  char *argv[] = {const_cast<char *>(CTLBUS_CLI), const_cast<char *>("listen"), const_cast<char *>(name.c_str()),
                  nullptr};
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execve(CTLBUS_CLI, argv, envp.data());
    _exit(127);
  }
  listener l;
  l.pid = pid;
  l.out = master;
  ASSERT_TRUE(wait_for([&] {
    return publish(s.svc(), "wan.state", R"({"ifname":"eth0","time":1767430408123})") == 1;
  })) << "never subscribed; the listener wrote: " << (l.read_lines(1, 1s), l.text);
  publish(s.svc(), "other", "text");
  ASSERT_TRUE(l.read_lines(11)) << l.text;
  l.text.erase(std::remove(l.text.begin(), l.text.end(), '\r'), l.text.end());
  EXPECT_EQ(l.text,
            "{\n"
            "  \"event\": \"wan.state\",\n"
            "  \"data\": {\n"
            "    \"ifname\" : \"eth0\",\n"
            "    \"time\" : \"2026-01-03 08:53:28.123 +0000\"\n"
            "  }\n"
            "}\n"
            "{\n"
            "  \"event\": \"other\",\n"
            "  \"data\": \"text\"\n"
            "}\n")
      << l.text;
  kill(pid, SIGTERM);
  EXPECT_EQ(l.wait_exit(), 0);
}

}  // namespace
