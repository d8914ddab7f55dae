// The installed daemon under the staging root, driven with the ctlbus client: modes, the PID
// file, the single-instance guard, fatal start-up failures, help, and shutdown by signal.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "test_cases.h"
#include "test_root.h"

namespace e2e {
namespace {

const std::string kForegroundLine = "velto_wmd entered foreground mode.\n";

// readlink does not terminate the text, so its length comes from the return value. A link that
// cannot be read gives an empty string, which then fails the comparison with the expected path.
std::string link_of(pid_t pid, const std::string &what) {
  char buf[PATH_MAX];
  const std::string path = "/proc/" + std::to_string(pid) + "/" + what;
  const ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

bool contains(const std::vector<std::string> &lines, const std::string &line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Positions of lines in order; -1 for a missing one.
long position(const std::vector<std::string> &lines, const std::string &line) {
  auto it = std::find(lines.begin(), lines.end(), line);
  return it == lines.end() ? -1 : static_cast<long>(it - lines.begin());
}

// Strips only the prefix at the start of each line, so lines compare as "LEVEL message" whatever
// the time was.
std::vector<std::string> stripped_log() {
  std::vector<std::string> lines = log_lines();
  for (std::string &line : lines) line = strip_real_prefix(line);
  return lines;
}

using Daemon = DaemonTest;

TEST_F(Daemon, ForegroundServesWritesItsPidAndStopsOnSigint) {
  process daemon({kWmd, "-f"}, real_env(), out_path("out"), dir_);
  // Must come before the checks below: once the service answers, the PID file and the start-up
  // lines have been written.
  ASSERT_TRUE(wait_serving(daemon.pid()));

  EXPECT_EQ(read_file(kPidFile), std::to_string(daemon.pid()));
  EXPECT_EQ(link_of(daemon.pid(), "cwd"), std::filesystem::canonical(dir_).string());
  EXPECT_EQ(read_file(out_path("out")), kForegroundLine);

  const std::vector<std::string> started = stripped_log();
  EXPECT_EQ(started.front(), "DEBUG ===== Velto_WMD START =====");
  EXPECT_TRUE(contains(started, "DEBUG PID: " + std::to_string(daemon.pid())));
  EXPECT_TRUE(contains(started, "DEBUG Enter velto_wmd::47::reload_monitor_iface"));
  EXPECT_TRUE(contains(started, "DEBUG ctlbus start."));

  daemon.signal(SIGINT);
  const exit_info end = daemon.wait();
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 0);
  const std::vector<std::string> lines = stripped_log();
  const long on = position(lines, "WARNING onSignal: 2");
  const long done = position(lines, "WARNING onSignal done.");
  const long freeing = position(lines, "DEBUG ctlbus freeing.");
  const long freed = position(lines, "DEBUG ctlbus free done.");
  // Together with the comparisons below this also proves that every line is there: a missing one
  // has position -1 and cannot be greater than the line before it.
  ASSERT_GE(on, 0);
  EXPECT_LT(on, done);
  EXPECT_LT(done, freeing);
  EXPECT_LT(freeing, freed);
  EXPECT_EQ(lines.back(), "DEBUG ===== Velto_WMD STOP =====");
  // Never removed.
  EXPECT_EQ(read_file(kPidFile), std::to_string(daemon.pid()));
}

TEST_F(Daemon, DaemonModeDetachesAndServes) {
  process parent({kWmd}, real_env(), out_path("out"), dir_);
  const exit_info parent_end = parent.wait();
  ASSERT_TRUE(parent_end.exited);
  EXPECT_EQ(parent_end.code, 0);
  // No pid is given, because the daemon's own is not known yet and the started process has already
  // ended.
  ASSERT_TRUE(wait_serving(-1));

  const std::string pid_text = read_file(kPidFile);
  ASSERT_FALSE(pid_text.empty());
  EXPECT_EQ(pid_text.find_first_not_of("0123456789"), std::string::npos) << pid_text;
  const pid_t pid = std::stoi(pid_text);
  // Adopted before the checks that follow, so that TearDown ends the daemon even when one of them
  // stops the test.
  adopt(pid);
  EXPECT_NE(pid, parent.pid());
  // A session id equal to its own pid means that the daemon leads a session of its own, apart from
  // the test's terminal.
  EXPECT_EQ(getsid(pid), pid);
  EXPECT_EQ(link_of(pid, "cwd"), "/");
  for (const char *fd : {"fd/0", "fd/1", "fd/2"}) EXPECT_EQ(link_of(pid, fd), "/dev/null") << fd;
  EXPECT_EQ(read_file(out_path("out")), "");
  EXPECT_TRUE(contains(stripped_log(), "DEBUG PID: " + pid_text));

  kill(pid, SIGTERM);
  // The daemon was forked by a process that has ended. It can be waited for here only because
  // SetUp made this process the subreaper, which inherits such orphans.
  const exit_info end = wait_pid(pid);
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 0);
  EXPECT_EQ(stripped_log().back(), "DEBUG ===== Velto_WMD STOP =====");
}

TEST_F(Daemon, SecondInstanceIsRefused) {
  process first({kWmd, "-f"}, real_env(), out_path("first"), dir_);
  ASSERT_TRUE(wait_serving(first.pid()));
  const std::string pid_text = std::to_string(first.pid());

  for (const std::vector<std::string> &argv : {std::vector<std::string>{kWmd, "-f"},
                                               std::vector<std::string>{kWmd}}) {
    SCOPED_TRACE(argv.size() == 1 ? "daemon mode" : "foreground");
    process second(argv, real_env(), out_path("second"), dir_);
    const exit_info end = second.wait();
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.code, 71);
    // Refused before the foreground line; in the foreground the terminal is told why too.
    EXPECT_EQ(read_file(out_path("second")),
              argv.size() == 1 ? "" : "velto_wmd: VELTO_WMD is now running, PID: " + pid_text + "\n");
    EXPECT_EQ(read_file(kPidFile), pid_text);
    EXPECT_EQ(last_line_but_verdicts(stripped_log()), "ERROR VELTO_WMD is now running, PID: " + pid_text);
  }
  // The first one still serves.
  EXPECT_EQ(ctlbus({"help", "VeltoWmd"}).status, 0);
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait().code, 0);
}

struct instance_case {
  const char *label;
  bool by_name;  // else by program file
};

class OtherInstance : public DaemonTest, public ::testing::WithParamInterface<instance_case> {};

// A live process counts as another instance when its command name or its program file says
// velto_wmd.
TEST_P(OtherInstance, IsToldByNameOrProgram) {
  std::unique_ptr<process> other;
  if (GetParam().by_name) {
    auto named = [] {
      prctl(PR_SET_NAME, "velto_wmd");
      for (;;) pause();
    };
    other = std::make_unique<process>(std::vector<std::string>{"/bin/sleep"},
                                      std::vector<std::string>{}, out_path("other"), "", named);
  } else {
    // Started through a link of another name, so that only the program file says velto_wmd.
    std::filesystem::copy_file("/bin/sleep", dir_ + "/velto_wmd");
    std::filesystem::create_symlink(dir_ + "/velto_wmd", dir_ + "/napper");
    other = std::make_unique<process>(std::vector<std::string>{dir_ + "/napper", "300"},
                                      std::vector<std::string>{}, out_path("other"));
  }
  const std::string pid_text = std::to_string(other->pid());
  std::ofstream(kPidFile, std::ios::trunc) << pid_text;
  // The test's child is named before the file is read; wait until it is.
  const std::string comm = "/proc/" + pid_text + "/comm";
  for (int tries = 0; tries < kWaitSeconds * 100; ++tries) {
    const std::string name = read_file(comm);
    if (name == "velto_wmd\n" || name == "napper\n") break;
    usleep(10000);
  }

  process daemon({kWmd, "-f"}, real_env(), out_path("out"), dir_);
  const exit_info end = daemon.wait();
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 71);
  EXPECT_EQ(read_file(kPidFile), pid_text);
  EXPECT_EQ(last_line_but_verdicts(stripped_log()), "ERROR VELTO_WMD is now running, PID: " + pid_text);
}

INSTANTIATE_TEST_SUITE_P(Kinds, OtherInstance,
                         ::testing::Values(instance_case{"CommandName", true},
                                           instance_case{"ProgramFile", false}),
                         param_label<instance_case>);

struct stale_case {
  const char *label;
  // text writes content as it stands; for the other kinds the number is only known at run time, so
  // their content is empty in the table.
  enum { text, dead_pid, other_program, own_pid } kind;
  const char *content;
};

class StalePidFile : public DaemonTest, public ::testing::WithParamInterface<stale_case> {};

// None of these names another velto_wmd: the daemon starts and writes its own PID over it.
TEST_P(StalePidFile, DoesNotKeepTheDaemonFromStarting) {
  const stale_case &c = GetParam();
  std::unique_ptr<process> other;
  std::string content = c.content;
  if (c.kind == stale_case::dead_pid) {
    // A process that has ended and been reaped leaves a number that no longer names a live
    // process, barring its reuse in the meantime.
    process gone({"/bin/true"}, {}, out_path("gone"));
    ASSERT_TRUE(gone.wait().exited);
    content = std::to_string(gone.pid());
  } else if (c.kind == stale_case::other_program) {
    // A live process, but neither its command name nor its program file says velto_wmd, so it must
    // not count as an instance.
    other = std::make_unique<process>(std::vector<std::string>{"/bin/sleep", "300"},
                                      std::vector<std::string>{}, out_path("other"));
    content = std::to_string(other->pid());
  }
  std::ofstream(kPidFile, std::ios::trunc) << content;

  // The child names itself in the file just before it becomes the daemon, as after a reboot
  // that handed out the same number again.
  auto own = [] {
    std::ofstream(kPidFile, std::ios::trunc) << getpid();
  };
  // in_child runs after the fork and just before execve, which keeps the pid, so the number that
  // own writes is the very one the daemon will have. It replaces the content written above.
  process daemon({kWmd, "-f"}, real_env(), out_path("out"), dir_,
                 c.kind == stale_case::own_pid ? std::function<void()>(own) : nullptr);
  ASSERT_TRUE(wait_serving(daemon.pid())) << read_file(out_path("out"));
  EXPECT_EQ(read_file(kPidFile), std::to_string(daemon.pid()));
  if (other) {
    // Signal 0 only asks whether the process exists: the daemon must not have ended the program
    // that its stale file named.
    EXPECT_EQ(kill(other->pid(), 0), 0);  // left alone
  }

  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait().code, 0);
}

// "velto_wmd" here is text inside the file, not the name of a process. The 20 digits of
// LongerThanAnyPid exceed even an unsigned 64-bit number, whose largest value is
// 18446744073709551615, so this case covers a number that overflows.
INSTANTIATE_TEST_SUITE_P(
    Contents, StalePidFile,
    ::testing::Values(stale_case{"Empty", stale_case::text, ""},
                      stale_case{"Text", stale_case::text, "velto_wmd"},
                      stale_case{"Zero", stale_case::text, "0"},
                      stale_case{"Negative", stale_case::text, "-1"},
                      stale_case{"LongerThanAnyPid", stale_case::text, "99999999999999999999\n"},
                      stale_case{"DeadPid", stale_case::dead_pid, ""},
                      stale_case{"OtherProgram", stale_case::other_program, ""},
                      stale_case{"OwnPid", stale_case::own_pid, ""}),
    param_label<stale_case>);

// The started process still ends with 0 because it forks before the daemon tries to open its PID
// file. The failure therefore shows only in the daemon's own status, 56, and in the log.
TEST_F(Daemon, MissingPidFolderEndsTheDaemonAfterItForked) {
  const std::string run_dir = kRoot + "/var/run/network";
  std::filesystem::remove_all(run_dir);
  process parent({kWmd}, real_env(), out_path("out"), dir_);
  const exit_info parent_end = parent.wait();

  // The daemon is the only other child left to this process. The folder comes back only after it
  // has ended, so that it cannot find the folder after all.
  int status = 0;
  pid_t daemon = -1;
  // parent has already been reaped, so -1 can only match the daemon that this process inherited as
  // subreaper. The loop gives up after about 30 seconds with daemon still at 0 or below.
  for (int tries = 0; tries < kWaitSeconds * 100 && daemon <= 0; ++tries) {
    daemon = waitpid(-1, &status, WNOHANG);
    if (daemon <= 0) usleep(10000);
  }
  // Comes before the assertions, so that the folder is back even when one of them ends the test.
  std::filesystem::create_directories(run_dir);
  ASSERT_TRUE(parent_end.exited);
  EXPECT_EQ(parent_end.code, 0);
  // status holds a meaningful value only when waitpid returned a pid, so this is checked before it
  // is decoded.
  ASSERT_GT(daemon, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 56);
  const std::vector<std::string> lines = stripped_log();
  EXPECT_EQ(lines.back(), "ERROR Open PID file: " + kPidFile + " failed.");
  EXPECT_TRUE(contains(lines, "DEBUG ===== Velto_WMD START ====="));
  EXPECT_FALSE(contains(lines, "DEBUG ctlbus start."));
}

// The PID folder is shared with the daemon's user: a link in the PID file's place is not followed
// by an instance run as root, which ends as for a PID file it cannot open.
TEST_F(Daemon, ALinkInThePlaceOfThePidFileIsNotFollowed) {
  const std::string victim = dir_ + "/victim";
  std::ofstream(victim) << "keep\n";
  std::filesystem::remove(kPidFile);
  std::filesystem::create_symlink(victim, kPidFile);
  process daemon({kWmd, "-f"}, real_env(), out_path("out"), dir_);
  const exit_info end = daemon.wait();
  std::filesystem::remove(kPidFile);
  ASSERT_TRUE(end.exited);
  EXPECT_EQ(end.code, 56);
  EXPECT_EQ(stripped_log().back(), "ERROR Open PID file: " + kPidFile + " failed.");
  std::ifstream in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep\n");
}

TEST_F(Daemon, MissingLibraryEndsStartUp) {
  // The program still loads, from a copy elsewhere; only the path it opens at start is gone.
  const std::string copy_dir = dir_ + "/lib";
  std::filesystem::create_directories(copy_dir);
  // Has to be copied before the library is moved aside, since the source is the installed path
  // itself.
  std::filesystem::copy_file(kSetupLib, copy_dir + "/libveltosetup.so.1");
  set_setup_lib_aside("");
  exit_info end;
  {
    // The copy's folder comes first, so the loader finds the setup library there, while kLibDir
    // still supplies the other installed libraries.
    process daemon({kWmd, "-f"}, {"LD_LIBRARY_PATH=" + copy_dir + ":" + kLibDir}, out_path("out"), dir_);
    end = daemon.wait();
  }
  // Restored once the daemon has gone and before any check can fail.
  restore_setup_lib();
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 51);
  const std::vector<std::string> lines = stripped_log();
  EXPECT_EQ(lines.back(), "ERROR Link lib: " + kSetupLib + " failed.");
  EXPECT_FALSE(contains(lines, "DEBUG ctlbus start."));
}

TEST_F(Daemon, ServiceThatCannotBeCreatedEndsStartUp) {
  // Something that is not a socket holds the service's name.
  std::filesystem::create_directories(std::filesystem::path(kSocket).parent_path());
  // Clears whatever an earlier daemon left, so that the path becomes an ordinary file and is not
  // opened through an old socket.
  std::filesystem::remove(kSocket);
  std::ofstream(kSocket) << "taken";
  exit_info end;
  {
    process daemon({kWmd, "-f"}, real_env(), out_path("out"), dir_);
    end = daemon.wait();
  }
  std::filesystem::remove(kSocket);
  EXPECT_TRUE(end.exited);
  // A refused second instance ends with 71 as well, so it is the last log line that shows which of
  // the two happened.
  EXPECT_EQ(end.code, 71);
  const std::vector<std::string> lines = stripped_log();
  EXPECT_EQ(lines.back(), "ERROR Create service: VeltoWmd failed: File exists (" + kSocket + ").");
  EXPECT_FALSE(contains(lines, "DEBUG ctlbus start."));
}

TEST_F(Daemon, HelpTextsByteForByte) {
  process daemon({kWmd, "-f"}, real_env(), out_path("out"), dir_);
  ASSERT_TRUE(wait_serving(daemon.pid()));

  const client_result general = ctlbus({"help", "VeltoWmd"});
  EXPECT_EQ(general.status, 0);
  EXPECT_EQ(general.out, golden_help("general"));
  const client_result one = ctlbus({"help", "VeltoWmd", "Setup_debug"});
  EXPECT_EQ(one.status, 0);
  EXPECT_EQ(one.out, golden_help("Setup_debug"));
  // Names are matched with their case: "setup_debug" succeeds as a call, with status 0, but yields
  // no text.
  const client_result none = ctlbus({"help", "VeltoWmd", "setup_debug"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "");
  // A name that is no command gets the help answer too.
  const client_result unknown = ctlbus({"call", "VeltoWmd", "Reboot"});
  EXPECT_EQ(unknown.status, 0);
  EXPECT_EQ(unknown.out, golden_help("general"));

  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait().code, 0);
  // The command's help text is also printed by the daemon, after the foreground line.
  EXPECT_EQ(read_file(out_path("out")), kForegroundLine + golden_help("Setup_debug") + "\n");
}

// Compares the whole dynamic symbol table, so one more exported name fails the test just as a
// missing one does. nm's lines look like "0000000000001234 T main", and the text after the last
// blank is the name. Both lists are in sorted order, so nm's own order does not matter.
TEST_F(Daemon, ExportsExactlyItsSixNames) {
  process nm({"/usr/bin/nm", "-D", "--defined-only", kWmd}, {}, out_path("nm"));
  const exit_info end = nm.wait();
  ASSERT_TRUE(end.exited);
  ASSERT_EQ(end.code, 0) << read_file(out_path("nm"));
  std::vector<std::string> names;
  for (const std::string &line : split_lines(read_file(out_path("nm"))))
    names.push_back(line.substr(line.rfind(' ') + 1));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"help_msg", "main", "service_handler", "sig_lck",
                                             "wm_lck", "wm_obj_pool"}));
}

// Shutdown with the WAN setup double in place of the library, whose journal shows every call.
const std::string kTwoPorts =
    R"("wan_info": {"map": {"p0": {"ifname": "wan0", "ip4_gw": "192.0.2.1", "isp_bw": 1000},
                           "p1": {"ifname": "wan1", "ip4_gw": "192.0.2.2", "isp_bw": 2000}}})";

// Runs once for each signal and checks the same shutdown twice over: in the double's journal, for
// the calls made to the library, and in the log, for the order of the daemon's own steps.
class SignalShutdown : public DaemonTest, public ::testing::WithParamInterface<int> {};

TEST_P(SignalShutdown, DestroysEveryObjectAndStopsTheNexthopTest) {
  const int signo = GetParam();
  process daemon({kWmd, "-f"}, double_env(kTwoPorts), out_path("out"), dir_);
  ASSERT_TRUE(wait_serving(daemon.pid())) << read_file(out_path("out"));
  // kTwoPorts describes two ports, so two objects must exist before the signal is sent; otherwise
  // the check for destroyed objects would say little.
  ASSERT_EQ(created_ids(journal()).size(), 2u);

  daemon.signal(signo);
  const exit_info end = daemon.wait();
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 0);

  const std::vector<std::string> j = journal();
  std::vector<unsigned long> gone = destroyed_ids(j);
  // The order in which the objects go is left open; sorting makes the check ask only that 1 and 2
  // are each destroyed exactly once.
  std::sort(gone.begin(), gone.end());
  EXPECT_EQ(gone, (std::vector<unsigned long>{1, 2}));
  // Being the last journal line, the stop call comes after both objects have been destroyed; the
  // count below rules out a second call.
  EXPECT_EQ(j.back(), "Stop_nexthop_udp_test()");
  EXPECT_EQ(std::count(j.begin(), j.end(), "Stop_nexthop_udp_test()"), 1);

  // The whole log, apart from the help requests that showed it serving and the binding lines of
  // slots still empty.
  std::vector<std::string> lines;
  // The number of probes depends on how long the daemon took to answer, so these lines are counted
  // and left out of the exact comparison.
  int help_requests = 0;
  for (const std::string &line : log_lines()) {
    if (line == debug_line("command: help")) {
      ++help_requests;
      continue;
    }
    if (line.find("Load symbol: ") == std::string::npos) {
      lines.push_back(line);
      continue;
    }
    EXPECT_TRUE(line.rfind(debug_line("Load symbol: "), 0) == 0) << line;
    // A binding line is written in two pieces, each with a full prefix, and only the second ends
    // the line. It reads prefix, "Load symbol: NAME... ", prefix, "fail.", so it is checked by its
    // start and its end while the name in between stays free.
    const std::string tail = "... " + debug_line("fail.");
    EXPECT_EQ(line.compare(line.size() - tail.size(), tail.size(), tail), 0) << line;
  }
  // Compares the remaining log in full, so an extra, missing or reordered line fails the test.
  // Here the 0 on the exit line shows that loading the two ports succeeded.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       debug_line("===== Velto_WMD START ====="),
                       debug_line("PID: " + std::to_string(daemon.pid())),
                       debug_line("Enter velto_wmd::47::reload_monitor_iface"),
                       debug_line("Exit velto_wmd::77::reload_monitor_iface: 0"),
                       debug_line("ctlbus start."),
                       warning_line("onSignal: " + std::to_string(signo)),
                       warning_line("onSignal done."), debug_line("ctlbus freeing."),
                       debug_line("ctlbus free done."), debug_line("===== Velto_WMD STOP =====")}));
  EXPECT_GE(help_requests, 1);
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalShutdown, ::testing::Values(SIGTERM, SIGINT));

// The second signal may arrive while the first is being handled. Which one wins is left open; what
// counts is that the objects are destroyed once, the nexthop test is stopped once and a single
// "onSignal done." is logged.
TEST_F(Daemon, TwoSignalsAtOnceShutDownOnce) {
  process daemon({kWmd, "-f"}, double_env(kTwoPorts), out_path("out"), dir_);
  ASSERT_TRUE(wait_serving(daemon.pid()));
  daemon.signal(SIGTERM);
  daemon.signal(SIGINT);
  const exit_info end = daemon.wait();
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 0);

  const std::vector<std::string> j = journal();
  // Two entries for two objects: a shutdown that ran twice over the same objects would show more.
  EXPECT_EQ(destroyed_ids(j).size(), 2u);
  EXPECT_EQ(std::count(j.begin(), j.end(), "Stop_nexthop_udp_test()"), 1);
  const std::vector<std::string> lines = log_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), warning_line("onSignal done.")), 1);
  EXPECT_EQ(lines.back(), debug_line("===== Velto_WMD STOP ====="));
}

TEST_F(Daemon, UnreadableDeviceInformationIsLoggedAndServed) {
  // The scripted result of -2 makes the start-up reload end with -3001. That is no fatal error, so
  // the daemon must still come up and answer.
  process daemon({kWmd, "-f"}, double_env(R"("wan_info": {"result": -2})"), out_path("out"), dir_);
  ASSERT_TRUE(wait_serving(daemon.pid()));
  const std::vector<std::string> lines = log_lines();
  const long exit_line = position(lines, debug_line("Exit velto_wmd::77::reload_monitor_iface: -3001"));
  // Needed before the next line: a missing exit line has position -1, and -1 + 1 would then expect
  // the error at position 0.
  ASSERT_GE(exit_line, 0);
  // The error must follow the exit line directly, with nothing logged between them.
  EXPECT_EQ(position(lines, error_line("Startup reloading monitor iface failed.")), exit_line + 1);
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait().code, 0);
}

// The PID file deleted under a live daemon: a second instance started by hand still ends with the
// refusal before it reads the device information or makes any object, so the live daemon's
// objects (and what they set up on the devices) stay; it writes no PID file either.
TEST_F(Daemon, SecondInstanceIsRefusedWhenThePidFileWasDeleted) {
  const std::vector<std::string> env = double_env(kTwoPorts);
  process first({kWmd, "-f"}, env, out_path("first"), dir_);
  ASSERT_TRUE(wait_serving(first.pid()));
  ASSERT_EQ(created_ids(journal()).size(), 2u);
  std::vector<std::string> journal_before = journal();
  // The log is reopened before the guard, by every start.
  const std::string reopen = journal_before.front();
  ASSERT_EQ(reopen.rfind("reopen_setup_logger(", 0), 0u) << reopen;
  const std::string pid_text = std::to_string(first.pid());

  for (const std::vector<std::string> &argv : {std::vector<std::string>{kWmd, "-f"},
                                               std::vector<std::string>{kWmd}}) {
    SCOPED_TRACE(argv.size() == 1 ? "daemon mode" : "foreground");
    ASSERT_EQ(unlink(kPidFile.c_str()), 0);
    process second(argv, env, out_path("second"), dir_);
    const exit_info end = second.wait();
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.code, 71);
    EXPECT_EQ(read_file(out_path("second")),
              argv.size() == 1 ? "" : "velto_wmd: VELTO_WMD is now running, PID: " + pid_text + "\n");
    EXPECT_EQ(log_lines().back(), error_line("VELTO_WMD is now running, PID: " + pid_text));
    journal_before.push_back(reopen);
    EXPECT_EQ(journal(), journal_before);  // nothing read, made or destroyed
    EXPECT_FALSE(std::filesystem::exists(kPidFile));
    // Recreated for the next round, as the live daemon wrote it.
    std::ofstream(kPidFile, std::ios::trunc) << pid_text;
  }
  EXPECT_EQ(ctlbus({"help", "VeltoWmd"}).status, 0);
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait().code, 0);
  EXPECT_EQ(destroyed_ids(journal()).size(), 2u);
}

}  // namespace
}  // namespace e2e
