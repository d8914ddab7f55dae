// The hook runner on its own: events fed to it directly, hooks made in a folder of the test's.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "hooks.h"
#include "test_util.h"

namespace test_util {
// F_OK asks whether the path resolves to something, whatever its permissions. The tests poll this
// for marker files that a hook script makes to show how far it has got.
inline bool file_exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }
}  // namespace test_util

namespace vd = velto::setup;

namespace {

// The runner's log lines, kept in memory.
struct log_sink {
  // Guards lines: the runner logs through add while the test thread polls copy, has and count.
  std::mutex lock;
  std::vector<std::string> lines;
  // Puts the level before the text, so that a test can match both as one string such as "WARNING
  // hook 15-odd: skipped". Whatever is neither debug nor warning is kept as ERROR.
  void add(vd::log_level level, const std::string &text) {
    const char *tag = level == vd::log_level::debug     ? "DEBUG "
                      : level == vd::log_level::warning ? "WARNING "
                                                        : "ERROR ";
    std::lock_guard<std::mutex> hold(lock);
    lines.push_back(tag + text);
  }
  // Hands out a snapshot, so the lock is not held while a test searches it. has and count go
  // through here and must not take the lock themselves, as the mutex is not recursive.
  std::vector<std::string> copy() {
    std::lock_guard<std::mutex> hold(lock);
    return lines;
  }
  bool has(const std::string &text) {
    for (const auto &l : copy())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  // Counts lines holding the text, not occurrences: a line with it twice adds one.
  std::size_t count(const std::string &text) {
    std::size_t n = 0;
    for (const auto &l : copy()) n += l.find(text) != std::string::npos;
    return n;
  }
};

// The fields of one line of the recording hook.
std::map<std::string, std::string> fields(const std::string &line) {
  std::map<std::string, std::string> f;
  std::size_t at = 0;
  // The bound includes line.size(), so an empty last item is still visited and then dropped for
  // want of a '='. For "name=a|argc=1" (13 bytes) at goes 0, 7, 14 and the loop ends.
  while (at <= line.size()) {
    std::size_t end = line.find('|', at);
    if (end == std::string::npos) end = line.size();
    std::string item = line.substr(at, end - at);
    std::size_t eq = item.find('=');
    // Splits at the first '=', so a value may hold more of them. An item without one is left out,
    // and a repeated key keeps its last value.
    if (eq != std::string::npos) f[item.substr(0, eq)] = item.substr(eq + 1);
    at = end + 1;
  }
  return f;
}

// The runner is reached through free functions and outlives a single test, so the fixture stops
// and reconfigures it around each one, while folder, record and log belong to the test.
class Hooks : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp.path().empty());
    ASSERT_EQ(mkdir(dir().c_str(), 0755), 0);
    // mkdir's mode is cut by the umask (0755 under 077 gives 0700); chmod sets the exact bits,
    // which the runner judges before it runs anything.
    chmod(dir().c_str(), 0755);
    configure();
  }
  void TearDown() override {
    // Must come before the fixture's members go: the settings' log callback holds this and writes
    // to log. It also lets the lines of the shutdown reach the printout below.
    vd::stop_hooks();
    if (HasFailure())
      for (const auto &l : log.copy()) std::printf("log: %s\n", l.c_str());
  }

  // SetUp calls this with the defaults; a test that needs another time limit or queue length calls
  // it again before posting its first event.
  void configure(std::chrono::milliseconds limit = std::chrono::milliseconds(10000),
                 std::size_t queue = 16) {
    vd::hook_settings s;
    s.dir = dir();
    s.time_limit = limit;
    s.kill_grace = std::chrono::milliseconds(1000);  // a loaded machine may be slow to end a hook
    s.stop_grace = std::chrono::milliseconds(300);
    s.queue_limit = queue;
    // Differs from the interface name on purpose, so that PORT=wan-eth0 proves the value came
    // through this callback and was not copied from IFNAME.
    s.port_of = [](const std::string &ifname) { return "wan-" + ifname; };
    s.log = [this](vd::log_level l, const std::string &t) { log.add(l, t); };
    // Ends what may still run under the former settings before they are replaced. SetUp comes
    // through here too, so stopping has to work with nothing running.
    vd::stop_hooks();
    vd::set_hook_settings(s);
  }

  std::string dir() const { return tmp / "wan.d"; }
  // The recording hook appends to "../record" as seen from its own folder, which for tmp/wan.d is
  // this path.
  std::string record() const { return tmp / "record"; }
  std::vector<std::string> records() { return read_lines(record()); }

  // The recording hook under name, mode 0755 unless said.
  void probe(const std::string &name, mode_t mode = 0755) {
    const std::string path = dir() + "/" + name;
    ASSERT_EQ(quiet_shell("cp " HOOK_PROBE " '" + path + "'"), 0);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  }
  void script(const std::string &name, const std::string &body, mode_t mode = 0755) {
    const std::string path = dir() + "/" + name;
    write_file(path, "#!/bin/sh\n" + body);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  }

  // Derives the previous state from the action: "online" comes from "offline", anything else from
  // "online". The time is fixed so that TIME can be compared exactly. Returning says nothing about
  // the hooks having run; tests wait for records or log lines.
  static void post(const std::string &action, const std::string &ifname = "eth0",
                   const std::string &reason = "3 probes lost in a row") {
    vd::hook_event ev;
    ev.action = action;
    ev.previous = action == "online" ? "offline" : "online";
    ev.ifname = ifname;
    ev.gateway = "192.0.2.1";
    ev.reason = reason;
    ev.time = 1700000000;
    vd::post_hook_event(ev);
  }

  // Waits for at least n lines, so a test that allows no more than n checks the size afterwards.
  bool wait_records(std::size_t n) {
    return wait_for([&] { return records().size() >= n; });
  }

  temp_dir tmp;
  log_sink log;
};

TEST_F(Hooks, RunInNameOrderForEachEventInTurnWithTheEventInACleanEnvironment) {
  // Set in the test's own environment, which a careless exec would pass on; the exact list of
  // names compared below would then show it.
  setenv("LEAKED_FROM_THE_DAEMON", "1", 1);
  // Made out of name order, so that running them in order of creation would fail the test.
  probe("20-second");
  probe("10-first");
  probe("30-third");
  post("offline", "eth0", "3 probes lost in a row");
  post("online", "eth0", "2 replies in a row");
  post("offline", "eth0", "no carrier");
  ASSERT_TRUE(wait_records(9));
  const auto lines = records();
  ASSERT_EQ(lines.size(), 9u);
  const char *order[] = {"10-first", "20-second", "30-third"};
  const char *actions[] = {"offline", "online", "offline"};
  const char *reasons[] = {"3 probes lost in a row", "2 replies in a row", "no carrier"};
  std::string first_seq;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto f = fields(lines[i]);
    SCOPED_TRACE(lines[i]);
    EXPECT_EQ(f["name"], order[i % 3]);
    EXPECT_EQ(f["argv0"], dir() + "/" + order[i % 3]);
    EXPECT_EQ(f["argc"], "1");
    EXPECT_EQ(f["ACTION"], actions[i / 3]);
    EXPECT_EQ(f["PREVIOUS"], i / 3 == 1 ? "offline" : "online");
    EXPECT_EQ(f["REASON"], reasons[i / 3]);
    EXPECT_EQ(f["IFNAME"], "eth0");
    EXPECT_EQ(f["PORT"], "wan-eth0");
    EXPECT_EQ(f["GATEWAY"], "192.0.2.1");
    EXPECT_EQ(f["TIME"], "1700000000");
    EXPECT_EQ(f["PATH"], "/usr/sbin:/usr/bin:/sbin:/bin");
    // A port of a name alone: its members' defaults.
    EXPECT_EQ(f["WEIGHT"], "1");
    EXPECT_EQ(f["TABLE"], "");
    EXPECT_EQ(f["env"], "ACTION,GATEWAY,IFNAME,PATH,PORT,PREVIOUS,REASON,SEQ,TABLE,TIME,WEIGHT");
    EXPECT_EQ(f["fds"], "0,1,2");
    EXPECT_EQ(f["stdin"], "/dev/null");
    EXPECT_EQ(f["group_leader"], "1");
    EXPECT_EQ(f["cwd"], "/");
    if (i == 0) first_seq = f["SEQ"];
    EXPECT_EQ(std::stoull(f["SEQ"]), std::stoull(first_seq) + i / 3);
  }
  unsetenv("LEAKED_FROM_THE_DAEMON");
  // A hook's record is written before it ends, its end line after.
  EXPECT_TRUE(wait_for([&] { return log.count(": exit status 0 after ") == 9; }));
}

TEST_F(Hooks, OutputGoesToTheLogLineByLineWithTheHooksName) {
  script("10-talk",
         "echo 'to standard output'\n"
         "echo 'to standard error' >&2\n"
         "printf 'forged\\n[ERROR] x\\033[2J\\001end'\n");
  post("online");
  // The end line is the signal that all output is in: the checks below do not wait, so they rely
  // on a hook's output being logged before its exit status.
  ASSERT_TRUE(wait_for([&] { return log.has("10-talk (eth0 online): exit status"); }));
  EXPECT_TRUE(log.has("DEBUG hook 10-talk (eth0 online): to standard output"));
  EXPECT_TRUE(log.has("DEBUG hook 10-talk (eth0 online): to standard error"));
  EXPECT_TRUE(log.has("DEBUG hook 10-talk (eth0 online): forged"));
  // A line end of the hook's never makes a line that looks like the daemon's own.
  EXPECT_TRUE(log.has("DEBUG hook 10-talk (eth0 online): [ERROR] x?[2J?end"));
  for (const auto &l : log.copy()) EXPECT_EQ(l.find('\033'), std::string::npos) << l;
}

// body is put at the head of the hook script and decides how it takes SIGTERM; signal is the one
// expected to have ended it.
struct limit_case {
  const char *what;
  const char *body;
  int signal;
};

class HookTimeLimit : public Hooks, public ::testing::WithParamInterface<limit_case> {};

TEST_P(HookTimeLimit, KilledWithItsGroupAndTheNextEventStillRuns) {
  // Long enough that a loaded machine has the hook's trap set and its child started by then.
  configure(std::chrono::milliseconds(2000));
  const std::string pids = tmp / "pids";
  // The shell notes its background child's pid and waits, so both are alive at the time limit.
  // With TERM ignored the child inherits that, and SIGKILL is needed to end them.
  script("10-slow", std::string(GetParam().body) + "sleep 1000 &\necho $! >> " + pids + "\nwait\n");
  probe("20-record");
  post("offline");
  post("online");
  // 20-record comes after the slow hook by name, so two records show that both the rest of the
  // event and the next event went on after a kill.
  ASSERT_TRUE(wait_records(2));
  const auto lines = records();
  EXPECT_EQ(fields(lines[0])["ACTION"], "offline");
  EXPECT_EQ(fields(lines[1])["ACTION"], "online");
  EXPECT_EQ(log.count("hook 10-slow (eth0 offline): time limit of 2000 ms reached, stopped"), 1u);
  EXPECT_EQ(log.count("hook 10-slow (eth0 offline): killed by signal " +
                      std::to_string(GetParam().signal)),
            1u);
  EXPECT_EQ(log.count("hook 10-slow (eth0 online): killed by signal"), 1u);
  // The hook's own child went with its group.
  for (const auto &p : read_lines(pids)) {
    // Reads as empty once the process is gone. A killed orphan may stay a zombie until its new
    // parent reaps it, so state Z, which follows the name in parentheses, counts as ended too.
    const std::string stat = "/proc/" + p + "/stat";
    EXPECT_TRUE(wait_for([&] {
      std::string s = read_file(stat);
      return s.empty() || s.find(") Z ") != std::string::npos;
    })) << p;
  }
}

// The names come from the function at the end because what holds spaces, which a gtest name may
// not.
INSTANTIATE_TEST_SUITE_P(Hooks, HookTimeLimit,
                         ::testing::Values(limit_case{"heeds SIGTERM", "", SIGTERM},
                                           limit_case{"ignores SIGTERM", "trap '' TERM\n",
                                                      SIGKILL}),
                         [](const ::testing::TestParamInfo<limit_case> &p) { return p.param.signal == SIGTERM ? "Heeds" : "Ignores"; });

// Output that never ends: the time limit holds, what is logged stops at the bound and the rest is
// counted, another interface's hooks run meanwhile, and a stop is not held up.
TEST_F(Hooks, OutputWithoutEndIsBoundedAndHoldsUpNothing) {
  configure(std::chrono::milliseconds(1500));
  // Floods for eth0 alone; for eth1 the same hook exits at once, so that a record for eth1 depends
  // on nothing but eth0's flood not being in the way.
  script("10-flood", "[ \"$IFNAME\" = eth0 ] && exec yes\nexit 0\n");
  probe("20-record");
  post("offline", "eth0");
  ASSERT_TRUE(wait_for([&] { return log.has("hook 10-flood (eth0 offline): y"); }));
  post("offline", "eth1");
  ASSERT_TRUE(wait_for([&] {
    for (const auto &l : records())
      if (fields(l)["IFNAME"] == "eth1") return true;
    return false;
  })) << "eth1's hooks held up by eth0's";
  ASSERT_TRUE(wait_for([&] { return log.has("hook 10-flood (eth0 offline): killed by signal 15"); }));
  EXPECT_EQ(log.count("hook 10-flood (eth0 offline): time limit of 1500 ms reached, stopped"), 1u);
  EXPECT_EQ(log.count("hook 10-flood (eth0 offline): y"), 32768u);  // 65536 bytes of "y\n"
  EXPECT_EQ(log.count(" bytes of output dropped, over 65536 bytes"), 1u);
  // A stop while it floods again ends it at once.
  post("online", "eth0");
  ASSERT_TRUE(wait_for([&] { return log.has("hook 10-flood (eth0 online): y"); }));
  // The two checks after this do not wait: the stop must return only once the hook has ended and
  // its last lines are logged.
  vd::stop_hooks();
  EXPECT_TRUE(log.has("hook 10-flood (eth0 online): stopped, the hooks are stopping"));
  EXPECT_TRUE(log.has("hook 10-flood (eth0 online): killed by signal 15"));
}

TEST_F(Hooks, AFullQueueDropsTheOldestWaitingAndNeverBlocksThePoster) {
  // The limit of 60 s keeps the runner from ending the stuck hook itself while the test holds the
  // gate shut.
  configure(std::chrono::milliseconds(60000), 4);
  const std::string gate = tmp / "gate";
  ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
  // The first run waits until the test opens the gate; later ones pass.
  script("10-gate", "[ -e " + tmp / "opened" + " ] || { : > " + tmp / "blocked" + "; read x < " +
                        gate + "; }\n");
  probe("20-record");
  post("offline");
  // Once the hook is blocked, the first event has left the queue, so the 100 that follow compete
  // for its 4 places alone.
  ASSERT_TRUE(wait_for([&] { return test_util::file_exists(tmp / "blocked"); }));
  // Every post returns while the hook is stuck: were one to wait, the gate would never open.
  for (int i = 0; i < 100; ++i) post(i % 2 ? "offline" : "online");
  EXPECT_FALSE(log.has("hook 10-gate (eth0 offline):")) << "a post waited for the hook";
  // Must exist before the gate opens. Otherwise the next run could miss it and block on the gate
  // again, with nobody left to write to it.
  write_file(tmp / "opened", "");
  write_file(gate, "go\n");
  ASSERT_TRUE(wait_for([&] { return log.has("events dropped, the queue was full"); }));
  // The last post has i = 99, hence "offline", and a sequence number 100 above the first event's.
  // Its record means the queue has been worked off.
  ASSERT_TRUE(wait_for([&] {
    auto l = records();
    return !l.empty() && fields(l.back())["ACTION"] == "offline" &&
           std::stoull(fields(l.back())["SEQ"]) == std::stoull(fields(l.front())["SEQ"]) + 100;
  })) << records().size();
  const auto lines = records();
  // The waiting ones kept are the latest; the count dropped makes up the rest.
  std::size_t dropped = 0;
  for (const auto &l : log.copy()) {
    std::size_t at = l.find("hooks eth0: ");
    // "hooks eth0: " is 12 characters long, so the number starts at at + 12, and stoul stops at
    // the first character that is no digit. Several such lines add up.
    if (at != std::string::npos) dropped += std::stoul(l.substr(at + 12));
  }
  EXPECT_LE(lines.size(), 1u + 4u);
  // One event ran first and 100 were posted behind it. Should all 4 places be kept, 5 lines and 96
  // dropped make 101.
  EXPECT_EQ(lines.size() + dropped, 101u);
  for (std::size_t i = 1; i < lines.size(); ++i)
    EXPECT_LT(std::stoull(fields(lines[i - 1])["SEQ"]), std::stoull(fields(lines[i])["SEQ"]));
}

TEST_F(Hooks, OneInterfaceStuckInAHookDoesNotHoldAnother) {
  const std::string gate = tmp / "gate";
  ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
  // eth0's first run waits until the test opens the gate; later ones pass.
  script("10-gate", "[ \"$IFNAME\" = eth0 ] && [ ! -e " + tmp / "opened" + " ] && read x < " + gate +
                        "\nexit 0\n");
  probe("20-record");
  post("offline", "eth0");
  post("offline", "eth1");
  post("online", "eth1");
  post("online", "eth0");
  // While eth0 hangs in 10-gate it cannot reach 20-record, so the first two records have to be
  // eth1's, in the order posted.
  ASSERT_TRUE(wait_records(2));
  auto lines = records();
  EXPECT_EQ(fields(lines[0])["IFNAME"], "eth1");
  EXPECT_EQ(fields(lines[0])["ACTION"], "offline");
  EXPECT_EQ(fields(lines[1])["ACTION"], "online");
  write_file(tmp / "opened", "");
  write_file(gate, "go\n");
  ASSERT_TRUE(wait_records(4));
  lines = records();
  EXPECT_EQ(fields(lines[2])["IFNAME"], "eth0");
  EXPECT_EQ(fields(lines[2])["ACTION"], "offline");
  EXPECT_EQ(fields(lines[3])["ACTION"], "online");
}

// make puts the odd entry at the given path, or near it; logged is the reason expected in the
// warning.
struct unsafe_case {
  const char *name;
  std::function<void(const std::string &path)> make;
  const char *logged;  // empty: skipped without a word
};

class HookSkipped : public Hooks, public ::testing::WithParamInterface<unsafe_case> {};

// The odd entry sorts between the two recording hooks, so the record of 20-record shows that the
// runner went on past it.
TEST_P(HookSkipped, OthersStillRun) {
  const std::string path = dir() + "/15-odd";
  GetParam().make(path);
  probe("10-record");
  probe("20-record");
  post("offline");
  ASSERT_TRUE(wait_records(2));
  ASSERT_TRUE(wait_for([&] { return log.count(": exit status 0") == 2; }));
  for (const auto &l : records()) EXPECT_NE(fields(l)["name"], "15-odd");
  EXPECT_FALSE(file_has(tmp / "ran", "x"));
  if (*GetParam().logged)
    EXPECT_TRUE(log.has(std::string("WARNING hook 15-odd: skipped, ") + GetParam().logged));
  else
    EXPECT_FALSE(log.has("15-odd"));
}

// Strips "/wan.d/" and what follows from $0: run as /t/wan.d/15-odd it would append to /t/ran, the
// file the test expects to stay without an x.
const std::string ran_marker = "#!/bin/sh\necho x >> \"${0%/wan.d/*}/ran\"\n";

void hook_file(const std::string &path, mode_t mode, uid_t uid = 0) {
  write_file(path, ran_marker);
  chmod(path.c_str(), mode);
  if (chown(path.c_str(), uid, 0) != 0) ADD_FAILURE() << "chown " << path;
}

INSTANTIATE_TEST_SUITE_P(
    Hooks, HookSkipped,
    ::testing::Values(
        unsafe_case{"GroupWritable", [](const std::string &p) { hook_file(p, 0775); },
                    "writable by group or others"},
        unsafe_case{"WorldWritable", [](const std::string &p) { hook_file(p, 0757); },
                    "writable by group or others"},
        unsafe_case{"OwnedByAnother", [](const std::string &p) { hook_file(p, 0755, 65534); },
                    "owned by uid 65534, not by root"},
        unsafe_case{"LinkToAnUnsafeFile",
                    [](const std::string &p) {
                      // The target's name begins with a dot so that it is not taken for a hook
                      // itself; the warning must then come from following 15-odd to a file of mode
                      // 0777.
                      const std::string target = p.substr(0, p.rfind('/')) + "/.target";
                      hook_file(target, 0777);
                      symlink(target.c_str(), p.c_str());
                    },
                    "writable by group or others"},
        unsafe_case{"NotExecutable", [](const std::string &p) { hook_file(p, 0644); }, ""},
        unsafe_case{"Folder", [](const std::string &p) { mkdir(p.c_str(), 0755); }, ""},
        unsafe_case{"Fifo", [](const std::string &p) { mkfifo(p.c_str(), 0755); }, ""},
        unsafe_case{"DanglingLink",
                    [](const std::string &p) { symlink("/nonexistent/hook", p.c_str()); }, ""},
        unsafe_case{"Hidden",
                    [](const std::string &p) {
                      // Makes ".15-odd" and leaves 15-odd itself absent. The test's search for
                      // "15-odd" in the log would match the dotted name as well.
                      hook_file(p.substr(0, p.rfind('/')) + "/.15-odd", 0755);
                    },
                    ""}),
    [](const ::testing::TestParamInfo<unsafe_case> &p) { return std::string(p.param.name); });

TEST_F(Hooks, AnUnsafeFolderRunsNothing) {
  probe("10-record");
  struct {
    mode_t mode;
    uid_t uid;
    const char *logged;
  } cases[] = {{0775, 0, "writable by group or others"},
               {0755, 65534, "owned by uid 65534, not by root"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.logged);
    ASSERT_EQ(chmod(dir().c_str(), c.mode), 0);
    ASSERT_EQ(chown(dir().c_str(), c.uid, 0), 0);
    // Counted before posting, so that the wait below ends on this event's line and not on an
    // earlier one.
    const std::size_t before = log.count(c.logged);
    post("offline");
    ASSERT_TRUE(wait_for([&] { return log.count(c.logged) > before; }));
    EXPECT_TRUE(log.has("WARNING hooks: folder " + dir() + " " + c.logged + ", no hook run"));
  }
  ASSERT_EQ(chmod(dir().c_str(), 0755), 0);
  ASSERT_EQ(chown(dir().c_str(), 0, 0), 0);
  post("online");
  ASSERT_TRUE(wait_records(1));
  // One record and no more: the two events refused earlier are not made up for once the folder is
  // in order.
  EXPECT_EQ(records().size(), 1u);
  EXPECT_EQ(fields(records()[0])["ACTION"], "online");
}

TEST_F(Hooks, ExecFailureIsLoggedAndTheNextHookRuns) {
  // Called for the executable mode. The content is replaced next by one whose interpreter does not
  // exist, so exec reports "No such file or directory" although the hook is there.
  script("10-bad", "", 0755);
  write_file(dir() + "/10-bad", "#!/nonexistent/interpreter\n");
  probe("20-record");
  post("offline");
  ASSERT_TRUE(wait_records(1));
  EXPECT_TRUE(wait_for(
      [&] { return log.has("WARNING hook 10-bad (eth0 offline): not run: No such file or directory"); }));
}

TEST_F(Hooks, StopEndsARunningHookAndDropsTheWaitingEvents) {
  // The marker is made after the trap, so once the test sees it SIGTERM is surely ignored, and the
  // end by signal 9 checked below is the one possible.
  script("10-stuck", "trap '' TERM\n: > " + tmp / "started" + "\nsleep 1000\n");
  post("offline");
  post("online");
  post("offline");
  ASSERT_TRUE(wait_for([&] { return test_util::file_exists(tmp / "started"); }));
  vd::stop_hooks();  // would never return were the hook waited for
  EXPECT_TRUE(log.has("WARNING hook 10-stuck (eth0 offline): stopped, the hooks are stopping"));
  // Of the three events posted the first is in the stuck hook, which leaves two waiting.
  EXPECT_TRUE(log.has("WARNING hooks: 2 events not run, the hooks are stopping"));
  EXPECT_TRUE(log.has("hook 10-stuck (eth0 offline): killed by signal 9"));
  // A later event starts the runner again.
  ASSERT_EQ(unlink((dir() + "/10-stuck").c_str()), 0);
  probe("20-record");
  post("online");
  ASSERT_TRUE(wait_records(1));
  EXPECT_EQ(fields(records()[0])["ACTION"], "online");
}

}  // namespace
