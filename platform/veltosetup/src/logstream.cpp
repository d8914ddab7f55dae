#include "logstream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <ext/stdio_filebuf.h>
#include <functional>

#include <veltosetup.h>

std::ofstream setup_logger;
std::string log_target;

namespace velto::setup {

namespace {

std::int64_t monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  __asm__ __volatile__("yield");
#endif
}

const bool kSeveralCpus = sysconf(_SC_NPROCESSORS_ONLN) > 1;

}  // namespace

void log_lock::lock() {
  constexpr std::int64_t kSpinNs = 50000;
  if (!kSeveralCpus) return mu_.lock();
  const std::int64_t give_up = monotonic_ns() + kSpinNs;
  for (int i = 1; !mu_.try_lock(); ++i) {
    cpu_relax();
    if (i % 64 == 0 && monotonic_ns() > give_up) return mu_.lock();
  }
}

log_stream &stream() {
  // Never destroyed: threads of the library may still log while statics are torn down.
  static log_stream *s = new log_stream;
  return *s;
}

bool make_parent_dirs(const std::string &path) {
  for (std::size_t pos = path.find('/', 1); pos != std::string::npos;
       pos = path.find('/', pos + 1)) {
    std::string dir = path.substr(0, pos);
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

void reopen_locked(const std::string &path) {
  log_stream &s = stream();
  if (setup_logger.is_open()) setup_logger.close();
  setup_logger.clear();
  s.open_path.clear();
  s.open_hash = 0;
  s.size = 0;
  if (path.empty()) {
    s.lost = 0;  // no log: nothing is missed
    return;
  }
  make_parent_dirs(path);
  // Opened close-on-exec (a program the process runs must not inherit the log), which the
  // stream's own open cannot do: the stream takes over a buffer on this descriptor. Unbuffered
  // (size 1): a write that fails leaves nothing behind to come out later. No link is followed:
  // the log folder may be writable by others than the process (the daemon's group).
  const int fd =
      open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kLogFileMode);
  __gnu_cxx::stdio_filebuf<char> file(fd, std::ios::out | std::ios::app, 1);
  if (!file.is_open()) {
    if (fd >= 0) close(fd);
    setup_logger.setstate(std::ios::failbit);
    return;
  }
  setup_logger.rdbuf()->swap(file);  // file now holds the closed buffer that was the stream's
  setup_logger.clear();
  struct stat st;
  if (stat(path.c_str(), &st) == 0) s.size = static_cast<std::uint64_t>(st.st_size);
  s.open_path = path;
  s.open_hash = std::hash<std::string>()(path);
}

void reopen(const std::string &path) {
  std::lock_guard<log_lock> hold(stream().lock);
  // The daemon reads log_target without a lock and passes it back in at reloads.
  if (path != log_target) log_target = path;
  reopen_locked(path);
}

bool file_exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::string local_time_stamp() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm local;
  localtime_r(&now.tv_sec, &local);
  char text[40];
  std::size_t n = strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  snprintf(text + n, sizeof text - n, ".%03ld ", now.tv_nsec / 1000000L);
  return text;
}

void log_line(log_level level, const std::string &message) {
  std::string target;
  {
    std::lock_guard<log_lock> hold(stream().lock);
    target = log_target;
  }
  static const char *const kTags[] = {"[DEBUG] ", "[WARNING] ", "[ERROR] "};
  std::string line = check_file_size(target);
  line += kTags[static_cast<int>(level)];
  line += get_cur_time();
  line += message;
  line += '\n';
  setup_log_write(line);
}

}  // namespace velto::setup

using namespace velto::setup;

namespace {

bool write_locked(const std::string &text) {
  log_stream &s = stream();
  setup_logger.write(text.data(), static_cast<std::streamsize>(text.size()));
  setup_logger.flush();
  if (!setup_logger.good()) return false;
  s.size += text.size();
  return true;
}

// Whether the file's last byte is no line end: a line was cut short when the writing failed.
bool ends_mid_line(const std::string &path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  char last = '\n';
  if (fstat(fd, &st) == 0 && st.st_size > 0 && pread(fd, &last, 1, st.st_size - 1) != 1)
    last = '\n';
  close(fd);
  return last != '\n';
}

// After a failed write the stream is reopened (what could not be written is dropped with the old
// stream), and a line saying how many lines were lost goes first once writing works again.
bool recover_locked() {
  log_stream &s = stream();
  const std::string path = s.open_path.empty() ? log_target : s.open_path;
  reopen_locked(path);
  if (!setup_logger.good()) return false;
  if (s.lost == 0) return true;
  std::string note = ends_mid_line(path) ? "\n" : "";
  note += "[WARNING] " + get_cur_time() + "Log: " + std::to_string(s.lost) +
          (s.lost == 1 ? " line" : " lines") + " lost, the log could not be written (" +
          strerror(s.lost_errno) + ")\n";
  if (!write_locked(note)) return false;
  s.lost = 0;
  return true;
}

}  // namespace

void setup_log_write(const std::string &line) {
  log_stream &s = stream();
  std::lock_guard<log_lock> hold(s.lock);
  if (!setup_logger.is_open() && log_target.empty()) return;  // no log file set
  const bool failed_before = s.lost > 0 || !setup_logger.good() || !setup_logger.is_open();
  errno = 0;
  if ((!failed_before || recover_locked()) && write_locked(line)) return;
  if (s.lost++ == 0) s.lost_errno = errno ? errno : EIO;
}
