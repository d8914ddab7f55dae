// Helpers of the bus tests: a service run on a thread of the test, a raw client for frames the
// library's own client never sends, a captured standard error and processes run as another user.
#ifndef BUS_TESTKIT_H
#define BUS_TESTKIT_H

#include <ctlbus.h>
#include <frame.h>
#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_files.h"
#include "test_process.h"

// A service name of its own for each use, so that tests run in parallel.
std::string unique_name(const std::string &tag);
std::string socket_path(const std::string &name);

// Every service of a test calls this; a test sets it before it starts one.
using handler_fn = std::function<void(const std::string &command, cbus_io *io, int fd)>;
void set_handler(handler_fn fn);
void bus_handler(const char *command, cbus_io *io, int fd);  // hands over to the one set
void reply_text(cbus_io *io, int fd, const std::string &text);  // reply, free, close
std::string body_of(cbus_io *io);

// A created service served by cbus_start on a thread; stopped and freed when it goes.
class served {
 public:
  explicit served(const std::string &name, int workers = 4, uint64_t flags = 0,
                  const cbus_limits *limits = nullptr);
  ~served();
  served(const served &) = delete;
  served &operator=(const served &) = delete;
  cbus_service *svc() const { return svc_; }
  const std::string &name() const { return name_; }
  int stop_and_wait();  // cbus_stop from this thread, then waits for cbus_start; its result
  bool start_returned() const;

 private:
  std::string name_;
  cbus_service *svc_ = nullptr;
  std::thread thread_;
  mutable std::mutex mu_;
  bool returned_ = false;
  int start_result_ = 0;
};

struct call_result {
  int status;
  std::string reply;
};
call_result call(const std::string &service, const std::string &command, const std::string &body,
                 int timeout_ms = 20000);

// A gate that threads wait at until it opens.
class gate {
 public:
  void open();
  bool wait(std::chrono::milliseconds limit = std::chrono::seconds(20));  // false: never opened

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Threads that arrive wait until n have arrived; false if they did not within the limit.
class rendezvous {
 public:
  explicit rendezvous(int n) : n_(n) {}
  bool arrive(std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_, arrived_ = 0;
};

// Raw protocol access.
int raw_connect(const std::string &service);  // -1 on failure
// n connections to a service made by short-lived children of this process, at most per_process
// each, and handed back here: the service counts each against the child that connected it (the
// peer credentials are taken at connect), so this process can hold more than one process may.
// Fewer than n when connecting failed.
std::vector<int> connect_in_processes(const std::string &service, int n, int per_process);
// Leaves a socket file at path that nobody listens on, as a service killed without clean-up does.
bool make_stale_socket(const std::string &path);
bool send_bytes(int fd, const std::string &bytes);
std::string request_frame(const std::string &command, const std::string &body);
struct frame {
  bool eof = false;     // closed before a whole header
  bool timeout = false;
  uint32_t kind = 0;
  std::string payload;
};
frame read_frame(int fd, int timeout_ms = 20000);

// Standard error of this process, sent to a file while it lives.
class stderr_capture {
 public:
  stderr_capture();
  ~stderr_capture();
  std::string text() const;
  ::testing::AssertionResult has(const std::string &line) const;  // the text holds line

 private:
  int saved_ = -1;
  std::string path_;
};

// Who a child process runs as.
struct identity {
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;
};

// Runs fn in a child as who and returns its exit status (-1 if it did not exit). The child of a
// threaded process may use plain system calls and malloc (glibc resets its locks at fork).
int run_as(const identity &who, const std::function<int()> &fn);

// A child running as `who` that opens n connections to a service, sends `bytes` on each (nothing
// when empty) and keeps them open until this goes. Once each connection that sent a request has
// an answer begun (idle ones: once nothing more has come back for 2 s) it counts what each holds,
// reading no more than a response's header: nothing yet (held idle), a reply begun, or a refusal
// as over a cap.
class peer_process {
 public:
  peer_process(const std::string &service, const identity &who, int n, const std::string &bytes = "");
  ~peer_process();
  peer_process(const peer_process &) = delete;
  peer_process &operator=(const peer_process &) = delete;
  pid_t pid() const { return pid_; }
  int quiet() const { return quiet_; }  // -1 for each count: the child did not report
  int replying() const { return replying_; }
  int refused() const { return refused_; }
  const std::string &reason() const { return reason_; }  // of the first refusal

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  int quiet_ = -1, replying_ = -1, refused_ = -1;
  std::string reason_;
};

// The path of a service's group setting, its folder made if missing.
std::string group_setting_file(const std::string &service);

// Writes the group setting of a service (empty text removes it).
void write_group_setting(const std::string &service, const std::string &text);

#endif
