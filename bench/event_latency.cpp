// Bus events: the time from a cbus_publish call to the subscriber's cbus_sub_next returning it,
// against the same bytes written to a Unix socket pair and read by a thread blocked on it (the
// floor of any hand-over between threads through the kernel); and what a cbus_publish call costs
// its caller (the WAN monitor's thread) with 100 subscribers, against the call with none.
#include <ctlbus.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "stats.h"
#include "subscribers.h"

namespace {

using namespace bench;

constexpr int kEvents = 5000;
constexpr int kWarmup = 500;
constexpr int kCallRounds = 20000;
constexpr int kSubscribers = 100;

int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The event as the daemon sends it, with the send time in front.
std::string event_text(int64_t t) {
  char head[32];
  snprintf(head, sizeof head, "%020lld", (long long)t);
  return std::string(head) +
         R"({"ifname":"eth1","gateway":"192.0.2.1","old":"online","new":"offline",)"
         R"("reason":"3 probes lost in a row","time":1797829564920})";
}

int64_t sent_at(const char *data) { return strtoll(std::string(data, 20).c_str(), nullptr, 10); }

void no_handler(const char *, cbus_io *io, int fd) {
  cbus_io_free(io);
  close(fd);
}

// One event at a time: the next is published once the last was read, as state changes come.
std::vector<double> bus_latency(cbus_service *svc, const std::string &name) {
  cbus_sub *sub = nullptr;
  if (cbus_subscribe(name.c_str(), "wan.state", 5000, &sub) != CBUS_OK) return {};
  std::vector<double> us;
  std::atomic<int> read{0};
  std::thread reader([&] {
    cbus_event ev;
    for (int i = 0; i < kWarmup + kEvents; ++i) {
      if (cbus_sub_next(sub, 10000, &ev) != CBUS_OK) break;
      double d = double(now_ns() - sent_at(ev.data)) / 1000.0;
      if (i >= kWarmup) us.push_back(d);
      read.store(i + 1, std::memory_order_release);
    }
  });
  for (int i = 0; i < kWarmup + kEvents; ++i) {
    std::string text = event_text(now_ns());
    cbus_publish(svc, "wan.state", text.data(), text.size());
    while (read.load(std::memory_order_acquire) <= i) std::this_thread::yield();
  }
  reader.join();
  cbus_sub_close(sub);
  return us;
}

std::vector<double> socketpair_latency() {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return {};
  std::vector<double> us;
  std::atomic<int> read{0};
  const size_t len = event_text(0).size();
  std::thread reader([&] {
    std::vector<char> buf(len);
    for (int i = 0; i < kWarmup + kEvents; ++i) {
      pollfd p{sv[1], POLLIN, 0};
      poll(&p, 1, 10000);
      size_t got = 0;
      while (got < len) {
        ssize_t n = recv(sv[1], buf.data() + got, len - got, 0);
        if (n <= 0) return;
        got += size_t(n);
      }
      double d = double(now_ns() - sent_at(buf.data())) / 1000.0;
      if (i >= kWarmup) us.push_back(d);
      read.store(i + 1, std::memory_order_release);
    }
  });
  for (int i = 0; i < kWarmup + kEvents; ++i) {
    std::string text = event_text(now_ns());
    if (send(sv[0], text.data(), text.size(), MSG_NOSIGNAL) != ssize_t(text.size())) break;
    while (read.load(std::memory_order_acquire) <= i) std::this_thread::yield();
  }
  reader.join();
  close(sv[0]);
  close(sv[1]);
  return us;
}

// The caller's time in cbus_publish, one call after the other, paced so that no queue fills.
double publish_call_us(cbus_service *svc) {
  std::vector<double> us;
  for (int i = 0; i < kCallRounds; ++i) {
    std::string text = event_text(now_ns());
    auto t0 = clock_type::now();
    cbus_publish(svc, "wan.state", text.data(), text.size());
    us.push_back(us_since(t0));
    if (i % 64 == 63) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return median(us);
}

}  // namespace

int main() {
  print_load("start");
  const std::string name = "bench-events-" + std::to_string(getpid());
  cbus_service *svc = cbus_create(name.c_str(), 4, 0, no_handler);
  if (!svc) return 1;
  cbus_limits limits{};
  limits.max_queued_events = 4096;
  cbus_set_limits(svc, &limits);
  std::thread serving([svc] { cbus_start(svc); });

  std::vector<double> bus = bus_latency(svc, name), floor = socketpair_latency();
  if (bus.size() != size_t(kEvents) || floor.size() != size_t(kEvents)) {
    fprintf(stderr, "bench: events lost (%zu and %zu of %d)\n", bus.size(), floor.size(), kEvents);
    return 1;
  }

  const double alone = publish_call_us(svc);
  double with_subs;
  {
    bench::reading_subscribers subs(name, "wan.state", kSubscribers);
    if (!subs.ok()) return 1;
    with_subs = publish_call_us(svc);
  }
  cbus_stop(svc);
  serving.join();
  cbus_free(svc);

  print_load("end");
  figure("event_latency", median(bus), median(floor), "us", "<=4");
  printf("  p99 event_latency value=%.2fus baseline=%.2fus (%d events one at a time, %zu-byte data; "
         "baseline: the bytes through a socket pair to a thread in poll)\n",
         p99(bus), p99(floor), kEvents, event_text(0).size());
  figure("publish_call_100_subscribers", with_subs, alone, "us", "value<=100us");
  printf("  (median of %d cbus_publish calls with %d subscribers reading, against the call with none)\n",
         kCallRounds, kSubscribers);
  return 0;
}
