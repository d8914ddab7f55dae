// liblinkcfg's log and the modes of the files it makes, each in a private mount namespace whose
// small tmpfs stands over a folder of the staging root: a log that fills its file system and gets
// room again, and every file and folder made under umask 000.
#include <easylogging++.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linkcfg.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <velto/paths.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "test_files.h"

namespace fs = std::filesystem;

namespace {

// Runs body in a forked child that has a mount namespace of its own with a tmpfs (options given)
// over each folder, and returns what body returned. Mounts and namespace end with the child. A
// failure to set them up comes back as text starting with "setup:".
std::string in_private_mounts(const std::vector<std::pair<std::string, std::string>> &mounts,
                              const std::function<std::string()> &body) {
  for (const auto &m : mounts) fs::create_directories(m.first);
  int pipe_fd[2];
  if (pipe(pipe_fd) != 0) return "setup: pipe";
  pid_t pid = fork();
  if (pid < 0) return "setup: fork";
  if (pid == 0) {
    close(pipe_fd[0]);
    std::string out;
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr))
      out = std::string("setup: mount namespace: ") + std::strerror(errno);
    for (const auto &m : mounts)
      if (out.empty() && mount("tmpfs", m.first.c_str(), "tmpfs", 0, m.second.c_str()) != 0)
        out = "setup: tmpfs over " + m.first + ": " + std::strerror(errno);
    if (out.empty()) out = body();
    for (size_t done = 0; done < out.size();) {
      ssize_t n = write(pipe_fd[1], out.data() + done, out.size() - done);
      if (n <= 0) _exit(1);
      done += static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(pipe_fd[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(pipe_fd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(pipe_fd[0]);
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) out = "setup: child failed\n" + out;
  return out;
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Writes into path until the file system is full.
void fill(const std::string &path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const std::string block(4096, 'x');
  while (fd >= 0 && write(fd, block.data(), block.size()) > 0) {
  }
  if (fd >= 0) close(fd);
}

// ---- recovery after a full file system ----

struct full_case {
  const char *name;
  const char *logger;
  bool to_stderr;  // standard error of the child goes to a file on the small file system
};
void PrintTo(const full_case &c, std::ostream *os) { *os << c.name; }

const full_case kFullCases[] = {
    {"log_file", "default", false},
    {"standard_error", "other", true},
};

class LogFull : public ::testing::TestWithParam<full_case> {};

constexpr int kWhileFull = 200;

TEST_P(LogFull, LostRecordsAreCountedOnceRoomComesBack) {
  const full_case c = GetParam();
  const std::string dir = VELTO_LOG_DIR;
  const std::string target = c.to_stderr ? dir + "/stderr.out" : dir + "/linkcfg.log";
  const std::string out = in_private_mounts({{dir, "size=64k,mode=0755"}}, [&] {
    if (c.to_stderr) {
      int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) return std::string("setup: standard error");
    }
    INITIALIZE_LOG("LOGTEST");
    CLOG(INFO, c.logger) << "before end";
    fill(dir + "/filler");
    for (int i = 1; i <= kWhileFull; ++i) CLOG(INFO, c.logger) << "full " << i << " end";
    fs::remove(dir + "/filler");
    CLOG(INFO, c.logger) << "after 1 end";
    CLOG(INFO, c.logger) << "after 2 end";
    return read_file(target);
  });
  ASSERT_EQ(out.rfind("setup:", 0), std::string::npos) << out;

  const std::vector<std::string> lines = lines_of(out);
  const std::regex full_record(std::string(" LOGTEST ") + c.logger + " INFO .*: full ([0-9]+) end$");
  const std::regex lost_line(std::string(" LOGTEST ") + c.logger +
                             " WARNING ([0-9]+) records? could not be written \\(" +
                             std::strerror(ENOSPC) + "\\)$");
  auto ends_with = [](const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
  };

  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(ends_with(lines.front(), ": before end")) << lines.front();
  // The records written while full that made it: 1..kept in order, then the count of the rest.
  int kept = 0;
  size_t i = 1;
  std::smatch m;
  for (; i < lines.size() && std::regex_search(lines[i], m, full_record); ++i)
    ASSERT_EQ(std::stoi(m[1]), ++kept) << lines[i];
  // A record cut short by the full file system ends with the line break written on recovery.
  if (i < lines.size() && !std::regex_search(lines[i], lost_line)) ++i;
  ASSERT_LT(i + 2, lines.size()) << out;
  ASSERT_TRUE(std::regex_search(lines[i], m, lost_line)) << lines[i] << "\n" << out;
  const int lost = std::stoi(m[1]);
  EXPECT_GT(kWhileFull - kept, 0) << "the file system never filled";
  // A record cut right before its line break reads as whole but was counted as lost.
  EXPECT_TRUE(lost == kWhileFull - kept || lost == kWhileFull - kept + 1)
      << "lost " << lost << ", kept " << kept;
  EXPECT_TRUE(ends_with(lines[i + 1], ": after 1 end")) << lines[i + 1];
  EXPECT_TRUE(ends_with(lines[i + 2], ": after 2 end")) << lines[i + 2];
  EXPECT_EQ(lines.size(), i + 3) << out;
}

INSTANTIATE_TEST_SUITE_P(Log, LogFull, ::testing::ValuesIn(kFullCases),
                         [](const auto &p) { return std::string(p.param.name); });

// ---- no link followed ----

// The log folder is the WAN daemon's group's to write too: a link in the log's place does not
// lead a command run as root to append to the file it names.
TEST(LogLink, ALinkInThePlaceOfTheLogIsNotFollowed) {
  const std::string dir = VELTO_LOG_DIR;
  const std::string out = in_private_mounts({{dir, "mode=0755"}}, [&] {
    const std::string victim = dir + "/victim";
    write_file(victim, "keep\n");
    if (symlink(victim.c_str(), (dir + "/linkcfg.log").c_str()) != 0) return std::string("setup: link");
    INITIALIZE_LOG("LINKTEST");
    CLOG(INFO, "default") << "through the link";
    return read_file(victim);
  });
  EXPECT_EQ(out, "keep\n");
}

// ---- modes under umask 000 ----

TEST(FileModes, NothingMadeUnderUmaskZeroIsGroupOrWorldWritable) {
  const std::string var = VELTO_PATH("/var");
  const std::string etc = VELTO_PATH("/etc");
  const std::string netconf = VELTO_NETCONF_DIR;
  const std::string out = in_private_mounts({{var, "mode=0755"}, {etc, "mode=0755"}}, [&] {
    std::ostringstream report;
    write_file(VELTO_DEVICE_INFO_PATH,
               R"({"ports": {"wan0": {"ifname": "lo"}}, "dns": ["192.0.2.53"]})");
    chmod(netconf.c_str(), 0755);
    chmod(VELTO_DEVICE_INFO_PATH, 0644);
    write_file(netconf + "/service_port.conf", "IFNAME=eth9\nIPADDR=192.0.2.7\nPREFIX=24\n");
    chmod((netconf + "/service_port.conf").c_str(), 0644);

    const mode_t old_mask = umask(0);
    INITIALIZE_LOG("MODES");
    const int dns = bootup_dns();
    const int service_port = migrate_service_port_config();
    const int hw_port = gen_hw_port(nullptr);
    CLOG(INFO, "default") << "record";
    umask(old_mask);

    report << "results " << dns << " " << service_port << " " << hw_port << "\n";
    for (const std::string &top : {var, etc})
      for (const auto &e : fs::recursive_directory_iterator(top)) {
        struct stat st;
        if (lstat(e.path().c_str(), &st) == 0)
          report << std::oct << (st.st_mode & 07777) << std::dec << " " << e.path().string()
                 << "\n";
      }
    return report.str();
  });
  ASSERT_EQ(out.rfind("setup:", 0), std::string::npos) << out;

  const std::vector<std::string> lines = lines_of(out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "results 0 0 0");
  std::map<std::string, std::string> mode_of;
  for (size_t i = 1; i < lines.size(); ++i) {
    const auto blank = lines[i].find(' ');
    mode_of[lines[i].substr(blank + 1)] = lines[i].substr(0, blank);
    EXPECT_EQ(std::stoi(lines[i].substr(0, blank), nullptr, 8) & 022, 0) << lines[i];
  }
  for (const auto &[path, mode] : std::map<std::string, std::string>{
           {VELTO_LOG_DIR, "755"},
           {VELTO_LOG_DIR "/linkcfg.log", "644"},
           {etc + "/resolv.conf", "644"},
           {netconf + "/service_port.json", "644"},
           {netconf + "/hw_port.json", "644"}})
    EXPECT_EQ(mode_of[path], mode) << path << "\n" << out;
}

}  // namespace
