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
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t first = fork();
  if (first == 0) {
    const int result = check_running_instance() == 0 && write_pid_file() == 0 ? 0 : 1;
    char c = 0;
    if (write(ready[1], &c, 1) != 1 || read(release[0], &c, 1) != 1) _exit(2);
    _exit(result);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  EXPECT_EQ(read_file(WMD_PID_FILE), std::to_string(first));

  for (const char *content : {"-1", "text", "0"}) {
    SCOPED_TRACE(content);
    std::ofstream(WMD_PID_FILE, std::ios::trunc) << content;
    EXPECT_EQ(in_child([] { return check_running_instance() == WMD_ERR_UNSPEC ? 0 : 1; }), 0);
    EXPECT_EQ(in_child([] { return write_pid_file() == WMD_ERR_UNSPEC ? 0 : 1; }), 0);
    EXPECT_EQ(read_file(WMD_PID_FILE), content);
  }
  ASSERT_EQ(write(release[1], &c, 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(first, &status, 0), first);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);

  // With the holder gone, the next start goes on.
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
