// The bus service's tests share one fixture: the standard commands served on the test's threads.
#ifndef CTLBUS_SERVICE_TEST_H
#define CTLBUS_SERVICE_TEST_H

#include <gtest/gtest.h>

#include <string>

#include "bus_testkit.h"

inline void standard(const std::string &command, cbus_io *io, int fd) {
  if (command == "echo") return reply_text(io, fd, body_of(io));
  if (command == "empty") return reply_text(io, fd, "");
  if (command == "noreply") {
    cbus_io_free(io);
    close(fd);
    return;
  }
  reply_text(io, fd, "unknown:" + command);
}

class Bus : public ::testing::Test {
 protected:
  void SetUp() override { set_handler(standard); }
  void TearDown() override { set_handler(nullptr); }
};

inline std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char(i % 251);
  return s;
}

#endif
