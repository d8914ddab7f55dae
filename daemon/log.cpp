#include <mutex>

#include <velto/log_text.h>

#include "extensions.h"
#include "wmd_log.h"

namespace velto::wmd {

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

std::string compose_line(log_level level, const std::string &message, bool leave_open) {
  std::string line = check_file_size(log_target);
  line += level_tag(level);
  line += get_cur_time();
  line += message;
  if (!leave_open && (message.empty() || message.back() != '\n')) line += '\n';
  return line;
}

// Keeps the daemon's lines whole on a library without a lock of its own for them.
std::mutex own_log_lck;
}  // namespace

void log_write(log_level level, const std::string &message, bool leave_open) {
  const auto shared_write = extensions().log_write;
  if (shared_write != nullptr) {
    shared_write(compose_line(level, message, leave_open));
  } else {
    // check_file_size may reopen the stream when it rotates: it runs under the lock too.
    const std::lock_guard<std::mutex> hold(own_log_lck);
    const std::string line = compose_line(level, message, leave_open);
    setup_logger.write(line.data(), static_cast<std::streamsize>(line.size()));
    setup_logger.flush();
  }
  if (level == log_level::error) echo_error(message);
}

}  // namespace velto::wmd
