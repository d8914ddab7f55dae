// Start-up steps called in process: each returns its code instead of ending the process. Every
// case runs in a child of its own, because the PID file lock, once taken, stays with its process.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "test_frame.h"
#include "velto_wmd.h"

using namespace velto::wmd;

namespace {

const std::string kRunDir = std::filesystem::path(WMD_PID_FILE).parent_path().string();

// The exit status of a child that runs `body` and ends with its result.
int in_child(const std::function<int()> &body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Two pipes between a test and a child that keeps what it took until the test lets it go.
struct hold_gate {
  int ready[2] = {-1, -1}, release[2] = {-1, -1};
  hold_gate() {
    if (pipe(ready) != 0 || pipe(release) != 0) ADD_FAILURE() << "pipe";
  }
  ~hold_gate() {
    for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
  }
  // In the child: says it is ready, then waits to be let go.
  bool hold() {
    char c = 0;
    return write(ready[1], &c, 1) == 1 && read(release[0], &c, 1) == 1;
  }
  bool wait_ready() {
    char c = 0;
    return read(ready[0], &c, 1) == 1;
  }
  bool let_go() {
    char c = 0;
    return write(release[1], &c, 1) == 1;
  }
};

class Startup : public FrameTest {
 protected:
  void SetUp() override {
    FrameTest::SetUp();
    std::filesystem::create_directories(kRunDir);
    std::filesystem::remove(WMD_PID_FILE);
  }
};

TEST_F(Startup, DaemonizeReturnsInTheParentAndInTheDetachedChild) {
  // The child is told apart by its new session; the parent learns the child's PID.
  const int status = in_child([] {
    const int forked = daemonize();
    if (forked == 0) _exit(getsid(0) == getpid() ? 0 : 3);
    if (forked < 0) return 4;
    int child = 0;
    waitpid(forked, &child, 0);
    return WIFEXITED(child) ? WEXITSTATUS(child) : 5;
  });
  EXPECT_EQ(status, 0);
}

TEST_F(Startup, LockedPidFileRefusesASecondInstanceWhateverTheFileSays) {
  hold_gate gate;
  const pid_t first = fork();
  if (first == 0) {
    const int result = check_running_instance() == 0 && write_pid_file() == 0 ? 0 : 1;
    _exit(gate.hold() ? result : 2);
  }
  ASSERT_TRUE(gate.wait_ready());
  EXPECT_EQ(read_file(WMD_PID_FILE), std::to_string(first));

  for (const char *content : {"-1", "text", "0"}) {
    SCOPED_TRACE(content);
    std::ofstream(WMD_PID_FILE, std::ios::trunc) << content;
    EXPECT_EQ(in_child([] { return check_running_instance() == WMD_ERR_UNSPEC ? 0 : 1; }), 0);
    EXPECT_EQ(in_child([] { return write_pid_file() == WMD_ERR_UNSPEC ? 0 : 1; }), 0);
    EXPECT_EQ(read_file(WMD_PID_FILE), content);
  }
  ASSERT_TRUE(gate.let_go());
  int status = 0;
  ASSERT_EQ(waitpid(first, &status, 0), first);
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // With the holder gone, the next start goes on.
  EXPECT_EQ(in_child([] { return check_running_instance() == 0 && write_pid_file() == 0 ? 0 : 1; }), 0);
}

// The instance lock is no file: deleting the PID file leaves it, and a refused start names the
// process that wrote the PID file, not the one that took the lock before forking.
TEST_F(Startup, InstanceLockOutlivesThePidFileAndNamesTheProcessThatServes) {
  hold_gate gate;
  const pid_t first = fork();
  if (first == 0) {
    if (check_running_instance() != 0) _exit(1);
    const pid_t server = fork();  // as daemonize does; this process keeps its copy of the lock
    if (server == 0) {
      const int result = write_pid_file();
      _exit(gate.hold() ? result : 2);
    }
    int status = 0;
    _exit(server > 0 && waitpid(server, &status, 0) == server && WIFEXITED(status) ? WEXITSTATUS(status) : 3);
  }
  ASSERT_TRUE(gate.wait_ready());
  const std::string server = read_file(WMD_PID_FILE);
  EXPECT_NE(server, std::to_string(first));
  ASSERT_TRUE(std::filesystem::remove(WMD_PID_FILE));

  EXPECT_EQ(in_child([] { return check_running_instance() == WMD_ERR_UNSPEC ? 0 : 1; }), 0);
  EXPECT_EQ(log_lines().back(), error_line("VELTO_WMD is now running, PID: " + server));
  EXPECT_FALSE(std::filesystem::exists(WMD_PID_FILE));  // the refused start makes none
  EXPECT_EQ(in_child([] { return write_pid_file() == WMD_ERR_UNSPEC ? 0 : 1; }), 0);
  EXPECT_FALSE(std::filesystem::exists(WMD_PID_FILE));

  ASSERT_TRUE(gate.let_go());
  int status = 0;
  ASSERT_EQ(waitpid(first, &status, 0), first);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(in_child([] { return check_running_instance() == 0 && write_pid_file() == 0 ? 0 : 1; }), 0);
}

TEST_F(Startup, MissingPidFolderIsTheCodeOfAnUnwritablePidFile) {
  std::filesystem::remove_all(kRunDir);
  const int status = in_child([] {
    if (check_running_instance() != 0) return 1;
    return write_pid_file() == WMD_ERR_PID_FILE ? 0 : 2;
  });
  std::filesystem::create_directories(kRunDir);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(log_lines().back(), error_line("Open PID file: " WMD_PID_FILE " failed."));
}

}  // namespace
