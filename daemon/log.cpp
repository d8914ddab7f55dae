#include <mutex>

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

namespace {

// The length of the well-formed UTF-8 sequence at s[i] (1 to 4), or 0 when there is none there.
size_t utf8_length(std::string_view s, size_t i) {
  const unsigned char b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return 1;
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xbf;  // the bounds of the second byte
  if (b >= 0xc2 && b <= 0xdf) {
    n = 2;
  } else if (b >= 0xe0 && b <= 0xef) {
    n = 3;
    if (b == 0xe0) lo = 0xa0;  // no overlong form
    if (b == 0xed) hi = 0x9f;  // no surrogate
  } else if (b >= 0xf0 && b <= 0xf4) {
    n = 4;
    if (b == 0xf0) lo = 0x90;
    if (b == 0xf4) hi = 0x8f;  // nothing beyond U+10FFFF
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const unsigned char c = static_cast<unsigned char>(s[i + k]);
    if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xbf)) return 0;
  }
  return n;
}

void append_hex(std::string &out, unsigned char b) {
  static const char digits[] = "0123456789abcdef";
  out += "\\x";
  out += digits[b >> 4];
  out += digits[b & 0xf];
}

}  // namespace

std::string escape_peer_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    const size_t n = utf8_length(text, i);
    if (n == 0) {
      append_hex(out, b);
      ++i;
    } else if (b == '\n') {
      out += "\\n";
      ++i;
    } else if (b < 0x20 || b == 0x7f ||
               (b == 0xc2 && static_cast<unsigned char>(text[i + 1]) <= 0x9f)) {  // C1: U+0080-U+009F
      for (size_t k = 0; k < n; ++k) append_hex(out, static_cast<unsigned char>(text[i + k]));
      i += n;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace velto::wmd
