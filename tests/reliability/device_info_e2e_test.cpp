// The installed daemon on the real WAN setup library, given device information that is no
// regular file of bounded size, or that is malformed: the reload fails at once with the reason in
// the log, the pool stays as it was and the request threads stay free.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "reliability_support.h"

namespace reliability {
namespace {

constexpr char kFailed[] = "Reload monitor iface failed.";
constexpr char kStartupFailed[] = "ERROR Startup reloading monitor iface failed.";
constexpr char kReasonPrefix[] = "ERROR Reading device information failed: ";

std::vector<std::string> stripped_log() {
  std::vector<std::string> lines = e2e::log_lines();
  for (std::string &line : lines) line = e2e::strip_real_prefix(line);
  return lines;
}

long position(const std::vector<std::string> &lines, const std::string &line) {
  auto it = std::find(lines.begin(), lines.end(), line);
  return it == lines.end() ? -1 : static_cast<long>(it - lines.begin());
}

// The names of the pooled interfaces, from Show_monitor_iface.
std::vector<std::string> pooled() {
  const call_result r = call_wmd("Show_monitor_iface", "");
  Json::Value reply;
  if (r.status != 0 || !well_formed(r.reply, "Show_monitor_iface", &reply)) return {"<no reply>"};
  return reply["data"]["IFACE"].getMemberNames();
}

// A Reload_monitor_iface naming path fails with -3001, logs the reason (the path as the log shows
// it, then the reason) and leaves the pool holding lo alone.
void expect_refused_reload(const std::string &path, const std::string &logged, const std::string &reason) {
  Json::Value body;
  body["path"] = path;  // control characters go as \u escapes
  const call_result r = call_wmd("Reload_monitor_iface", Json::FastWriter().write(body));
  ASSERT_EQ(r.status, 0);
  Json::Value reply;
  ASSERT_TRUE(well_formed(r.reply, "Reload_monitor_iface", &reply));
  EXPECT_EQ(reply["data"]["result"], kFailed);
  EXPECT_EQ(reply["error"], -3001);
  EXPECT_GE(position(stripped_log(), kReasonPrefix + logged + ": " + reason), 0) << read_file(e2e::kLogFile);
  EXPECT_EQ(pooled(), std::vector<std::string>{"lo"});
}

class DeviceInfoE2E : public e2e::DaemonTest {
 protected:
  void TearDown() override {
    daemon_.reset();
    std::error_code ec;
    std::filesystem::remove_all(e2e::kInfoFile, ec);  // also a folder or a FIFO left there
    e2e::DaemonTest::TearDown();
  }

  void start_daemon() {
    daemon_ = std::make_unique<process>(std::vector<std::string>{e2e::kWmd, "-f"}, real_env(),
                                             out_path("daemon.out"), dir_);
    ASSERT_TRUE(wait_serving(daemon_->pid())) << read_file(out_path("daemon.out"));
  }
  void stop_daemon() {
    daemon_->signal(SIGTERM);
    const exit_info end = daemon_->wait();
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.code, 0);
    daemon_.reset();
  }

  std::unique_ptr<process> daemon_;
};

struct bad_file {
  const char *name;
  std::function<void(const std::string &path)> make;
  const char *reason;
};

const bad_file kBadFiles[] = {
    {"a FIFO nobody writes", [](const std::string &p) { mkfifo(p.c_str(), 0600); },
     "a FIFO, not a regular file"},
    {"a link to /dev/zero", [](const std::string &p) { (void)!symlink("/dev/zero", p.c_str()); },
     "a character device, not a regular file"},
    {"a folder", [](const std::string &p) { std::filesystem::create_directory(p); },
     "a folder, not a regular file"},
    {"a sparse 1 GiB file", [](const std::string &p) {
       std::ofstream(p) << "{}";
       (void)!truncate(p.c_str(), 1L << 30);
     },
     "1073741824 bytes, over the limit of 4194304"},
    {"malformed JSON", [](const std::string &p) { std::ofstream(p) << "{\"ports\": {\n  \"wan0\": ,\n}}"; },
     "not valid JSON at line 2, column 11: Syntax error: value, object or array expected."},
    {"junk after a NUL byte",
     [](const std::string &p) {
       std::ofstream(p, std::ios::binary) << std::string("{\"ports\": {}}\0 trailing junk {", 30);
     },
     "not valid JSON at line 1, column 14: a NUL byte"},
    {"the wrong shape", [](const std::string &p) { std::ofstream(p) << R"({"ports": ["lo"]})"; },
     "wrong shape: no \"ports\" object"},
    {"no file", [](const std::string &) {}, "missing"},
};

// The default file at start-up: the daemon serves at once, and the log says why it has no pool.
TEST_F(DeviceInfoE2E, StartupSaysWhyTheDeviceInformationWasNotUsed) {
  for (const bad_file &f : kBadFiles) {
    SCOPED_TRACE(f.name);
    std::filesystem::remove(e2e::kLogFile);
    std::filesystem::remove(e2e::kInfoFile);
    f.make(e2e::kInfoFile);
    start_daemon();
    if (HasFatalFailure()) return;
    EXPECT_EQ(pooled(), std::vector<std::string>{});
    const std::vector<std::string> lines = stripped_log();
    const long reason = position(lines, kReasonPrefix + e2e::kInfoFile + ": " + f.reason);
    const long failed = position(lines, kStartupFailed);
    EXPECT_GE(reason, 0) << "no reason line";
    EXPECT_LT(reason, failed);
    stop_daemon();
    std::error_code ec;
    std::filesystem::remove_all(e2e::kInfoFile, ec);
  }
}

// Reload_monitor_iface naming such a path: a failed reload with the reason, the pool unchanged.
TEST_F(DeviceInfoE2E, ReloadOfARefusedFileFailsAndKeepsThePool) {
  start_daemon();  // the default file lists lo
  ASSERT_EQ(pooled(), std::vector<std::string>{"lo"});
  const std::string zero = "/dev/zero";
  std::vector<std::pair<std::string, std::string>> paths = {
      {zero, "a character device, not a regular file"}};
  for (const bad_file &f : kBadFiles) {
    const std::string path = out_path("info" + std::to_string(paths.size()));
    f.make(path);
    // A named path is not followed when it is a link.
    const bool link = std::filesystem::is_symlink(path);
    paths.emplace_back(path, link ? "a symbolic link, not followed" : f.reason);
  }
  const std::string link = out_path("link.json");
  ASSERT_EQ(symlink(e2e::kInfoFile.c_str(), link.c_str()), 0);
  paths.emplace_back(link, "a symbolic link, not followed");

  for (const auto &p : paths) {
    SCOPED_TRACE(p.first);
    expect_refused_reload(p.first, p.first, p.second);
  }
  stop_daemon();
}

// A "path" that holds a NUL or another control character, or that is relative (the daemon runs in
// dir_, where other.json lies), is refused with the reason in the log, before the library opens a
// file: the pool stays as it was. other.json lists no port, so a reload that read it would empty
// the pool. The empty path still selects the default file.
TEST_F(DeviceInfoE2E, ReloadOfAPathWithAControlCharacterOrRelativeIsRefused) {
  start_daemon();  // the default file lists lo
  ASSERT_EQ(pooled(), std::vector<std::string>{"lo"});
  const std::string other = out_path("other.json");
  std::ofstream(other) << R"({"ports": {}})";
  const std::string control = "a control character in the path";
  const std::string relative = "a relative path, not taken (a path begins with /)";
  const struct {
    std::string path, logged, reason;
  } kRefused[] = {
      {other + std::string(1, '\0') + "junk", other + "\\x00junk", control},
      {other + "\n", other + "\\n", control},
      {other + "\t", other + "\\x09", control},
      {other + "\x1b", other + "\\x1b", control},
      {other + "\x7f", other + "\\x7f", control},
      {"other.json", "other.json", relative},
      {"./other.json", "./other.json", relative},
      {"../" + std::filesystem::path(dir_).filename().string() + "/other.json",
       "../" + std::filesystem::path(dir_).filename().string() + "/other.json", relative},
  };
  for (const auto &c : kRefused) {
    SCOPED_TRACE(c.logged);
    expect_refused_reload(c.path, c.logged, c.reason);
  }
  for (const std::string body : {"{}", R"({"path": ""})", ""}) {
    SCOPED_TRACE(body);
    const call_result r = call_wmd("Reload_monitor_iface", body);
    Json::Value reply;
    ASSERT_TRUE(well_formed(r.reply, "Reload_monitor_iface", &reply));
    EXPECT_EQ(reply["data"]["result"], "Success.");
    EXPECT_EQ(pooled(), std::vector<std::string>{"lo"});
  }
  // The same file by its full path is read: the pool empties.
  const call_result r = call_wmd("Reload_monitor_iface", "{\"path\": \"" + other + "\"}");
  Json::Value reply;
  ASSERT_TRUE(well_formed(r.reply, "Reload_monitor_iface", &reply));
  EXPECT_EQ(reply["data"]["result"], "Success.");
  EXPECT_EQ(pooled(), std::vector<std::string>{});
  stop_daemon();
}

// More reloads naming a FIFO than there are request threads, all at once: each is answered, and
// help answers beside them.
TEST_F(DeviceInfoE2E, ReloadsOfAFifoHoldNoRequestThread) {
  start_daemon();
  const std::string fifo = out_path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string body = "{\"path\": \"" + fifo + "\"}";
  std::vector<std::future<call_result>> reloads;
  for (int i = 0; i < 8; ++i)
    reloads.push_back(std::async(std::launch::async, [&] {
      return call_wmd("Reload_monitor_iface", body, 20000);
    }));
  for (auto &f : reloads) {
    const call_result r = f.get();
    ASSERT_EQ(r.status, 0);
    Json::Value reply;
    ASSERT_TRUE(well_formed(r.reply, "Reload_monitor_iface", &reply));
    EXPECT_EQ(reply["error"], -3001);
  }
  EXPECT_EQ(call_wmd("help", "", 20000).status, 0);
  EXPECT_EQ(pooled(), std::vector<std::string>{"lo"});
  stop_daemon();
}

}  // namespace
}  // namespace reliability
