// The installed daemon as a service manager sees it: the readiness and stop notices, the PID file
// lock that keeps a second instance off a live one's files, the file mode, signals during start-up,
// a standard output nobody reads and the descriptor limit.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "notify_socket.h"
#include "test_cases.h"
#include "test_root.h"

namespace e2e {
namespace {

std::vector<std::string> stripped_log() {
  std::vector<std::string> lines = log_lines();
  for (std::string &line : lines) line = strip_real_prefix(line);
  return lines;
}

using ServiceManager = DaemonTest;

struct notify_case {
  const char *label;
  bool abstract;
};

class Readiness : public DaemonTest, public ::testing::WithParamInterface<notify_case> {};

// READY=1 comes once the service answers, with the serving process as MAINPID; STOPPING=1 comes
// when a signal starts the shutdown.
TEST_P(Readiness, ReadyOnceServingAndStoppingAtShutdown) {
  const std::string name =
      GetParam().abstract ? "@velto-wmd-test-" + std::to_string(getpid()) : dir_ + "/notify";
  notify_socket manager(name);
  ASSERT_TRUE(manager.bound()) << strerror(errno);

  std::vector<std::string> env = real_env();
  env.push_back("NOTIFY_SOCKET=" + name);
  process daemon({kWmd, "-f"}, env, out_path("out"), dir_);
  const std::string ready = manager.next();
  EXPECT_EQ(ready, "READY=1\nMAINPID=" + std::to_string(daemon.pid()));
  // At once, without waiting for a socket to appear.
  EXPECT_EQ(ctlbus({"help", "VeltoWmd"}).status, 0);

  daemon.signal(SIGTERM);
  EXPECT_EQ(manager.next(), "STOPPING=1");
  const exit_info end = daemon.wait();
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 0);
}

INSTANTIATE_TEST_SUITE_P(Sockets, Readiness,
                         ::testing::Values(notify_case{"Path", false}, notify_case{"Abstract", true}),
                         param_label<notify_case>);

struct tampered_case {
  const char *label;
  enum { text, zombie } kind;
  const char *content;
  bool first_forks;  // the live instance runs in daemon mode: its lock came through the fork
};

class TamperedPidFile : public DaemonTest, public ::testing::WithParamInterface<tampered_case> {};

// Whatever the live instance's PID file has come to hold, a second instance neither writes it nor
// loads its interfaces: it is refused, and the first serves on.
TEST_P(TamperedPidFile, SecondInstanceTouchesNothingOfTheLiveOne) {
  const tampered_case &c = GetParam();
  std::unique_ptr<process> first;
  pid_t live = -1;
  if (c.first_forks) {
    process parent({kWmd}, real_env(), out_path("first"), dir_);
    ASSERT_EQ(parent.wait().code, 0);
    ASSERT_TRUE(wait_serving(-1));
    live = std::stoi(read_file(kPidFile));
    adopt(live);
  } else {
    first = std::make_unique<process>(std::vector<std::string>{kWmd, "-f"}, real_env(),
                                      out_path("first"), dir_);
    ASSERT_TRUE(wait_serving(first->pid()));
    live = first->pid();
  }

  std::unique_ptr<process> zombie;
  std::string content = c.content;
  if (c.kind == tampered_case::zombie) {
    zombie = std::make_unique<process>(std::vector<std::string>{"/bin/true"},
                                       std::vector<std::string>{}, out_path("zombie"));
    const std::string stat = "/proc/" + std::to_string(zombie->pid()) + "/stat";
    for (int tries = 0; tries < kWaitSeconds * 100; ++tries) {
      if (read_file(stat).find(") Z ") != std::string::npos) break;
      usleep(10000);
    }
    content = std::to_string(zombie->pid());
  }
  std::ofstream(kPidFile, std::ios::trunc) << content;
  const size_t loads_before = count_of(stripped_log(), "DEBUG Enter velto_wmd::47::reload_monitor_iface");

  for (const std::vector<std::string> &argv :
       {std::vector<std::string>{kWmd, "-f"}, std::vector<std::string>{kWmd}}) {
    SCOPED_TRACE(argv.size() == 1 ? "daemon mode" : "foreground");
    process second(argv, real_env(), out_path("second"), dir_);
    const exit_info end = second.wait();
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.code, 71);
    EXPECT_EQ(read_file(kPidFile), content);
    const std::vector<std::string> lines = stripped_log();
    EXPECT_EQ(last_line_but_verdicts(lines).rfind("ERROR VELTO_WMD is now running, PID: ", 0), 0u)
        << last_line_but_verdicts(lines);
    EXPECT_EQ(count_of(lines, "DEBUG Enter velto_wmd::47::reload_monitor_iface"), loads_before);
    EXPECT_EQ(count_of(lines, "DEBUG ===== Velto_WMD START ====="), 1u);
  }
  EXPECT_EQ(ctlbus({"help", "VeltoWmd"}).status, 0);
  ASSERT_EQ(kill(live, SIGTERM), 0);
  const exit_info end = first ? first->wait() : wait_pid(live);
  EXPECT_EQ(end.code, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Contents, TamperedPidFile,
    ::testing::Values(tampered_case{"MinusOne", tampered_case::text, "-1", false},
                      tampered_case{"Negative", tampered_case::text, "-6783", false},
                      tampered_case{"Text", tampered_case::text, "velto_wmd", false},
                      tampered_case{"Zombie", tampered_case::zombie, "", false},
                      tampered_case{"MinusOneAfterFork", tampered_case::text, "-1", true}),
    param_label<tampered_case>);

// The mode is set when the file is made; a umask can take bits away, never add them.
TEST_F(ServiceManager, PidFileIsNotWorldWritableUnderAnOpenUmask) {
  process daemon({kWmd, "-f"}, real_env(), out_path("out"), dir_, [] { umask(0); });
  ASSERT_TRUE(wait_serving(daemon.pid()));
  struct stat st {};
  ASSERT_EQ(stat(kPidFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait().code, 0);
}

struct loading_case {
  const char *label;
  bool read_ends_on_signal;  // else the read goes on regardless
};

class SignalWhileLoading : public DaemonTest, public ::testing::WithParamInterface<loading_case> {};

// SIGTERM during a start-up that is still reading device information ends the start without
// serving: in order when the read gives up, by the signal itself when the read goes on.
TEST_P(SignalWhileLoading, EndsTheStartPromptly) {
  const bool in_order = GetParam().read_ends_on_signal;
  process daemon({kWmd, "-f"},
                 double_env(std::string(R"("wan_info": {"wait_ms": 600000, "wait_whole": )") +
                            (in_order ? "false" : "true") + "}"),
                 out_path("out"), dir_);
  bool loading = false;
  for (int tries = 0; tries < kWaitSeconds * 100 && !loading; ++tries) {
    loading = count_of(log_lines(), debug_line("Enter velto_wmd::47::reload_monitor_iface")) == 1;
    if (!loading) usleep(10000);
  }
  ASSERT_TRUE(loading);
  // Into the read itself, where the double sleeps; a signal before it would not cut it short.
  // Where the kernel does not tell what a thread waits in, a moment's grace instead.
  const std::string wchan = "/proc/" + std::to_string(daemon.pid()) + "/wchan";
  if (!wait_for([&] { return read_file(wchan).find("nanosleep") != std::string::npos; }, 10))
    usleep(100000);
  daemon.signal(SIGTERM);
  const exit_info end = daemon.wait();
  const std::vector<std::string> lines = log_lines();
  EXPECT_EQ(count_of(lines, debug_line("ctlbus start.")), 0u);
  if (in_order) {
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.code, 0);
    EXPECT_EQ(count_of(lines, warning_line("onSignal: 15")), 1u);
    EXPECT_EQ(count_of(lines, warning_line("onSignal done.")), 1u);
    EXPECT_EQ(lines.back(), debug_line("===== Velto_WMD STOP ====="));
  } else {
    EXPECT_FALSE(end.exited);
    EXPECT_EQ(end.signo, SIGTERM);
  }
}

INSTANTIATE_TEST_SUITE_P(Reads, SignalWhileLoading,
                         ::testing::Values(loading_case{"ThatGiveUp", true},
                                           loading_case{"ThatGoOn", false}),
                         param_label<loading_case>);

// Help texts also go to standard output. With its reader gone that write fails; with a reader
// that is alive but never reads, a full pipe leaves the text out of it. Either way the daemon
// serves on and every help request gets its reply.
struct stdout_case {
  const char *label;
  bool reader_gone;  // else the reader stays and the pipe is filled
};

class StandardOutput : public ServiceManager, public ::testing::WithParamInterface<stdout_case> {};

TEST_P(StandardOutput, EndsAndStallsNothing) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const int write_end = pipe_fds[1];
  const int read_end = pipe_fds[0];
  process daemon({kWmd, "-f"}, real_env(), out_path("out"), dir_, [=] {
    dup2(write_end, STDOUT_FILENO);
    close(write_end);
    close(read_end);
  });
  close(write_end);
  ASSERT_TRUE(wait_serving(daemon.pid()));

  int filler = -1;
  if (GetParam().reader_gone) {
    close(read_end);
  } else {
    // A second open of the same pipe, non-blocking on its own, fills what the daemon writes to.
    const std::string again = "/proc/self/fd/" + std::to_string(read_end);
    filler = open(again.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(filler, 0);
    const std::string block(4096, 'x');
    while (write(filler, block.data(), block.size()) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN);
  }

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const client_result one = ctlbus({"help", "VeltoWmd", "Setup_debug"});
    EXPECT_EQ(one.status, 0);
    EXPECT_EQ(one.out, golden_help("Setup_debug"));
  }
  EXPECT_EQ(ctlbus({"help", "VeltoWmd"}).status, 0);
  daemon.signal(SIGTERM);
  const exit_info end = daemon.wait();
  if (filler >= 0) {
    close(filler);
    close(read_end);
  }
  EXPECT_TRUE(end.exited) << "ended by signal " << end.signo;
  EXPECT_EQ(end.code, 0);
}

INSTANTIATE_TEST_SUITE_P(Readers, StandardOutput,
                         ::testing::Values(stdout_case{"Gone", true}, stdout_case{"NeverReading", false}),
                         param_label<stdout_case>);

// Each monitored object holds descriptors: the daemon takes all the hard limit allows.
TEST_F(ServiceManager, SoftDescriptorLimitIsRaisedToTheHardOne) {
  process daemon({kWmd, "-f"}, real_env(), out_path("out"), dir_, [] {
    const rlimit lim{256, 4096};
    setrlimit(RLIMIT_NOFILE, &lim);
  });
  ASSERT_TRUE(wait_serving(daemon.pid()));
  std::istringstream limits(read_file("/proc/" + std::to_string(daemon.pid()) + "/limits"));
  std::string line, found;
  while (std::getline(limits, line))
    if (line.rfind("Max open files", 0) == 0) found = line;
  std::istringstream fields(found.substr(strlen("Max open files")));
  std::string soft, hard;
  fields >> soft >> hard;
  EXPECT_EQ(soft, "4096") << found;
  EXPECT_EQ(hard, "4096") << found;
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait().code, 0);
}

}  // namespace
}  // namespace e2e
