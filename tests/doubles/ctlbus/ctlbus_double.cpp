/*
 * Stands in for the bus library by recording calls instead of moving messages. Request handles
 * made by cbus_double_io write each step into a shared record, which the test can still read after
 * cbus_io_free has deleted the handle. Service calls go into one process-wide list under a mutex,
 * and handlers and signal callbacks are never invoked from here.
 */
#include "ctlbus_double.h"

#include <fcntl.h>

#include <cstring>
#include <mutex>

struct cbus_io {
  std::string body;
  bool has_body;
  bool fail_writes;
  int fd;
  std::string out;
  // Shared with the test and used without a null check by every request function.
  std::shared_ptr<cbus_double_record> record;
};

struct cbus_service {
  std::string name;
  cbus_handler handler;
};

namespace {
std::mutex calls_mutex;
std::vector<std::string> calls;

void note(const std::string &call) {
  std::lock_guard<std::mutex> hold(calls_mutex);
  calls.push_back(call);
}
}  // namespace

cbus_io *cbus_double_io(const std::string &body, std::shared_ptr<cbus_double_record> record,
                        bool has_body, bool fail_writes, int fd) {
  // An empty body counts as no body, whatever has_body says.
  return new cbus_io{body, has_body && !body.empty(), fail_writes, fd, {}, std::move(record)};
}

std::vector<std::string> cbus_double_service_calls() {
  std::lock_guard<std::mutex> hold(calls_mutex);
  return calls;
}

void cbus_double_reset_service_calls() {
  std::lock_guard<std::mutex> hold(calls_mutex);
  calls.clear();
}

extern "C" {

int cbus_signal(int signo, cbus_signal_cb cb) {
  note("signal:" + std::to_string(signo));
  return 0;
}

cbus_service *cbus_create(const char *name, int workers, uint64_t flags, cbus_handler handler) {
  note(std::string("create:") + name + ":" + std::to_string(workers) + ":" + std::to_string(flags));
  return new cbus_service{name, handler};
}

int cbus_start(cbus_service *svc) {
  note("start");
  return 0;
}

int cbus_stop(cbus_service *svc) {
  note("stop");
  return 0;
}

void cbus_free(cbus_service *svc) {
  note("free");
  delete svc;
}

const char *cbus_io_read(cbus_io *io, uint64_t *len) {
  io->record->events.push_back("read");
  *len = io->has_body ? io->body.size() : 0;
  // The pointer leads into the handle and is valid only until cbus_io_free. Without a body the
  // text is still there, but the length says 0.
  return io->body.c_str();
}

int cbus_io_realloc(cbus_io *io, uint64_t size) {
  io->record->events.push_back("realloc:" + std::to_string(size));
  // A size of 0 drops what was written so far, and the next write starts the reply anew.
  io->out.resize(size);
  return 0;
}

uint64_t cbus_io_write(cbus_io *io, const char *data, uint64_t len) {
  io->record->events.push_back("write:" + std::to_string(len));
  // The event is already recorded, so failed writes show up in the record too.
  if (io->fail_writes) return 0;
  io->out.append(data, len);
  // Returns the total held, at least 1 because 0 means failure: writes of 3 and 4 bytes to an
  // empty handle return 3 and 7.
  return io->out.size() ? io->out.size() : 1;
}

int cbus_reply(cbus_io *io) {
  io->record->events.push_back("reply");
  io->record->replied = true;
  io->record->replies++;
  io->record->reply = io->out;
  return 0;
}

void cbus_io_free(cbus_io *io) {
  // F_GETFD fails on a closed descriptor and changes nothing on an open one.
  bool open = io->fd >= 0 && fcntl(io->fd, F_GETFD) != -1;
  io->record->events.push_back(std::string("free:fd_open=") + (open ? "1" : "0"));
  io->record->freed = true;
  io->record->fd_open_at_free = open;
  delete io;
}

int cbus_publish(cbus_service *, const char *, const char *, uint64_t) { return 0; }

int cbus_call(const char *, const char *, const char *, size_t, int, char **, size_t *) {
  // The response pointer and length stay untouched.
  return CBUS_ERR_NO_SERVICE;
}

const char *cbus_strerror(int status) { return status == 0 ? "ok" : "error"; }
}
