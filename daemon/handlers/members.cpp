#include "members.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

namespace velto::wmd {

uint64_t bandwidth_member(const Json::Value &value) {
  if (value.isUInt64()) return value.asUInt64();
  if (value.isString()) return std::stoull(value.asString());
  return 0;
}

int leading_int(const char *text) {
  errno = 0;
  const long long n = std::strtoll(text, nullptr, 10);
  // Out of range is no usable number, like a JSON number outside the 32-bit range.
  if (errno == ERANGE || n < INT_MIN || n > INT_MAX) return 0;
  return static_cast<int>(n);
}

}  // namespace velto::wmd
