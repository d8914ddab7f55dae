/*
 * Calls a command handler directly on a bus double handle and collects its return value, its
 * parsed reply and its traces in the pool, the journal and the log. call() stands in for dispatch:
 * it owns the handle and the descriptor, checks that the handler left both alone and only then
 * releases them. pooled(), pool() and lock_is_free() each take wm_lck, so a test must not hold it
 * when it calls them.
 */
#include "handler_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

using namespace velto::wmd;

handled HandlerTest::call(cmd_handler handler, const std::string &body, bool has_body,
                          bool fail_writes) {
  handled out;
  out.record = std::make_shared<cbus_double_record>();
  int fds[2];
  // Non-blocking, so that the read below returns -1 on an empty pipe instead of waiting while the
  // write end is still open.
  if (pipe2(fds, O_NONBLOCK) != 0) {
    ADD_FAILURE() << "pipe";
    return out;
  }
  cbus_io *io = cbus_double_io(body, out.record, has_body, fail_writes, fds[1]);
  out.ret = handler(io, fds[1]);
  EXPECT_FALSE(out.record->freed) << "a handler must not free the handle";
  EXPECT_NE(fcntl(fds[1], F_GETFD), -1) << "a handler must not close the descriptor";
  char byte;
  EXPECT_EQ(read(fds[0], &byte, 1), -1) << "a handler must not write to the descriptor";
  cbus_io_free(io);
  close(fds[0]);
  close(fds[1]);
  if (out.record->replied) out.reply = parse_json(out.record->reply);
  return out;
}

WmObj *HandlerTest::pooled(const std::string &name) {
  WmObj *obj = nullptr;
  EXPECT_EQ(Create_wm_obj(&obj, name, "192.0.2.1", 1000), 0);
  std::lock_guard<std::mutex> hold(wm_lck);
  wm_obj_pool.push_back(obj);
  return obj;
}

std::vector<WmObj *> HandlerTest::pool() const {
  std::lock_guard<std::mutex> hold(wm_lck);
  return wm_obj_pool;
}

std::vector<std::string> HandlerTest::journal_since(std::size_t from) const {
  std::vector<std::string> all = journal();
  // A mark beyond the end gives an empty list rather than an invalid iterator.
  return std::vector<std::string>(all.begin() + std::min(from, all.size()), all.end());
}

std::vector<std::string> HandlerTest::log_since(std::size_t from) const {
  std::vector<std::string> all = log_lines();
  return std::vector<std::string>(all.begin() + std::min(from, all.size()), all.end());
}

bool HandlerTest::logged(const std::string &line) const {
  const std::vector<std::string> all = log_lines();
  return std::find(all.begin(), all.end(), line) != all.end();
}

bool HandlerTest::lock_is_free() const {
  if (!wm_lck.try_lock()) return false;
  wm_lck.unlock();
  return true;
}
