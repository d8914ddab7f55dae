// Round trip and throughput of cbus_call to an echo service of libctlbus, against a minimal
// connect-per-request Unix-socket request/reply (one server thread with blocking accept, read and
// write) with the same frame sizes, both measured in this run, in interleaved batches.
#include <ctlbus.h>
#include <velto/paths.h>

#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kRequestBody = 60;
constexpr size_t kReplyBody = 600;
constexpr size_t kHeader = 16;  // both frame headers of the bus are 16 bytes; the baseline's too
constexpr int kBatches = 20;
constexpr int kBatchCalls = 1000;
constexpr int kWarmup = 1000;
constexpr int kThreads = 16;
constexpr int kThreadCalls = 1000;
constexpr int kRounds = 5;
const char kCommand[] = "echo";

using clock_type = std::chrono::steady_clock;

void echo_handler(const char *, cbus_io *io, int fd) {
  uint64_t len = 0;
  const char *body = cbus_io_read(io, &len);
  cbus_io_realloc(io, 0);
  for (size_t i = 0; i < kReplyBody / kRequestBody; ++i) cbus_io_write(io, body, len);
  cbus_reply(io);
  cbus_io_free(io);
  close(fd);
}

// Moves all n bytes with op (read or send), a part at a time.
template <class Op>
bool whole(Op op, char *p, size_t n) {
  while (n > 0) {
    ssize_t r = op(p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

bool read_full(int fd, char *p, size_t n) {
  return whole([fd](char *q, size_t m) { return read(fd, q, m); }, p, n);
}

bool write_full(int fd, const char *p, size_t n) {
  return whole([fd](char *q, size_t m) { return send(fd, q, m, MSG_NOSIGNAL); }, const_cast<char *>(p), n);
}

sockaddr_un address(const std::string &path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// The baseline: a header carrying the payload length, then the payload, each way.
class baseline_server {
 public:
  explicit baseline_server(std::string path) : path_(std::move(path)) {
    unlink(path_.c_str());
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = address(path_);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(fd_, SOMAXCONN) != 0) {
      perror("baseline server");
      exit(1);
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~baseline_server() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
    unlink(path_.c_str());
  }

 private:
  void serve() {
    std::string reply(kHeader + kReplyBody, 'r');
    char request[kHeader + sizeof kCommand - 1 + kRequestBody];
    while (!stop_) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      if (read_full(c, request, kHeader)) {
        uint64_t len = 0;
        memcpy(&len, request + 8, sizeof len);
        if (len <= sizeof request - kHeader && read_full(c, request + kHeader, size_t(len))) {
          uint64_t out = kReplyBody;
          memcpy(&reply[8], &out, sizeof out);
          write_full(c, reply.data(), reply.size());
        }
      }
      close(c);
    }
  }
  std::string path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

bool baseline_call(const sockaddr_un &addr, const char *request, size_t request_len, char *reply) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool ok = fd >= 0 && connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0 &&
            write_full(fd, request, request_len) && read_full(fd, reply, kHeader + kReplyBody);
  if (fd >= 0) close(fd);
  return ok;
}

struct stats {
  double median, p99;
};

stats summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  const std::string name = "bench-echo-" + std::to_string(getpid());
  const std::string baseline_path = std::string(VELTO_CTLBUS_DIR) + "/bench-baseline-" +
                                    std::to_string(getpid()) + ".sock";
  cbus_service *svc = cbus_create(name.c_str(), 4, 0, echo_handler);  // 4 threads, as the daemon
  if (!svc) return 1;
  std::thread serving([svc] { cbus_start(svc); });
  baseline_server baseline(baseline_path);
  const sockaddr_un baseline_addr = address(baseline_path);

  const std::string body(kRequestBody, 'q');
  std::string baseline_request(kHeader, '\0');
  uint64_t payload = sizeof kCommand - 1 + kRequestBody;
  memcpy(&baseline_request[8], &payload, sizeof payload);
  baseline_request += kCommand + body;

  std::atomic<long> failures{0};
  auto bus_once = [&] {
    char *reply = nullptr;
    size_t len = 0;
    if (cbus_call(name.c_str(), kCommand, body.data(), body.size(), 5000, &reply, &len) != CBUS_OK ||
        len != kReplyBody)
      failures++;
    free(reply);
  };
  auto baseline_once = [&] {
    char reply[kHeader + kReplyBody];
    if (!baseline_call(baseline_addr, baseline_request.data(), baseline_request.size(), reply)) failures++;
  };

  auto timed = [](const std::function<void()> &once, int n, std::vector<double> &out) {
    for (int i = 0; i < n; ++i) {
      auto t0 = clock_type::now();
      once();
      out.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - t0).count());
    }
  };

  std::vector<double> ignored, bus_us, base_us;
  timed(bus_once, kWarmup, ignored);
  timed(baseline_once, kWarmup, ignored);
  for (int b = 0; b < kBatches; ++b) {
    timed(bus_once, kBatchCalls, bus_us);
    timed(baseline_once, kBatchCalls, base_us);
  }
  stats bus = summarise(bus_us), base = summarise(base_us);

  auto throughput = [](const std::function<void()> &once) {
    std::vector<std::thread> clients;
    auto t0 = clock_type::now();
    for (int t = 0; t < kThreads; ++t)
      clients.emplace_back([&] {
        for (int i = 0; i < kThreadCalls; ++i) once();
      });
    for (auto &c : clients) c.join();
    double s = std::chrono::duration<double>(clock_type::now() - t0).count();
    return kThreads * kThreadCalls / s;
  };
  std::vector<double> bus_rate, base_rate;
  for (int r = 0; r < kRounds; ++r) {
    bus_rate.push_back(throughput(bus_once));
    base_rate.push_back(throughput(baseline_once));
  }
  double bus_cps = median(bus_rate), base_cps = median(base_rate);

  cbus_stop(svc);
  serving.join();
  cbus_free(svc);

  printf("FIGURE bus_rtt_echo value=%.2fus baseline=%.2fus ratio=%.2f goal=<=1.5\n", bus.median,
         base.median, bus.median / base.median);
  printf("  p99 bus_rtt_echo value=%.2fus baseline=%.2fus (%d calls each in %d interleaved batches "
         "of %d, request body %zu B, reply body %zu B)\n",
         bus.p99, base.p99, kBatches * kBatchCalls, kBatches, kBatchCalls, kRequestBody, kReplyBody);
  printf("FIGURE bus_16c_echo value=%.0fcalls/s baseline=%.0fcalls/s ratio=%.2f goal=>=0.7\n",
         bus_cps, base_cps, bus_cps / base_cps);
  printf("  (%d client threads x %d calls, median of %d interleaved rounds; bus service with 4 "
         "request threads, baseline with one server thread)\n",
         kThreads, kThreadCalls, kRounds);
  if (failures) {
    printf("failed calls: %ld\n", failures.load());
    return 1;
  }
  return 0;
}
