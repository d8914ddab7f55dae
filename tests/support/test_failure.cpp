/*
 * Failure texts go through one atomic handler pointer, and to standard error as long as it is
 * null.
 */
#include "test_failure.h"

#include <atomic>
#include <cstdio>

namespace {
std::atomic<void (*)(const std::string &)> handler{nullptr};
}  // namespace

void set_support_failure_handler(void (*h)(const std::string &what)) { handler = h; }

void support_failure(const std::string &what) {
  if (auto *h = handler.load()) return h(what);
  std::fprintf(stderr, "%s\n", what.c_str());
}
