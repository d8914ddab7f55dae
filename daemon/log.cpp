#include "velto_wmd.h"

#include <time.h>
#include <unistd.h>

#include <mutex>

namespace {
const char *level_tag(log_level level) {
  switch (level) {
    case log_level::debug:
      return "[DEBUG] ";
    case log_level::warning:
      return "[WARNING] ";
    case log_level::error:
      return "[ERROR] ";
  }
  return "[ERROR] ";
}

int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  __asm__ __volatile__("yield");
#endif
}

// Every request logs a line, and the log stream holds its lock across the write to the file: a
// request thread that finds it taken sleeps in the kernel until the writer wakes it, which costs
// more than the write. So the daemon's threads take turns here first, a waiter spinning while the
// line before its own is written (a few microseconds), and sleeping only when that takes long.
// On one CPU the writer cannot run while a waiter spins, so there a waiter sleeps at once.
class write_turn {
 public:
  void lock() {
    if (!spin_) {
      mu_.lock();
      return;
    }
    const int64_t give_up = now_ns() + kSpinNs;
    for (int i = 1; !mu_.try_lock(); ++i) {
      cpu_relax();
      if (i % 64 == 0 && now_ns() > give_up) {
        mu_.lock();
        return;
      }
    }
  }
  void unlock() { mu_.unlock(); }

 private:
  static constexpr int64_t kSpinNs = 50000;
  const bool spin_ = sysconf(_SC_NPROCESSORS_ONLN) > 1;
  std::mutex mu_;
};

write_turn turn;
}  // namespace

void log_write(log_level level, const std::string &message, bool leave_open) {
  std::string line = check_file_size(log_target);
  line += level_tag(level);
  line += get_cur_time();
  line += message;
  if (!leave_open && (message.empty() || message.back() != '\n')) line += '\n';
  {
    std::lock_guard<write_turn> hold(turn);
    setup_log_write(line);
  }
  if (level == log_level::error) echo_error(message);
}
