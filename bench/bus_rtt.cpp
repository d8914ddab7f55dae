// Round trip and throughput of cbus_call to an echo service of libctlbus, against the minimal
// exchange (baseline.h) with the same frame sizes, its server on a thread of this process as the
// echo service is; both measured in this run, taking turns call by call.
#include <ctlbus.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "baseline.h"
#include "load.h"
#include "proc.h"
#include "stats.h"

namespace {

using namespace bench;

constexpr size_t kRequestBody = 60;
constexpr size_t kReplyBody = 600;
constexpr int kCalls = 20000;
constexpr int kWarmup = 1000;
constexpr int kThreads = 16;
constexpr int kThreadCalls = 1000;
constexpr int kRounds = 5;
const char kCommand[] = "echo";

void echo_handler(const char *, cbus_io *io, int fd) {
  uint64_t len = 0;
  const char *body = cbus_io_read(io, &len);
  cbus_io_realloc(io, 0);
  for (size_t i = 0; i < kReplyBody / kRequestBody; ++i) cbus_io_write(io, body, len);
  cbus_reply(io);
  cbus_io_free(io);
  close(fd);
}

}  // namespace

int main() {
  print_load("start");
  temp_dir tmp;
  const std::string name = "bench-echo-" + std::to_string(getpid());
  cbus_service *svc = cbus_create(name.c_str(), 4, 0, echo_handler);  // 4 threads, as the daemon
  if (!svc) return 1;
  std::thread serving([svc] { cbus_start(svc); });
  baseline_server base_server(tmp / "base.sock", kReplyBody, baseline_server::where::thread);
  const baseline_client base(tmp / "base.sock", kCommand, kRequestBody, kReplyBody);

  std::atomic<long> failures{0};
  const call_fn bus_once = bus_caller(name, kCommand, std::string(kRequestBody, 'q'), kReplyBody);
  const call_fn base_once = [&base] { return base.call(); };
  const auto rtt = interleaved_round_trips({bus_once, base_once}, kWarmup, kCalls, failures);
  const auto rate = interleaved_throughput({[&] { return bus_once; }, [&] { return base_once; }},
                                           kRounds, kThreads, kThreadCalls, failures);

  cbus_stop(svc);
  serving.join();
  cbus_free(svc);

  print_load("end");
  figure("bus_rtt_echo", median(rtt[0]), median(rtt[1]), "us", "<=1.3");
  printf("  p99 bus_rtt_echo value=%.2fus baseline=%.2fus (%d calls each, taking turns call by call, "
         "request body %zu B, reply body %zu B)\n",
         p99(rtt[0]), p99(rtt[1]), kCalls, kRequestBody, kReplyBody);
  figure("bus_16c_echo", median(rate[0]), median(rate[1]), "calls/s", ">=0.7", 0);
  printf("  (%d client threads x %d calls, median of %d interleaved rounds; bus service with 4 "
         "request threads, baseline with one server thread)\n",
         kThreads, kThreadCalls, kRounds);
  if (failures) {
    printf("failed calls: %ld\n", failures.load());
    return 1;
  }
  return 0;
}
