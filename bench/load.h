// Load patterns shared by the benchmarks: timed single calls in interleaved batches, and rounds of
// many client threads.
#ifndef BENCH_LOAD_H
#define BENCH_LOAD_H

#include <ctlbus.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "stats.h"

namespace bench {

// One call; false when it failed.
using call_fn = std::function<bool()>;

// Runs each call n times and appends each duration (microseconds) to out; counts failures.
inline void timed_calls(const call_fn &once, int n, std::vector<double> &out, std::atomic<long> &failures) {
  for (int i = 0; i < n; ++i) {
    const auto t0 = clock_type::now();
    const bool ok = once();
    out.push_back(us_since(t0));
    if (!ok) failures++;
  }
}

// Calls per second of `threads` client threads making `calls` calls each. Each thread first gets
// its caller from make (which may open a connection of its own); the clock runs from the moment
// all have one until the last call is done.
inline double throughput(int threads, int calls, const std::function<call_fn()> &make,
                         std::atomic<long> &failures) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> clients;
  for (int t = 0; t < threads; ++t)
    clients.emplace_back([&] {
      const call_fn once = make();
      ready++;
      while (!go) std::this_thread::yield();
      for (int i = 0; i < calls; ++i)
        if (!once()) failures++;
    });
  while (ready < threads) std::this_thread::yield();
  const auto t0 = clock_type::now();
  go = true;
  for (auto &c : clients) c.join();
  return threads * calls / (us_since(t0) / 1e6);
}

// Round trips of each kind of call after a warm-up of each, the kinds taking turns call by call:
// whatever else the machine does in a moment falls on every kind alike, where turns by the batch
// let a busy second or a CPU's clock change land on one kind only. Element k holds kind k's
// durations (microseconds), calls of them in all.
inline std::vector<std::vector<double>> interleaved_round_trips(const std::vector<call_fn> &kinds,
                                                                int warmup, int calls,
                                                                std::atomic<long> &failures) {
  std::vector<double> ignored;
  std::vector<std::vector<double>> out(kinds.size());
  for (const call_fn &once : kinds) timed_calls(once, warmup, ignored, failures);
  for (auto &durations : out) durations.reserve(size_t(calls));
  for (int i = 0; i < calls; ++i)
    for (size_t k = 0; k < kinds.size(); ++k) timed_calls(kinds[k], 1, out[k], failures);
  return out;
}

// Throughput rounds (see throughput) of each kind, the kinds taking turns round by round; element
// k holds kind k's calls per second, one per round.
inline std::vector<std::vector<double>> interleaved_throughput(
    const std::vector<std::function<call_fn()>> &kinds, int rounds, int threads, int calls,
    std::atomic<long> &failures) {
  std::vector<std::vector<double>> out(kinds.size());
  for (int r = 0; r < rounds; ++r)
    for (size_t k = 0; k < kinds.size(); ++k)
      out[k].push_back(throughput(threads, calls, kinds[k], failures));
  return out;
}

// A cbus_call of command with body to service that must bring a reply of reply_len bytes.
inline call_fn bus_caller(std::string service, std::string command, std::string body,
                          size_t reply_len) {
  return [service, command, body, reply_len] {
    char *reply = nullptr;
    size_t len = 0;
    const bool ok = cbus_call(service.c_str(), command.c_str(), body.data(), body.size(), 5000,
                              &reply, &len) == CBUS_OK &&
                    len == reply_len;
    free(reply);
    return ok;
  };
}

}  // namespace bench

#endif
