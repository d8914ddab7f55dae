// The library's side of the log stream: rotation by size and real time stamps.
#include <sys/stat.h>

#include <cstdio>
#include <functional>

#include <veltosetup.h>

#include "logstream.h"

using namespace veltosetup_detail;

namespace {

constexpr std::uint64_t kDefaultLimit = 1024 * 1024;
constexpr int kKeptFiles = 3;
// The byte count misses writes that bypass setup_log_write and outside changes to the file, so
// every so many lines the size is taken from the file itself.
constexpr std::uint64_t kStatEvery = 64;

std::atomic<std::uint64_t> limit{kDefaultLimit};
std::atomic<std::uint64_t> checks{0};

void shift_old_files(const std::string &path) {
  for (int n = kKeptFiles - 1; n >= 1; --n)
    rename((path + "." + std::to_string(n)).c_str(), (path + "." + std::to_string(n + 1)).c_str());
  rename(path.c_str(), (path + ".1").c_str());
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
    if (file_size(path, size) && size >= limit) shift_old_files(path);
    return {};
  }
  if (!file_size(path, size)) {
    s.size = 0;  // removed from outside: the stream writes to the lost file until reopened
    return {};
  }
  s.size = size;
  if (size >= limit) {
    shift_old_files(path);
    reopen_locked(path);
  }
  return {};
}
