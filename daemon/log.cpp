/*
 * Turns a level and a message into one prefixed line for setup_log_write, then hands error
 * messages, without the prefix, to echo_error, which copies them to standard error in foreground
 * mode.
 */
#include "velto_wmd.h"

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
}  // namespace

void log_write(log_level level, const std::string &message, bool leave_open) {
  std::string line = check_file_size(log_target);
  line += level_tag(level);
  line += get_cur_time();
  line += message;
  if (!leave_open && (message.empty() || message.back() != '\n')) line += '\n';
  setup_log_write(line);
  if (level == log_level::error) echo_error(message);
}
