// The benchmarks' own machinery: the FIGURE line, the order statistics, the minimal exchange, the
// timed runs, and that nothing a benchmark starts or moves outlives it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "baseline.h"
#include "proc.h"
#include "stats.h"
#include "wmd.h"

namespace {

using namespace bench;

// Reaps pid, a child of this process or an orphan it adopted as subreaper. A bound against a
// process that was not ended, not a measured time.
int reap(pid_t pid) {
  const auto end = clock_type::now() + std::chrono::seconds(30);
  int status = 0;
  // With WNOHANG, waitpid gives 0 only while the process still runs, so the loop ends as soon as
  // there is a status to collect.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (clock_type::now() >= end) {
      // SIGKILL cannot be caught, so the blocking wait that follows returns soon and leaves no
      // zombie behind for later tests.
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "process " << pid << " was still running";
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status;
}

// Forks a stand-in for a benchmark process, which runs body with a way to report one number
// back; body then ends the process or waits for a signal. Returns its pid and the number.
std::pair<pid_t, pid_t> fork_bench(const std::function<void(const std::function<void(pid_t)> &)> &body) {
  int fds[2];
  if (pipe(fds) != 0) return {-1, -1};
  // Output still buffered here would be copied into the child and could be printed a second time
  // when the child flushes its own stdout.
  fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    body([&](pid_t p) {
      if (write(fds[1], &p, sizeof p) != sizeof p) _exit(3);
    });
    // Reached when body returns. _exit keeps the child from running on into the rest of the test
    // program, and the codes 3 and 4 tell a failed report from a body that came back.
    _exit(4);
  }
  // The parent has to drop its own write end before it reads: a child that dies without reporting
  // then gives end of file, and the number becomes -1, instead of a read that never returns. A
  // failed fork ends the same way, as {-1, -1}.
  close(fds[1]);
  pid_t reported = -1;
  if (read(fds[0], &reported, sizeof reported) != static_cast<ssize_t>(sizeof reported)) reported = -1;
  close(fds[0]);
  return {pid, reported};
}

struct figure_case {
  const char *name;
  double value, baseline;
  const char *unit, *goal;
  int digits;
  const char *line;
};

class FigureLine : public ::testing::TestWithParam<figure_case> {};

TEST_P(FigureLine, PrintsValueBaselineAndTheirRatio) {
  const figure_case &c = GetParam();
  testing::internal::CaptureStdout();
  figure(c.name, c.value, c.baseline, c.unit, c.goal, c.digits);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
}

// The ratio comes from the unrounded values and keeps two decimals whatever digits says: 72814.4 /
// 41484.2 is 1.755, printed as 1.76 beside values without decimals. The goal is only copied into
// the line, hence "goal=>=0.7", and is not compared with the ratio.
INSTANTIATE_TEST_SUITE_P(
    Cases, FigureLine,
    ::testing::Values(
        figure_case{"bus_rtt", 66.444, 46.561, "us", "<=1.5", 2,
                    "FIGURE bus_rtt value=66.44us baseline=46.56us ratio=1.43 goal=<=1.5\n"},
        figure_case{"bus_16c", 72814.4, 41484.2, "calls/s", ">=0.7", 0,
                    "FIGURE bus_16c value=72814calls/s baseline=41484calls/s ratio=1.76 goal=>=0.7\n"},
        figure_case{"pool_show_N", 3.0, 12.0, "us/iface", "<=1.2", 2,
                    "FIGURE pool_show_N value=3.00us/iface baseline=12.00us/iface ratio=0.25 goal=<=1.2\n"}));

// figure() calls exit, so it runs in a child process of the death test; the text is matched
// against what that child wrote to stderr.
TEST(FigureLineDeathTest, BaselineNotMeasuredEndsTheBenchmark) {
  EXPECT_EXIT(figure("x", 5, 0, "us", "<=1.5"), ::testing::ExitedWithCode(1), "baseline not measured");
}

struct percentile_case {
  std::vector<double> samples;
  double share;
  double expected;
};

class Percentile : public ::testing::TestWithParam<percentile_case> {};

TEST_P(Percentile, PicksTheSortedSample) {
  const percentile_case &c = GetParam();
  EXPECT_EQ(percentile(c.samples, c.share), c.expected);
}

std::vector<double> one_to(int n) {
  std::vector<double> v;
  for (int i = n; i >= 1; --i) v.push_back(i);  // unsorted on purpose
  return v;
}

// The index is share times count, cut to a whole number. Three samples at 0.5 give 1.5, so index
// 1, the middle one. Four give index 2, the upper of the two middle samples, with no averaging. A
// thousand values at 0.99 give index 990, which holds 991. An empty set gives 0.
INSTANTIATE_TEST_SUITE_P(Cases, Percentile,
                         ::testing::Values(percentile_case{{5, 1, 3}, 0.5, 3},
                                           percentile_case{{4, 1, 3, 2}, 0.5, 3},
                                           percentile_case{one_to(100), 0.99, 100},
                                           percentile_case{one_to(1000), 0.99, 991},
                                           percentile_case{{7}, 0.99, 7},
                                           percentile_case{{}, 0.5, 0}));

struct exchange_case {
  size_t served, expected, request_body;
  bool ok;
};

class BaselineExchange : public ::testing::TestWithParam<exchange_case> {};

TEST_P(BaselineExchange, SucceedsOnlyWithTheWholeReply) {
  const exchange_case &c = GetParam();
  temp_dir tmp;
  for (auto where : {baseline_server::where::thread, baseline_server::where::process}) {
    baseline_server server(tmp / "s.sock", c.served, where);
    const baseline_client client(tmp / "s.sock", "help", c.request_body, c.expected);
    // Repeated calls through one client show that the outcome holds beyond the first exchange, for
    // failures as well as successes.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(client.call(), c.ok) << "call " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, BaselineExchange,
                         ::testing::Values(exchange_case{249, 249, 0, true},
                                           exchange_case{600, 600, 60, true},
                                           exchange_case{249, 250, 0, false},
                                           exchange_case{249, 249, 8192, false}));

struct spawn_case {
  std::vector<std::string> argv;
  bool ok;
};

class TimedRun : public ::testing::TestWithParam<spawn_case> {};

TEST_P(TimedRun, IsNegativeUnlessTheProgramExitsWithZero) {
  const spawn_case &c = GetParam();
  const double us = spawn_spec(c.argv, {}).run_us();
  // Only the sign is checked, since the time itself differs from run to run; a negative result
  // stands for a failed run.
  EXPECT_EQ(us >= 0, c.ok) << us;
}

// The failures cover a non-zero exit, a shell that kills itself by signal ($$ is its own pid) and
// a program that does not exist.
INSTANTIATE_TEST_SUITE_P(Cases, TimedRun,
                         ::testing::Values(spawn_case{{"/bin/true"}, true},
                                           spawn_case{{"/bin/false"}, false},
                                           spawn_case{{"/bin/sh", "-c", "exit 3"}, false},
                                           spawn_case{{"/bin/sh", "-c", "kill -9 $$"}, false},
                                           spawn_case{{"/nonexistent/program"}, false}));

TEST(TimedRun, PassesTheEnvironment) {
  EXPECT_GE(spawn_spec({"/bin/sh", "-c", "test \"$BENCH_X\" = yes"}, {"BENCH_X=yes"}).run_us(), 0);
  // The same test with another value has to fail, which shows that the first run passed because of
  // the value handed over.
  EXPECT_LT(spawn_spec({"/bin/sh", "-c", "test \"$BENCH_X\" = yes"}, {"BENCH_X=no"}).run_us(), 0);
}

TEST(StatusKb, ReadsTheNamedLine) {
  EXPECT_GT(status_kb(getpid(), "VmRSS"), 0);
  EXPECT_GE(status_kb(getpid(), "VmHWM"), status_kb(getpid(), "VmRSS"));
  EXPECT_EQ(status_kb(getpid(), "NoSuchLine"), -1);
}

// stop() hands back the raw wait status, so it is read with the W macros. The sleep is long enough
// that only the signal can have ended it.
TEST(Child, StopReturnsTheWaitStatus) {
  child sleeper({"/bin/sleep", "60"}, {}, "/dev/null");
  EXPECT_TRUE(sleeper.running());
  const int status = sleeper.stop(SIGTERM);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_FALSE(sleeper.running());
}

TEST(Child, WaitStoppedSeesASelfStoppedProcess) {
  child stopper({"/bin/sh", "-c", "kill -STOP $$; exit 0"}, {}, "/dev/null");
  EXPECT_TRUE(stopper.wait_stopped());
  // A stopped process takes the signal once it is let go on, before it can exit by itself.
  const int status = stopper.stop(SIGTERM);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

// How a benchmark goes away while a child of it runs.
enum class way { fail_call, sigterm, sigint, sigkill };

class WayOut : public ::testing::TestWithParam<way> {};

TEST_P(WayOut, EndsTheChildren) {
  // Without this the sleeper would pass to another ancestor once its parent is gone, and reap()
  // could not wait for it.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);  // orphans of the benchmark become ours
  const auto [bench_pid, sleeper] = fork_bench([](const std::function<void(pid_t)> &report) {
    child asleep({"/bin/sleep", "60"}, {}, "/dev/null");
    report(asleep.pid());
    if (GetParam() == way::fail_call) fail("test of the failure path");
    pause();
  });
  ASSERT_GT(bench_pid, 0);
  ASSERT_GT(sleeper, 0);
  switch (GetParam()) {
    case way::fail_call: break;
    case way::sigterm: kill(bench_pid, SIGTERM); break;
    case way::sigint: kill(bench_pid, SIGINT); break;
    case way::sigkill: kill(bench_pid, SIGKILL); break;
  }
  // The benchmark is reaped first because the sleeper becomes a child of this process only after
  // its parent has ended.
  const int bench_status = reap(bench_pid);
  if (GetParam() == way::fail_call)
    EXPECT_TRUE(WIFEXITED(bench_status) && WEXITSTATUS(bench_status) == 1) << bench_status;
  else
    EXPECT_TRUE(WIFSIGNALED(bench_status)) << bench_status;
  // SIGKILL is expected in every case, even where the benchmark was itself killed and could run no
  // cleanup. The sleep of 60 seconds outlasts the 30 that reap() allows, so a sleeper that was
  // left alone cannot pass by finishing.
  const int status = reap(sleeper);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

INSTANTIATE_TEST_SUITE_P(Ways, WayOut,
                         ::testing::Values(way::fail_call, way::sigterm, way::sigint, way::sigkill));

// The two files differ in content, so reading the installed path tells which library is in place.
// Each test gets its own directory and fresh files.
class SetupDouble : public ::testing::Test {
 protected:
  void SetUp() override {
    installed = tmp / "libveltosetup.so.1";
    double_lib = tmp / "double.so";
    write_file(installed, "real");
    write_file(double_lib, "double");
  }
  temp_dir tmp;
  std::string installed, double_lib;
};

TEST_F(SetupDouble, StandsInWhileItLivesAndIsPutBack) {
  {
    setup_double_in_place in_place(double_lib, installed);
    EXPECT_EQ(read_file(installed), "double");
  }
  EXPECT_EQ(read_file(installed), "real");
  EXPECT_FALSE(std::filesystem::exists(installed + ".bench-aside"));
  // The double has to be still there under its own name afterwards, so that it can be used for
  // another run.
  EXPECT_EQ(read_file(double_lib), "double");
}

TEST_F(SetupDouble, PutsBackWhatAKilledRunLeftAside) {
  // Builds the state a killed run leaves: the real library under the aside name and a double under
  // the installed one. What must come back at the end is the aside file, not the leftover found at
  // the installed path.
  std::filesystem::rename(installed, installed + ".bench-aside");
  write_file(installed, "double left by a killed run");
  {
    setup_double_in_place in_place(double_lib, installed);
    EXPECT_EQ(read_file(installed), "double");
  }
  EXPECT_EQ(read_file(installed), "real");
}

TEST_F(SetupDouble, IsPutBackWhenTheBenchmarkIsEndedBySignal) {
  const auto [bench_pid, ready] = fork_bench([this](const std::function<void(pid_t)> &report) {
    setup_double_in_place in_place(double_lib, installed);
    // The 1 is no pid here, only a sign that the double is in place, so the parent does not read
    // the installed file too early.
    report(1);
    pause();
  });
  ASSERT_GT(bench_pid, 0);
  ASSERT_EQ(ready, 1);
  EXPECT_EQ(read_file(installed), "double");
  kill(bench_pid, SIGTERM);
  // Waiting for the process to end comes before the checks, since the library may be put back at
  // any moment until then.
  reap(bench_pid);
  EXPECT_EQ(read_file(installed), "real");
  EXPECT_FALSE(std::filesystem::exists(installed + ".bench-aside"));
}

TEST(TempDir, IsRemovedWithItsContents) {
  std::string path;
  {
    temp_dir tmp;
    // The path is copied out because tmp no longer exists when the removal is checked; the nested
    // directories make sure that a filled tree goes too.
    path = tmp.path();
    std::filesystem::create_directories(tmp / "a/b");
    write_file(tmp / "a/b/f", "x");
    EXPECT_TRUE(std::filesystem::exists(tmp / "a/b/f"));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
