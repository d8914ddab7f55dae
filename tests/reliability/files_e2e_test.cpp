// The installed daemon on the real WAN setup library and the files it writes: a log that comes
// back by itself after its file system was full, file modes under umask 000, and link tests that
// end before the daemon says it stopped. Each daemon runs in a network namespace of its own
// (loopback only) and, where a test needs it, a mount namespace with a small tmpfs as log folder;
// the test reaches that folder through /proc/PID/root.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "reliability_support.h"
#include "test_netns.h"

namespace reliability {
namespace {

// A function: the staging root is a global of another file.
std::string log_dir() { return e2e::kRoot + "/var/log/network"; }

// In the daemon's child before exec: loopback only, and a 256 KiB tmpfs over the log folder, seen
// by the daemon alone.
void own_network_and_small_log_folder() {
  own_network_namespace();
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", log_dir().c_str(), "tmpfs", 0, "size=256k,mode=0755") != 0)
    _exit(123);
}

void own_network_umask_000() {
  own_network_namespace();
  umask(0);
}

std::vector<std::string> stripped(const std::vector<std::string> &lines) {
  std::vector<std::string> out;
  for (const std::string &line : lines) out.push_back(e2e::strip_real_prefix(line));
  return out;
}

long position(const std::vector<std::string> &lines, const std::string &line) {
  auto it = std::find(lines.begin(), lines.end(), line);
  return it == lines.end() ? -1 : static_cast<long>(it - lines.begin());
}

unsigned mode_of(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class FilesE2E : public e2e::DaemonTest {
 protected:
  void TearDown() override {
    daemon_.reset();
    e2e::DaemonTest::TearDown();
  }

  void start_daemon(const std::function<void()> &in_child) {
    daemon_ = std::make_unique<process>(std::vector<std::string>{e2e::kWmd, "-f"}, real_env(),
                                             out_path("daemon.out"), dir_, in_child);
    if (wait_serving(daemon_->pid())) return;
    const exit_info end = daemon_->wait(1);
    FAIL() << "the daemon does not serve; exit status " << end.code << ", output:\n"
           << read_file(out_path("daemon.out"));
  }
  void stop_daemon() {
    daemon_->signal(SIGTERM);
    const exit_info end = daemon_->wait();
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.code, 0);
  }
  // A path of the daemon's own mount namespace.
  std::string seen_by_daemon(const std::string &path) const {
    return "/proc/" + std::to_string(daemon_->pid()) + "/root" + path;
  }
  // Log lines of the daemon as it sees its log.
  std::vector<std::string> daemon_log() const {
    return split_lines(read_file(seen_by_daemon(e2e::kLogFile)));
  }
  // The same once no line has come for a while: a request's last line may follow its reply, by
  // more than a moment on a loaded machine.
  std::vector<std::string> settled_log() const {
    std::vector<std::string> lines = daemon_log();
    for (int i = 0; i < 60; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      std::vector<std::string> again = daemon_log();
      if (again.size() == lines.size()) break;
      lines.swap(again);
    }
    return lines;
  }

  std::unique_ptr<process> daemon_;
};

void reload(const std::string &path) {
  const call_result r = call_wmd("Reload_monitor_iface", "{\"path\": \"" + path + "\"}");
  EXPECT_EQ(r.status, 0);
}

// Fills the file system of folder to the last byte.
void fill_up(const std::string &folder) {
  const int fd = open((folder + "/fill").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << strerror(errno);
  const std::string block(4096, 'f');
  while (write(fd, block.data(), block.size()) > 0) {
  }
  while (write(fd, "f", 1) > 0) {
  }
  close(fd);
}

// Once the log's file system was full, the log comes back by itself when there is room again; a
// line counts the lines lost meanwhile.
TEST_F(FilesE2E, LogComesBackAfterAFullFileSystem) {
  start_daemon(own_network_and_small_log_folder);
  ASSERT_FALSE(HasFailure());
  // The gateway's first verdict is logged once, at a moment of its own: wait for it, so that it
  // falls into none of the counts below.
  const std::regex verdict(R"(WARNING \S+: gateway \S+ (online|offline|degraded) .*)");
  bool judged = false;
  for (int i = 0; i < 120 && !judged; ++i) {
    const std::vector<std::string> now = stripped(daemon_log());
    judged = std::any_of(now.begin(), now.end(),
                         [&](const std::string &l) { return std::regex_match(l, verdict); });
    if (!judged) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  ASSERT_TRUE(judged) << "no first verdict of the gateway in 30 s";
  // Every reload of a missing file logs the same lines: count them once.
  const size_t before_probe = settled_log().size();
  reload("/nonexistent/probe");
  const size_t per_request = settled_log().size() - before_probe;
  ASSERT_GE(per_request, 3u);

  const size_t before_fill = settled_log().size();
  fill_up(seen_by_daemon(log_dir()));
  const int requests = 60;  // far more than the room left in the log file's last page
  for (int i = 0; i < requests; ++i) reload("/nonexistent/lost");
  settled_log();  // the last request's last line too has met the full file system
  std::filesystem::remove(seen_by_daemon(log_dir() + "/fill"));
  reload("/nonexistent/after");

  const std::vector<std::string> lines = stripped(settled_log());
  const std::regex note(R"(WARNING Log: (\d+) lines lost, the log could not be written \(No space left on device\))");
  long at = -1;
  size_t lost = 0;
  for (size_t i = before_fill; i < lines.size(); ++i) {
    std::smatch m;
    if (std::regex_match(lines[i], m, note)) {
      at = static_cast<long>(i);
      lost = std::stoul(m[1].str());
      break;
    }
  }
  ASSERT_GE(at, 0) << "no line counts the lost lines";
  EXPECT_GT(lost, 0u);
  // Lines written before the file system was full, a line cut short by it, and the lost ones make
  // up every line of the requests.
  const size_t written = static_cast<size_t>(at) - before_fill;
  EXPECT_GE(written + lost, requests * per_request);
  EXPECT_LE(written + lost, requests * per_request + 1);
  EXPECT_GT(position(lines, "DEBUG Conf path: /nonexistent/after"), at);
  stop_daemon();
}

// Under umask 000 the log and the link test results are still writable by their owner alone.
TEST_F(FilesE2E, FilesKeepTheirModesUnderUmask000) {
  std::ofstream(e2e::kInfoFile, std::ios::trunc)
      << R"({"ports": {}, "rglinks": {"500": {"target": "127.0.0.1", "probes": 1}},
             "nexthop": {"target": "127.0.0.1", "max_hops": 1}})";
  const std::string run_dir = e2e::kRoot + "/var/run/network";
  const std::string rglink = run_dir + "/rglink_test_500.json";
  const std::string nexthop = run_dir + "/nexthop_test.json";
  std::filesystem::remove(rglink);
  std::filesystem::remove(nexthop);
  start_daemon(own_network_umask_000);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(mode_of(e2e::kLogFile), 0644u);

  EXPECT_EQ(call_wmd("Rglink_Ping_Test", R"({"rglink": "500"})").status, 0);
  EXPECT_EQ(call_wmd("Nexthop_Ping_Test", "").status, 0);
  for (const std::string &path : {rglink, nexthop}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(wait_for([&] {
      return read_file(path).find("\"state\":\"done\"") != std::string::npos;
    })) << read_file(path);
    EXPECT_EQ(mode_of(path), 0644u);
  }
  stop_daemon();
}

// A regional-link test still running at SIGTERM has ended, and said so, before the daemon's
// last lines.
TEST_F(FilesE2E, RunningRglinkTestEndsBeforeTheStopLine) {
  std::ofstream(e2e::kInfoFile, std::ios::trunc)
      << R"({"ports": {}, "rglinks": {"500": {"target": "127.0.0.1", "probes": 10}}})";
  start_daemon(own_network_namespace);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(call_wmd("Rglink_Ping_Test", R"({"rglink": "500"})").status, 0);
  const std::string result = e2e::kRoot + "/var/run/network/rglink_test_500.json";
  ASSERT_TRUE(wait_for([&] { return read_file(result).find("\"state\":\"running\"") != std::string::npos; }));
  stop_daemon();

  const std::vector<std::string> lines = stripped(e2e::log_lines());
  const long stopped = position(lines, "DEBUG rglink 500 ping 127.0.0.1: stopped");
  ASSERT_GE(stopped, 0);
  EXPECT_LT(stopped, position(lines, "WARNING onSignal done."));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "DEBUG ===== Velto_WMD STOP =====");
}

}  // namespace
}  // namespace reliability
