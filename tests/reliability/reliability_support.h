// The installed daemon run on the WAN setup double for the reliability tests, and what they read
// back: replies checked for their frame, the daemon's standard error, percentiles.
#ifndef WMD_RELIABILITY_SUPPORT_H
#define WMD_RELIABILITY_SUPPORT_H

#include <bus_testkit.h>
#include <json/json.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "test_root.h"

namespace reliability {

inline const std::string kService = "VeltoWmd";

// The double's script: two ports in the device information, so that a reload makes objects.
extern const std::string kTwoPorts;

class ReliabilityTest : public e2e::DaemonTest {
 protected:
  // Starts `velto_wmd -f` on the double and waits until it serves. The script members of the
  // first start hold for every start of the test.
  // Null (with a failure recorded) when it does not come up. in_child runs in its process before exec.
  std::unique_ptr<process> start_daemon(const std::string &script_members = kTwoPorts,
                                        const std::function<void()> &in_child = {});
  // Sends SIGTERM and checks the orderly end: status 0 and the STOP line last in the log.
  void stop_daemon(process &daemon);
  // What the daemon wrote to its standard output and error (of the latest start).
  std::string daemon_output() const { return read_file(out_path("daemon.out")); }

 private:
  std::vector<std::string> env_;  // the double stands in once per test, for every start
};

// A reply of a JSON command: an object whose "data"."command" is `command` and whose "error",
// when present, is an integer. The parsed reply goes to *out.
::testing::AssertionResult well_formed(const std::string &reply, const std::string &command,
                                       Json::Value *out = nullptr);

// A call to the daemon's service through the bus library.
call_result call_wmd(const std::string &command, const std::string &body, int timeout_ms = 30000);

// Checks the double's journal of a daemon's whole life: every object made, by a request or a
// reload, destroyed exactly once, and the next-hop test stopped last. Returns the objects made.
size_t expect_destroyed_once_then_stopped(const std::vector<std::string> &journal);


// The value below which p of the samples lie (nearest rank); samples need not be sorted.
double percentile(std::vector<double> samples, double p);

}  // namespace reliability

#endif
