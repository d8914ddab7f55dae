#include "logstream.h"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <functional>

#include <veltosetup.h>

std::ofstream setup_logger;
std::string log_target;

namespace veltosetup_detail {

log_stream &stream() {
  // Never destroyed: threads of the library may still log while statics are torn down.
  static log_stream *s = new log_stream;
  return *s;
}

bool make_parent_dirs(const std::string &path) {
  for (std::size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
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
  if (path.empty()) return;
  make_parent_dirs(path);
  setup_logger.open(path, std::ios::out | std::ios::app);
  if (!setup_logger.is_open()) return;
  struct stat st;
  if (stat(path.c_str(), &st) == 0) s.size = static_cast<std::uint64_t>(st.st_size);
  s.open_path = path;
  s.open_hash = std::hash<std::string>()(path);
}

void reopen(const std::string &path) {
  std::lock_guard<std::mutex> hold(stream().lock);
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
    std::lock_guard<std::mutex> hold(stream().lock);
    target = log_target;
  }
  static const char *const tags[] = {"[DEBUG] ", "[WARNING] ", "[ERROR] "};
  std::string line = check_file_size(target);
  line += tags[static_cast<int>(level)];
  line += get_cur_time();
  line += message;
  line += '\n';
  setup_log_write(line);
}

}  // namespace veltosetup_detail

using namespace veltosetup_detail;

void setup_log_write(const std::string &line) {
  log_stream &s = stream();
  std::lock_guard<std::mutex> hold(s.lock);
  setup_logger.write(line.data(), static_cast<std::streamsize>(line.size()));
  setup_logger.flush();
  s.size += line.size();
}
