#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>
#include <veltosetup.h>

#include <ctime>
#include <regex>
#include <set>
#include <thread>

#include "test_util.h"


namespace {

// Restores the default limit and closes the stream whatever the test did.
class LogStream : public testing::Test {
 protected:
  void TearDown() override {
    setup_log_limit(0);
    reopen_setup_logger("");
  }
  temp_dir dir;
};

std::string numbered_line(int i) {
  std::string line = "line " + std::to_string(1000 + i) + " ";
  line.resize(99, '.');
  return line + "\n";  // 100 bytes
}

std::string numbered_lines(int from, int to) {
  std::string text;
  for (int i = from; i < to; ++i) text += numbered_line(i);
  return text;
}

TEST_F(LogStream, ReopenMakesFolderAndAppends) {
  const std::string path = dir / "a/b/setup.log";
  std::string missing = path;
  EXPECT_FALSE(does_file_exist(missing));
  reopen_setup_logger(path);
  EXPECT_EQ(log_target, path);
  EXPECT_TRUE(does_file_exist(missing));
  setup_log_write("one\n");
  reopen_setup_logger(log_target);  // what the daemon does at a reload
  EXPECT_EQ(log_target, path);
  setup_log_write("two\n");
  EXPECT_EQ(read_file(path), "one\ntwo\n");

  std::remove(path.c_str());
  EXPECT_FALSE(does_file_exist(missing));
  reopen_setup_logger(log_target);
  setup_log_write("three\n");
  EXPECT_EQ(read_file(path), "three\n");
}

TEST_F(LogStream, RotatesAtTheLimitKeepingThreeFiles) {
  const std::string path = dir / "setup.log";
  setup_log_limit(1000);
  reopen_setup_logger(path);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(check_file_size(log_target), "");
    setup_log_write(numbered_line(i));
  }
  EXPECT_EQ(read_file(path), numbered_lines(0, 10));  // at the limit, not past it
  EXPECT_FALSE(std::filesystem::exists(path + ".1"));

  EXPECT_EQ(check_file_size(log_target), "");
  setup_log_write(numbered_line(10));
  EXPECT_EQ(read_file(path + ".1"), numbered_lines(0, 10));
  EXPECT_EQ(read_file(path), numbered_line(10));

  for (int i = 11; i <= 40; ++i) {
    check_file_size(log_target);
    setup_log_write(numbered_line(i));
  }
  EXPECT_EQ(read_file(path), numbered_line(40));
  EXPECT_EQ(read_file(path + ".1"), numbered_lines(30, 40));
  EXPECT_EQ(read_file(path + ".2"), numbered_lines(20, 30));
  EXPECT_EQ(read_file(path + ".3"), numbered_lines(10, 20));
  EXPECT_FALSE(std::filesystem::exists(path + ".4"));
}

TEST_F(LogStream, NoticesGrowthFromOutside) {
  const std::string path = dir / "setup.log";
  setup_log_limit(1000);
  write_file(path, std::string(1500, 'o') + "\n");
  reopen_setup_logger(path);  // already past the limit when opened
  check_file_size(log_target);
  setup_log_write("after\n");
  EXPECT_EQ(read_file(path), "after\n");
  EXPECT_EQ(read_file(path + ".1").size(), 1501u);

  // Lines that bypass the counted writes are found by the occasional look at the file.
  {
    std::ofstream other(path, std::ios::app);
    other << std::string(2000, 'x') << "\n";
  }
  bool rotated = false;
  for (int i = 0; i < 64 && !rotated; ++i) {
    check_file_size(log_target);
    rotated = read_file(path + ".1").size() == 2007u;
  }
  EXPECT_TRUE(rotated);
}

TEST_F(LogStream, RotatesAnotherFileByItsSize) {
  const std::string other = dir / "other.log";
  setup_log_limit(1000);
  reopen_setup_logger(dir / "setup.log");
  write_file(other, std::string(999, 'a'));
  check_file_size(other);
  EXPECT_FALSE(std::filesystem::exists(other + ".1"));
  write_file(other, std::string(1000, 'a'));
  check_file_size(other);
  EXPECT_EQ(read_file(other + ".1").size(), 1000u);
  EXPECT_FALSE(std::filesystem::exists(other));
}

// Thread t's line i: "T<t> L<i> " and a run of one letter whose length depends on t and i.
std::string thread_line(int t, int i) {
  std::string line = "T" + std::to_string(t) + " L" + std::to_string(i) + " ";
  line += std::string(static_cast<std::size_t>(1 + (t * 7919 + i * 104729) % 3000),
                      static_cast<char>('a' + t));
  return line + "\n";
}

bool intact(const std::string &line, int &t, int &i) {
  if (sscanf(line.c_str(), "T%d L%d ", &t, &i) != 2 || t < 0 || i < 0) return false;
  return thread_line(t, i) == line + "\n";
}

void write_from_threads(int threads, int lines) {
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t)
    writers.emplace_back([t, lines] {
      for (int i = 0; i < lines; ++i) {
        std::string line = check_file_size(log_target);
        line += thread_line(t, i);
        setup_log_write(line);
      }
    });
  for (auto &w : writers) w.join();
}

TEST_F(LogStream, ConcurrentLinesStayWhole) {
  const int threads = 8, lines = 400;
  const std::string path = dir / "setup.log";
  setup_log_limit(std::uint64_t(1) << 32);
  reopen_setup_logger(path);
  write_from_threads(threads, lines);

  std::vector<int> next(threads, 0);
  int count = 0;
  for (const auto &line : read_lines(path)) {
    int t = -1, i = -1;
    ASSERT_TRUE(intact(line, t, i)) << line.substr(0, 80);
    ASSERT_LT(t, threads);
    EXPECT_EQ(i, next[t]) << "thread " << t;  // each thread's lines in its order, none lost
    next[t] = i + 1;
    ++count;
  }
  EXPECT_EQ(count, threads * lines);
}

TEST_F(LogStream, ConcurrentLinesStayWholeAcrossRotation) {
  const std::string path = dir / "setup.log";
  setup_log_limit(64 * 1024);
  reopen_setup_logger(path);
  write_from_threads(8, 300);

  std::set<std::pair<int, int>> seen;
  for (const std::string &file : {path, path + ".1", path + ".2", path + ".3"}) {
    ASSERT_TRUE(std::filesystem::exists(file)) << file;
    // Past the limit by at most the lines that passed the check at the same time.
    EXPECT_LE(std::filesystem::file_size(file), 64 * 1024 + 8 * 3100u) << file;
    for (const auto &line : read_lines(file)) {
      int t = -1, i = -1;
      ASSERT_TRUE(intact(line, t, i)) << file << ": " << line.substr(0, 80);
      EXPECT_TRUE(seen.insert({t, i}).second) << "line written twice: " << line.substr(0, 20);
    }
  }
}

// Fills the file system of dir: a file there grows until no byte more fits.
void fill_up(const std::string &dir) {
  const int fd = open((dir + "/fill").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const std::string block(4096, 'f');
  while (fd >= 0 && write(fd, block.data(), block.size()) > 0) {
  }
  const char one = 'f';
  while (fd >= 0 && write(fd, &one, 1) > 0) {
  }
  if (fd >= 0) close(fd);
}

// In a child with a mount namespace of its own and a 64 KiB tmpfs at folder: fn(folder), which
// gives its result text. "<child failed>" when the child could not do it.
std::string in_small_fs(const std::string &folder, const std::function<std::string(const std::string &)> &fn) {
  const std::optional<std::string> text = text_of_child(
      [&] {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k") != 0)
          _exit(3);
        return fn(folder);
      },
      60);
  return text ? *text : "<child failed>";
}

// A full file system loses lines; once there is room again the stream writes by itself, first a
// line that counts the lost ones.
TEST_F(LogStream, RecoversAfterAFullFileSystemAndCountsTheLostLines) {
  const std::string page(4095, 'p');  // with its line end one page of tmpfs: no room left in it
  const std::string text = in_small_fs(dir.path(), [&](const std::string &folder) {
    const std::string path = folder + "/setup.log";
    reopen_setup_logger(path);
    setup_log_write(page + "\n");
    fill_up(folder);
    for (int i = 0; i < 3; ++i) setup_log_write("lost " + std::to_string(i) + "\n");
    std::remove((folder + "/fill").c_str());
    setup_log_write("after\n");
    setup_log_write("and on\n");
    return read_file(path);
  });
  ASSERT_EQ(text.compare(0, page.size() + 1, page + "\n"), 0) << text.substr(0, 200);
  const std::string rest = text.substr(page.size() + 1);
  EXPECT_TRUE(std::regex_match(
      rest, std::regex(R"(\[WARNING\] \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} Log: 3 lines lost, )"
                       R"(the log could not be written \(No space left on device\)\nafter\nand on\n)")))
      << rest;
}

// A log folder that cannot be made at first: the lines meanwhile are counted, and the file is made
// once a line can be written.
TEST_F(LogStream, ReopensAFileThatCouldNotBeOpened) {
  const std::string blocker = dir / "log";
  write_file(blocker, "");  // a file where the folder should be
  const std::string path = blocker + "/setup.log";
  reopen_setup_logger(path);
  setup_log_write("lost\n");
  std::remove(blocker.c_str());
  setup_log_write("kept\n");
  EXPECT_TRUE(std::regex_match(read_file(path),
                               std::regex(R"(\[WARNING\] [-0-9: .]{24}Log: 1 line lost, the log could )"
                                          R"(not be written \([^)]+\)\nkept\n)")))
      << read_file(path);
}

// The log folder may be writable by others than the process (the daemon's group): a link put in
// the log's place is not followed, and the file it names stays as it was.
TEST_F(LogStream, ALinkInThePlaceOfTheLogIsNotFollowed) {
  const std::string victim = dir / "victim", path = dir / "setup.log";
  write_file(victim, "keep\n");
  ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
  reopen_setup_logger(path);
  setup_log_write("through the link\n");
  reopen_setup_logger(path);  // as at a reload
  setup_log_write("again\n");
  EXPECT_EQ(read_file(victim), "keep\n");
}

// The descriptors of this process open on path, each with whether it is close-on-exec.
std::vector<bool> close_on_exec_of(const std::string &path) {
  std::vector<bool> found;
  for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec) != path) continue;
    const int flags = fcntl(std::stoi(entry.path().filename()), F_GETFD);
    found.push_back(flags >= 0 && (flags & FD_CLOEXEC) != 0);
  }
  return found;
}

// A program the daemon runs must not inherit its log: the stream's descriptor is close-on-exec,
// as opened and after a rotation reopened it.
TEST_F(LogStream, LogDescriptorIsCloseOnExec) {
  const std::string path = dir / "setup.log";
  setup_log_limit(1000);
  reopen_setup_logger(path);
  EXPECT_EQ(close_on_exec_of(path), std::vector<bool>{true});
  for (int i = 0; i <= 10; ++i) {
    check_file_size(log_target);
    setup_log_write(numbered_line(i));
  }
  ASSERT_TRUE(std::filesystem::exists(path + ".1"));
  EXPECT_EQ(close_on_exec_of(path), std::vector<bool>{true});
  EXPECT_EQ(read_file(path), numbered_line(10));
}

// A log that cannot be renamed (here a mount point, which rename refuses) is not rotated: the
// first line past the limit carries an ERROR line saying so, ahead of it, once; the file grows on
// without a try at every line, and rotates again once it can and has grown by another limit.
TEST_F(LogStream, RotationThatFailsIsToldOnceAndTriedAgainLater) {
  const std::string text = text_of_child(
      [&] {
        const std::string path = dir / "setup.log";
        write_file(path, "");
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0)
          _exit(3);
        setup_log_limit(1000);
        reopen_setup_logger(path);
        std::string out;
        for (int i = 0; i < 25; ++i) {
          out += check_file_size(log_target);
          setup_log_write(numbered_line(i));
        }
        out += "--- rotated: " + std::to_string(std::filesystem::exists(path + ".1")) + "\n";
        if (umount2(path.c_str(), MNT_DETACH) != 0) _exit(4);  // the stream still has it open
        for (int i = 25; i < 30; ++i) {
          out += check_file_size(log_target);
          setup_log_write(numbered_line(i));
        }
        out += "--- rotated before another limit: " +
               std::to_string(std::filesystem::exists(path + ".1")) + "\n";
        for (int i = 30; i < 40; ++i) {
          out += check_file_size(log_target);
          setup_log_write(numbered_line(i));
        }
        out += "--- " + read_file(path) + "--- " + read_file(path + ".1");
        return out;
      },
      60).value_or("<child failed>");
  const std::string path = dir / "setup.log";
  EXPECT_TRUE(std::regex_match(
      text.substr(0, text.find("--- rotated:")),
      std::regex(R"(\[ERROR\] [-0-9: .]{24}Log: )" + path +
                 R"( not rotated \(Device or resource busy\), tried again after 1000 bytes more\n)")))
      << text;
  EXPECT_NE(text.find("--- rotated: 0\n--- rotated before another limit: 0\n"), std::string::npos)
      << text;
  // Tried at 1000 and 2000 bytes, rotated at 3000, once the rename could work: lines 0 to 29 in
  // the old file, 30 on in the new one.
  EXPECT_NE(text.find("--- " + numbered_lines(30, 40) + "--- " + numbered_lines(0, 30)),
            std::string::npos)
      << text;
}

TEST(LogTime, LocalTimeWithMilliseconds) {
  time_t t0 = time(nullptr);
  std::string stamp = get_cur_time();
  time_t t1 = time(nullptr);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      stamp, m, std::regex("(\\d{4})-(\\d\\d)-(\\d\\d) (\\d\\d):(\\d\\d):(\\d\\d)\\.\\d{3} ")))
      << "\"" << stamp << "\"";
  struct tm local {};
  local.tm_year = std::stoi(m[1]) - 1900;
  local.tm_mon = std::stoi(m[2]) - 1;
  local.tm_mday = std::stoi(m[3]);
  local.tm_hour = std::stoi(m[4]);
  local.tm_min = std::stoi(m[5]);
  local.tm_sec = std::stoi(m[6]);
  local.tm_isdst = -1;
  time_t when = mktime(&local);
  EXPECT_GE(when, t0);
  EXPECT_LE(when, t1);
}

}  // namespace
