// The library's side of the log stream: rotation by size and real time stamps.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>

#include <veltosetup.h>

#include "logstream.h"

using namespace velto::setup;

namespace {

constexpr std::uint64_t kDefaultLimit = 1024 * 1024;
constexpr int kKeptFiles = 3;
// The byte count misses writes that bypass setup_log_write and outside changes to the file, so
// every so many lines the size is taken from the file itself.
constexpr std::uint64_t kStatEvery = 64;

std::atomic<std::uint64_t> limit{kDefaultLimit};
std::atomic<std::uint64_t> checks{0};

// A file that could not be rotated, and the size at which it is tried again: meanwhile it grows
// on rather than being tried at every line. Guarded by the stream's lock.
std::string stuck_path;
std::uint64_t retry_at = 0;

// 0, or the errno of the first rename that failed; a rotation stops there, so that no kept file
// is overwritten by one that could not make room for it.
int shift_old_files(const std::string &path) {
  auto named = [&](int n) { return n == 0 ? path : path + "." + std::to_string(n); };
  for (int n = kKeptFiles - 1; n >= 0; --n)
    if (rename(named(n).c_str(), named(n + 1).c_str()) != 0 && (n == 0 || errno != ENOENT))
      return errno;
  return 0;
}

// Rotates path (call with the stream's lock held), reopening the stream on it when it is the open
// file. The text is a line telling of a first failure, written in front of the line being logged.
std::string rotate_locked(const std::string &path, std::uint64_t size, bool is_open_file) {
  if (path == stuck_path && size < retry_at) return {};
  const int err = shift_old_files(path);
  if (err == 0) {
    if (is_open_file) reopen_locked(path);
    if (path == stuck_path) stuck_path.clear();
    return {};
  }
  const bool first = path != stuck_path;
  stuck_path = path;
  retry_at = size + limit.load();
  if (!first) return {};
  return "[ERROR] " + get_cur_time() + "Log: " + path + " not rotated (" + strerror(err) +
         "), tried again after " + std::to_string(limit.load()) + " bytes more\n";
}

bool file_size(const std::string &path, std::uint64_t &size) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  size = static_cast<std::uint64_t>(st.st_size);
  return true;
}

}  // namespace

void reopen_setup_logger(std::string path) { reopen(path); }

bool does_file_exist(std::string &path) { return file_exists(path); }

void setup_log_limit(std::uint64_t max_bytes) { limit = max_bytes ? max_bytes : kDefaultLimit; }

std::string get_cur_time() { return local_time_stamp(); }

std::string check_file_size(std::string path) {
  if (path.empty()) return {};
  log_stream &s = stream();
  bool restat = checks.fetch_add(1, std::memory_order_relaxed) % kStatEvery == kStatEvery - 1;
  std::size_t hash = std::hash<std::string>()(path);
  if (!restat && hash == s.open_hash.load(std::memory_order_relaxed) &&
      s.size.load(std::memory_order_relaxed) < limit.load(std::memory_order_relaxed))
    return {};

  std::lock_guard<log_lock> hold(s.lock);
  std::uint64_t size = 0;
  if (path != s.open_path) {
    if (file_size(path, size) && size >= limit) return rotate_locked(path, size, false);
    if (path == stuck_path) stuck_path.clear();  // made smaller from outside
    return {};
  }
  if (!file_size(path, size)) {
    s.size = 0;  // removed from outside: the stream writes to the lost file until reopened
    return {};
  }
  s.size = size;
  if (size >= limit) return rotate_locked(path, size, true);
  if (path == stuck_path) stuck_path.clear();
  return {};
}
