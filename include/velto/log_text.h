// Text from outside (a peer's request, a file, an interface name) as it goes into a log line: no
// input can end the line, forge another or reach a terminal raw.
#ifndef VELTO_LOG_TEXT_H
#define VELTO_LOG_TEXT_H

#include <cstddef>
#include <string>
#include <string_view>

namespace velto {

namespace log_text_detail {

// The length of the well-formed UTF-8 sequence at s[i] (1 to 4), or 0 when there is none there.
inline size_t utf8_length(std::string_view s, size_t i) {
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

inline void append_hex(std::string &out, unsigned char b) {
  static const char digits[] = "0123456789abcdef";
  out += "\\x";
  out += digits[b >> 4];
  out += digits[b & 0xf];
}

}  // namespace log_text_detail

// A line feed as the two characters "\n"; every other control character (C0, DEL, C1) and every
// byte that is no part of well-formed UTF-8 as "\xHH"; all else as it stands.
inline std::string escape_log_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    const size_t n = log_text_detail::utf8_length(text, i);
    if (n == 0) {
      log_text_detail::append_hex(out, b);
      ++i;
    } else if (b == '\n') {
      out += "\\n";
      ++i;
    } else if (b < 0x20 || b == 0x7f ||
               (b == 0xc2 &&
                static_cast<unsigned char>(text[i + 1]) <= 0x9f)) {  // C1: U+0080-U+009F
      for (size_t k = 0; k < n; ++k)
        log_text_detail::append_hex(out, static_cast<unsigned char>(text[i + k]));
      i += n;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace velto

#endif
