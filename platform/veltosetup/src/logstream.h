// Log stream shared by the library and its test double: the stream, its lock and the byte count
// that rotation relies on.
#ifndef VELTOSETUP_LOGSTREAM_H
#define VELTOSETUP_LOGSTREAM_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace velto::setup {

enum class log_level { debug, warning, error };

// Modes of the files the library makes; the process's umask can only narrow them.
constexpr unsigned kLogFileMode = 0644;
constexpr unsigned kResultFileMode = 0644;

// The log stream's lock is held across the write to the file, a few microseconds, and every
// request of the daemon logs a line: a thread that finds it taken and sleeps costs more than the
// write, in its own wake-up. So a waiter spins while the line before its own is written, and
// sleeps only when that takes long or there is only one CPU (the writer could not run).
class log_lock {
 public:
  void lock();
  bool try_lock() { return mu_.try_lock(); }
  void unlock() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

struct log_stream {
  log_lock lock;          // guards setup_logger, log_target and open_path
  std::string open_path;  // the file setup_logger has open, empty when none
  std::atomic<std::size_t> open_hash{0};
  std::atomic<std::uint64_t> size{0};  // bytes in the open file, counted as they are written
  std::uint64_t lost = 0;              // lines not written since the last write that worked
  int lost_errno = 0;                  // why the first of them was not
};

log_stream &stream();

// Opens path for appending, making its folder first. Call with stream().lock held.
void reopen_locked(const std::string &path);
// reopen_setup_logger: log_target becomes path (assigned only when it differs), then the reopen.
void reopen(const std::string &path);
// Makes every missing folder of path; false when that fails.
bool make_parent_dirs(const std::string &path);
bool file_exists(const std::string &path);
// "YYYY-MM-DD HH:MM:SS.mmm " of the current local time.
std::string local_time_stamp();
// One line of the library's own in the daemon's format, written whole.
void log_line(log_level level, const std::string &message);

}  // namespace velto::setup

#endif
