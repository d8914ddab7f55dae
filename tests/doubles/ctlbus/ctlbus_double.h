// Test side of the bus double: make a request handle, then read what the code under test did
// with it after the handle itself is gone.
#ifndef CTLBUS_DOUBLE_H
#define CTLBUS_DOUBLE_H

#include <ctlbus.h>

#include <memory>
#include <string>
#include <vector>

struct cbus_double_record {
  bool replied = false;
  int replies = 0;
  std::string reply;             // what the handle held at the last cbus_reply
  std::vector<std::string> events;  // "read", "realloc:N", "write:N", "reply", "free:fd_open=0|1"
  bool freed = false;
  bool fd_open_at_free = false;
};

// A handle whose body is `body` (length 0 when has_body is false). When fail_writes is set, every
// cbus_io_write returns 0. fd, when not -1, is checked for being open when the handle is freed.
cbus_io *cbus_double_io(const std::string &body, std::shared_ptr<cbus_double_record> record,
                        bool has_body = true, bool fail_writes = false, int fd = -1);

// Calls made to the service side of the double, in order ("signal:2", "create:NAME:4:1", ...).
std::vector<std::string> cbus_double_service_calls();
void cbus_double_reset_service_calls();

#endif
