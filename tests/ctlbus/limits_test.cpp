// What one peer can make a service hold: connection slots per process, bytes of replies it does
// not take, and the memory those leave behind; and the folder of the group setting, which must be
// root's all the way down.
#include "bus_testkit.h"

#include <gtest/gtest.h>
#include <velto/paths.h>

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

namespace {

constexpr gid_t kTestGroup = 4243;  // a group id no account of the machine has

// "big" replies with as many bytes as its body says, written a piece at a time; anything else is
// echoed.
void sized_replies(const std::string &command, cbus_io *io, int fd) {
  if (command != "big") return reply_text(io, fd, body_of(io));
  const size_t size = std::strtoul(body_of(io).c_str(), nullptr, 10);
  const std::string piece(64 * 1024, 'r');
  for (size_t done = 0; done < size; done += piece.size())
    cbus_io_write(io, piece.data(), std::min(piece.size(), size - done));
  cbus_reply(io);
  cbus_io_free(io);
  close(fd);
}

class Limits : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run clients as other users";
    set_handler(sized_replies);
  }
  void TearDown() override { set_handler(nullptr); }
};

// ---- connections per process ----

struct process_cap_case {
  const char *what;
  identity who;
  int cap;              // 0: the default
  int max_connections;  // 0: the default
  int opened;
  int held;         // of those, by the first process
  int second_held;  // by a second process of the same uid, which tries 3 more
};

TEST_F(Limits, OneProcessOfAnyUidHoldsNoMoreThanItsCapAndTheOthersAreServed) {
  constexpr int kDefault = CBUS_MAX_CONNECTIONS_PER_PROCESS_DEFAULT;
  const process_cap_case cases[] = {
      {"root, the default cap", {0, 0, {}}, 0, 0, 2000, kDefault, kDefault},
      {"root, a cap of 5", {0, 0, {}}, 5, 0, 40, 5, 5},
      {"another uid, a cap of 5", {65534, kTestGroup, {}}, 5, 0, 40, 5, 5},
      // 160 slots, the last 10 kept for root: a root process reaching them holds no more, and
      // another one takes at most half of them.
      {"root, into the slots kept for root", {0, 0, {}}, 0, 160, 200, 150, 5},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = unique_name("proccap");
    write_group_setting(name, std::to_string(kTestGroup));
    stderr_capture err;
    {
      cbus_limits limits{0, 0, 120000, c.max_connections, 0, 0, 0, c.cap, 0, 0};  // idle connections stay
      served s(name, 4, 0, &limits);
      ASSERT_NE(s.svc(), nullptr);
      peer_process hog(name, c.who, c.opened);
      EXPECT_EQ(hog.quiet(), c.held);
      EXPECT_EQ(hog.refused(), c.opened - c.held);
      EXPECT_EQ(hog.reason(), "too many connections of process " + std::to_string(hog.pid()));
      // A second process of the same uid has a cap of its own.
      peer_process second(name, c.who, c.second_held + 3);
      EXPECT_EQ(second.quiet(), c.second_held);
      EXPECT_EQ(second.refused(), 3);
      for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(call(name, "echo", "root").reply, "root");
        int other = run_as({65533, kTestGroup, {}}, [&] { return -call(name, "echo", "other", 10000).status; });
        EXPECT_EQ(-other, CBUS_OK);
      }
      // The refusals of a burst, one line, with what the process held at the first refusal. In the
      // slots kept for root that depends on the connections of others at that moment.
      const std::string line = "pid " + std::to_string(hog.pid()) + " holds ";
      EXPECT_EQ(count_of(err.text(), line), 1u) << err.text();
      if (c.max_connections == 0) {
        EXPECT_EQ(count_of(err.text(), line + std::to_string(c.held) + " connections, its limit: refusing more"), 1u)
            << err.text();
      }
    }
    write_group_setting(name, "");
  }
}

// ---- bytes of replies not taken ----

constexpr size_t kMiB = 1 << 20;

std::string big_request(size_t bytes) { return request_frame("big", std::to_string(bytes)); }

TEST_F(Limits, RepliesNobodyTakesAreCappedPerUidAndInAllAndTheRestAreRefusedWhole) {
  std::string name = unique_name("unsent");
  write_group_setting(name, std::to_string(kTestGroup));
  stderr_capture err;
  {
    // Room for 3 replies of 1 MiB (and their headers) per uid, 5 in all.
    cbus_limits limits{0, 0, 120000, 0, 0, 0, 0, 0, 5 * kMiB + 1024, 3 * kMiB + 1024};
    served s(name, 4, 0, &limits);
    ASSERT_NE(s.svc(), nullptr);
    auto first = std::make_unique<peer_process>(name, identity{65534, kTestGroup, {}}, 10, big_request(kMiB));
    EXPECT_EQ(first->replying(), 3);
    EXPECT_EQ(first->refused(), 7);
    EXPECT_EQ(first->reason(), "too many reply bytes waiting for uid 65534");
    // Another uid has room of its own, but only 2 more replies fit the service's.
    peer_process second(name, {65533, kTestGroup, {}}, 4, big_request(kMiB));
    EXPECT_EQ(second.replying(), 2);
    EXPECT_EQ(second.refused(), 2);
    EXPECT_EQ(second.reason(), "too many reply bytes waiting");
    // Replies that fit an empty socket are never refused; a large one is, while the others wait.
    EXPECT_EQ(call(name, "big", std::to_string(64 * 1024 - 16)).reply.size(), 64u * 1024 - 16);
    EXPECT_EQ(call(name, "echo", "root").reply, "root");
    EXPECT_EQ(call(name, "big", std::to_string(kMiB)).status, CBUS_ERR_REFUSED);
    EXPECT_EQ(count_of(err.text(), "uid 65534 has 3145776 bytes of replies waiting, its limit: refusing more"), 1u)
        << err.text();
    EXPECT_TRUE(err.has("replies of 5242960 bytes are waiting, the limit: refusing more"));
    // Once the first uid's connections go, so do its bytes: a large reply is sent whole again.
    first.reset();
    EXPECT_TRUE(wait_for([&] { return call(name, "big", std::to_string(kMiB)).reply.size() == kMiB; }));
  }
  write_group_setting(name, "");
}

// Under ThreadSanitizer a process's memory is mostly the sanitizer's shadow of it.
#if defined(__SANITIZE_THREAD__)
constexpr bool kMemoryIsItsOwn = false;
#else
constexpr bool kMemoryIsItsOwn = true;
#endif

// VmRSS of pid in KiB, -1 if unknown.
long rss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long value = -1;
  while (in >> key) {
    if (key == "VmRSS:") {
      in >> value;
      break;
    }
    std::getline(in, key);
  }
  return value;
}

// A service with the default limits in a process of its own, so that its memory is its alone.
class service_process {
 public:
  explicit service_process(const std::string &name) {
    int ready[2], stop[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(stop, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(stop[1]);
      {
        served s(name, 4);
        if (!s.svc() || write(ready[1], "r", 1) != 1) _exit(1);
        char c;
        while (read(stop[0], &c, 1) > 0) {
        }
      }
      _exit(0);
    }
    close(ready[1]);
    close(stop[0]);
    stop_ = stop[1];
    char c;
    ok_ = pid_ > 0 && read(ready[0], &c, 1) == 1;
    close(ready[0]);
  }
  ~service_process() {
    close(stop_);
    int status;
    if (pid_ > 0) waitpid(pid_, &status, 0);
  }
  bool ok() const { return ok_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stop_ = -1;
  bool ok_ = false;
};

TEST_F(Limits, TheMemoryOfRepliesNobodyTakesIsBoundedAndGoesBackOnceTheyGo) {
  std::string name = unique_name("unsentmem");
  write_group_setting(name, std::to_string(kTestGroup));
  {
    service_process service(name);
    ASSERT_TRUE(service.ok());
    for (int i = 0; i < 4; ++i) ASSERT_EQ(call(name, "big", std::to_string(4 * kMiB)).reply.size(), 4 * kMiB);
    const long idle_kb = rss_kb(service.pid());
    ASSERT_GT(idle_kb, 0);
    long held_kb = 0;
    {
      // 256 MiB asked for by one uid; its default cap lets 32 MiB wait.
      peer_process hog(name, {65534, kTestGroup, {}}, 64, big_request(4 * kMiB));
      EXPECT_EQ(hog.replying() + hog.refused(), 64);
      EXPECT_GT(hog.refused(), 0);
      held_kb = rss_kb(service.pid());
      if (kMemoryIsItsOwn) {
        EXPECT_LT(held_kb, idle_kb + 96 * 1024) << "idle " << idle_kb << " KiB";
      }
    }
    // Bounds far from what the replies held, wide enough for any allocator's own keeping.
    long last = 0;
    if (kMemoryIsItsOwn) {
      EXPECT_TRUE(wait_for([&] { return (last = rss_kb(service.pid())) < idle_kb + 16 * 1024; }))
          << "idle " << idle_kb << " KiB, with the replies waiting " << held_kb << " KiB, after " << last << " KiB";
    }
    EXPECT_EQ(call(name, "big", std::to_string(4 * kMiB)).reply.size(), 4 * kMiB);
  }
  write_group_setting(name, "");
}

// ---- the folder of the group setting ----

// What stands at <staging root>/etc in a test of its own.
struct folder_case {
  const char *what;
  uid_t etc_owner;
  mode_t etc_mode;
  uid_t ctlbus_owner;
  mode_t ctlbus_mode;
  bool ctlbus_link;   // etc/ctlbus is a link to a folder like the one described
  const char *file;   // the group setting's content; null: a link to `target`
  const char *target;
  gid_t group;        // the one the setting names, and the caller's
  bool honoured;
};

// Makes the tree of c under top: top/etc and top/etc/ctlbus (or a link to top/real), the setting.
void make_tree(const std::string &top, const std::string &service, const folder_case &c) {
  const std::string etc = top + "/etc";
  const std::string folder = c.ctlbus_link ? top + "/real" : etc + "/ctlbus";
  if (mkdir(etc.c_str(), 0755) != 0 || mkdir(folder.c_str(), 0755) != 0) _exit(101);
  if (c.ctlbus_link && symlink(folder.c_str(), (etc + "/ctlbus").c_str()) != 0) _exit(102);
  const std::string file = folder + "/" + service + ".group";
  if (c.file) {
    std::ofstream(file) << c.file << "\n";
    if (chmod(file.c_str(), 0644) != 0) _exit(103);
  } else {
    std::string target = c.target;
    if (target[0] != '/') {
      target = top + "/" + target;
      std::ofstream(target) << c.group << "\n";
      if (chmod(target.c_str(), 0644) != 0) _exit(104);
    }
    if (symlink(target.c_str(), file.c_str()) != 0) _exit(105);
  }
  if (chown(folder.c_str(), c.ctlbus_owner, 0) != 0 || chmod(folder.c_str(), c.ctlbus_mode) != 0 ||
      chown(etc.c_str(), c.etc_owner, 0) != 0 || chmod(etc.c_str(), c.etc_mode) != 0)
    _exit(106);
}

TEST_F(Limits, TheGroupSettingIsHonouredOnlyInFoldersOnlyRootCanChangeAndNeverThroughALink) {
  const std::string top_tmpl = make_temp_dir("/tmp", "cbus-etc-");
  const std::string top = top_tmpl;
  ASSERT_EQ(chmod(top.c_str(), 0755), 0);
  group_setting_file("x");  // the staging root's etc, to mount over
  const std::string overflow_gid = [] {
    std::ifstream in("/proc/sys/fs/overflowgid");
    std::string g;
    in >> g;
    return g;
  }();
  const gid_t nogroup = gid_t(std::strtoul(overflow_gid.c_str(), nullptr, 10));
  const std::string group = std::to_string(kTestGroup);
  const folder_case cases[] = {
      {"root's folders, root's file", 0, 0755, 0, 0755, false, group.c_str(), nullptr, kTestGroup, true},
      {"a folder of the uid, a link to a root-owned file naming its group", 0, 0755, 65534, 0755, false,
       nullptr, "/proc/sys/fs/overflowgid", nogroup, false},
      {"a folder of the uid, a root-owned regular file", 0, 0755, 65534, 0755, false, group.c_str(), nullptr,
       kTestGroup, false},
      {"root's folder, a link to a root-owned file", 0, 0755, 0, 0755, false, nullptr, "target", kTestGroup,
       false},
      {"root's folder writable by its group", 0, 0755, 0, 0775, false, group.c_str(), nullptr, kTestGroup, false},
      {"root's folder writable by anyone, sticky", 0, 0755, 0, 01777, false, group.c_str(), nullptr, kTestGroup,
       false},
      {"root's folder in a folder of the uid", 65534, 0755, 0, 0755, false, group.c_str(), nullptr, kTestGroup,
       false},
      {"a link to root's folder", 0, 0755, 0, 0755, true, group.c_str(), nullptr, kTestGroup, false},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string tree = top + "/" + std::to_string(n++);
    ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
    const std::string name = unique_name("groupdir");
    stderr_capture err;
    // The service in a mount namespace of its own, where tree/etc stands at the staging root's.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      make_tree(tree, name, c);
      if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount((tree + "/etc").c_str(), VELTO_PATH("/etc"), nullptr, MS_BIND, nullptr) != 0)
        _exit(107);
      served s(name);
      if (!s.svc()) _exit(108);
      struct stat st;
      if (stat(socket_path(name).c_str(), &st) != 0) _exit(109);
      const bool socket_group = st.st_gid == c.group;
      const int status = run_as({65534, c.group, {}}, [&] { return -call(name, "echo", "in", 10000).status; });
      const bool admitted = -status == CBUS_OK;
      _exit((socket_group ? 1 : 0) | (admitted ? 2 : 0) | (-status == CBUS_ERR_REFUSED ? 4 : 0));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    const int code = WEXITSTATUS(status);
    ASSERT_LT(code, 100) << "set-up failed: " << code;
    EXPECT_EQ((code & 1) != 0, c.honoured) << "the socket's group";
    EXPECT_EQ((code & 2) != 0, c.honoured) << "uid 65534 let in";
    EXPECT_EQ((code & 4) != 0, !c.honoured) << "uid 65534 refused";
    if (!c.honoured) {
      EXPECT_EQ(count_of(err.text(), ", no group allowed"), 1u) << err.text();
    }
  }
  ASSERT_EQ(std::system(("rm -rf '" + top + "'").c_str()), 0);
}

}  // namespace
