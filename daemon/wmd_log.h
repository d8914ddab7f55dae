// The daemon's log lines: check_file_size(log_target), the level tag, get_cur_time(), the message
// pieces one after the other (texts and decimal numbers), then a line end, unless the message
// already ends in "\n" or the line is left open. Each line is composed whole and written in one
// call.
#ifndef VELTO_WMD_LOG_H
#define VELTO_WMD_LOG_H

#include <string>
#include <string_view>
#include <type_traits>

#include <velto/log_text.h>

namespace velto::wmd {

enum class log_level { debug, warning, error };

// Text that came from a peer (a command name, a body, a member's value, a path): each log line
// writes it through velto::escape_log_text (a line feed as the two characters "\n", every other
// control character and every byte that is no part of well-formed UTF-8 as "\xHH"), so that no
// input can end a line or reach a terminal raw.
struct from_peer {
  explicit from_peer(std::string_view t) : text(t) {}
  std::string_view text;
};
void log_write(log_level level, const std::string &message, bool leave_open = false);
// Called by log_write with the message of every ERROR line.
void echo_error(const std::string &message);

namespace detail {
inline void append(std::string &out, const std::string &s) { out += s; }
inline void append(std::string &out, const char *s) { out += s; }
inline void append(std::string &out, char c) { out += c; }
inline void append(std::string &out, const from_peer &p) { out += velto::escape_log_text(p.text); }
template <typename T, typename = std::enable_if_t<std::is_arithmetic_v<T>>>
inline void append(std::string &out, T v) {
  out += std::to_string(v);
}
template <typename... A>
std::string compose(const A &...pieces) {
  std::string out;
  (append(out, pieces), ...);
  return out;
}
}  // namespace detail

template <typename... A>
void log_debug(const A &...pieces) {
  log_write(log_level::debug, detail::compose(pieces...));
}
template <typename... A>
void log_warning(const A &...pieces) {
  log_write(log_level::warning, detail::compose(pieces...));
}
template <typename... A>
void log_error(const A &...pieces) {
  log_write(log_level::error, detail::compose(pieces...));
}

}  // namespace velto::wmd

#endif
