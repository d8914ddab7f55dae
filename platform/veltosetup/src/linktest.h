// The run machinery of the two background link tests (nexthop_scan.cpp, rglink_ping.cpp): a run's
// thread, socket and wake pipe, its result file under the run folder, and the one registry of runs
// that the library stops and joins before static destruction.
#ifndef VELTOSETUP_LINKTEST_H
#define VELTOSETUP_LINKTEST_H

#include <json/json.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "logstream.h"

namespace velto::setup {

using test_clock = std::chrono::steady_clock;

// How long a probe waits for its answer.
constexpr auto kAnswerWait = std::chrono::seconds(1);

// Replaces path's content as a whole, so that a reader never sees half a document.
void write_result(const std::string &path, const Json::Value &doc);

Json::Int64 unix_now();

// One test run: its thread, its socket and the pipe that wakes it to stop.
struct run {
  int sock = -1;
  int wake[2] = {-1, -1};
  std::atomic<bool> finished{false};
  std::thread thread;

  ~run();  // joins the thread, then closes the descriptors
  void stop();
  // The wake pipe; false when it cannot be made.
  bool open_wake();
  // 1 when sock has something (data or a queued error), 0 at the deadline, -1 when stopped.
  int wait(test_clock::time_point deadline);
  // Waits until the deadline, dropping whatever arrives meanwhile; -1 when stopped.
  int pause(test_clock::time_point deadline);
};

// The end of a run. It is marked finished before its result shows in the file or the log, so that
// whoever reads either may start the next run at once and not find this one busy. A start that
// replaces a finished run joins its thread first, so these last writes come before the new run's.
// doc gets "state", "result" and "finished".
void end_run(run &r, const std::string &path, Json::Value &doc, const char *state, log_level level,
             const std::string &result);

// Every run of the process. Once closed (the process is exiting) no run starts.
struct tests {
  std::mutex lock;
  std::unique_ptr<run> nexthop;
  std::map<int, std::unique_ptr<run>> rglinks;
  bool closed = false;
};

tests &the_tests();
// Called by every start: arranges that the runs end before static destruction reaches what they
// use.
void touch_guard();

}  // namespace velto::setup

#endif
