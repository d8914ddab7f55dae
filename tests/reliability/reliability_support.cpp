/*
 * Runs the daemon for a test and judges what it leaves behind. A test starts the daemon, sends it
 * calls, then stops it; the checks read the replies, the log and the double's journal. Failures
 * are recorded as test failures rather than thrown, so a caller must test the returned pointer
 * before using the daemon.
 */
#include "reliability_support.h"

#include <signal.h>

#include <algorithm>
#include <cmath>

namespace reliability {

const std::string kTwoPorts =
    R"("wan_info": {"map": {"p0": {"ifname": "wan0", "ip4_gw": "192.0.2.1", "isp_bw": 1000},
                           "p1": {"ifname": "wan1", "ip4_gw": "192.0.2.2", "isp_bw": 2000}}})";

std::unique_ptr<process> ReliabilityTest::start_daemon(const std::string &script_members,
                                                       const std::function<void()> &in_child) {
  if (env_.empty()) env_ = double_env(script_members);
  auto daemon = std::make_unique<process>(std::vector<std::string>{e2e::kWmd, "-f"}, env_,
                                               out_path("daemon.out"), dir_, in_child);
  if (!wait_serving(daemon->pid())) {
    ADD_FAILURE() << "the daemon does not serve:\n" << daemon_output();
    return nullptr;
  }
  return daemon;
}

void ReliabilityTest::stop_daemon(process &daemon) {
  daemon.signal(SIGTERM);
  const exit_info end = daemon.wait();
  EXPECT_TRUE(end.exited) << "signal " << end.signo << "\n" << daemon_output();
  EXPECT_EQ(end.code, 0) << daemon_output();
  const std::vector<std::string> lines = e2e::log_lines();
  // ASSERT keeps back() off an empty vector, but it leaves only this function: the calling test
  // runs on.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), debug_line("===== Velto_WMD STOP ====="));
}

::testing::AssertionResult well_formed(const std::string &reply, const std::string &command,
                                       Json::Value *out) {
  Json::Value root;
  Json::Reader reader;
  if (!reader.parse(reply, root, false) || !root.isObject())
    return ::testing::AssertionFailure() << "no JSON object: " << reply.substr(0, 200);
  const Json::Value &data = root["data"];
  if (!data.isObject() || !data["command"].isString() || data["command"].asString() != command)
    return ::testing::AssertionFailure() << "does not name " << command << ": " << reply.substr(0, 200);
  if (root.isMember("error") && !root["error"].isInt())
    return ::testing::AssertionFailure() << "\"error\" is no integer: " << reply.substr(0, 200);
  // Written only once every check has passed, so on failure the caller's value stays as it was.
  if (out) *out = root;
  return ::testing::AssertionSuccess();
}

call_result call_wmd(const std::string &command, const std::string &body, int timeout_ms) {
  return call(kService, command, body, timeout_ms);
}

size_t expect_destroyed_once_then_stopped(const std::vector<std::string> &journal) {
  std::vector<unsigned long> made = created_ids(journal), gone = destroyed_ids(journal);
  std::sort(made.begin(), made.end());
  std::sort(gone.begin(), gone.end());
  // Compared sorted, so order is free but repeats count: made 1, 2 against gone 1, 2, 2 fails, as
  // does a missing id.
  EXPECT_EQ(gone, made);
  EXPECT_FALSE(journal.empty());
  if (!journal.empty()) {
    EXPECT_EQ(journal.back(), "Stop_nexthop_udp_test()");
  }
  return made.size();
}

double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  // Ten samples at p = 95 give ceil(9.5) = 10, so index 9, the largest; p = 0 gives rank 0, raised
  // to 1 so that the index cannot wrap below zero.
  const size_t rank = size_t(std::ceil(p / 100.0 * double(samples.size())));
  return samples[std::min(samples.size(), std::max<size_t>(rank, 1)) - 1];
}

}  // namespace reliability
