// The run machinery of the link tests: threads, wake pipes, result files, the registry of runs.
#include "linktest.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>

namespace velto::setup {

tests &the_tests() {
  static tests *t = new tests;  // never destroyed, like the monitor
  return *t;
}

namespace {

// Stops and joins every run before static destruction reaches what the runs use.
struct exit_guard {
  ~exit_guard() {
    tests &t = the_tests();
    std::unique_ptr<run> nexthop;
    std::map<int, std::unique_ptr<run>> rglinks;
    {
      std::lock_guard<std::mutex> hold(t.lock);
      t.closed = true;
      nexthop = std::move(t.nexthop);
      rglinks.swap(t.rglinks);
    }
    if (nexthop) nexthop->stop();
    for (auto &r : rglinks) r.second->stop();
  }
};

}  // namespace

void touch_guard() { static exit_guard guard; }

namespace {

// A result file that could not be written is told once, until one is written again.
void note_result_write(const std::string &path, int err) {
  static std::mutex mu;
  static std::set<std::string> *failing = new std::set<std::string>;  // never destroyed
  bool first = false;
  {
    std::lock_guard<std::mutex> hold(mu);
    if (err == 0)
      failing->erase(path);
    else
      first = failing->insert(path).second;
  }
  if (first) log_line(log_level::error, path + ": result not written (" + strerror(err) + ")");
}

// 0 or the errno of the step that failed.
int write_result_file(const std::string &path, const Json::Value &doc) {
  if (!make_parent_dirs(path)) return errno;
  Json::StreamWriterBuilder w;
  w["indentation"] = "";
  w["precision"] = 3;  // milliseconds to the microsecond
  w["precisionType"] = "decimal";
  const std::string tmp = path + ".tmp";
  const std::string text = Json::writeString(w, doc) + "\n";
  int fd =
      open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kResultFileMode);
  if (fd < 0) return errno;
  // A file left from before keeps its mode through O_CREAT; the result gets the mode it should.
  int err = fchmod(fd, kResultFileMode) == 0 ? 0 : errno;
  for (std::size_t done = 0; err == 0 && done < text.size();) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) err = n < 0 ? errno : EIO;
    if (n > 0) done += static_cast<std::size_t>(n);
  }
  if (close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && std::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) std::remove(tmp.c_str());
  return err;
}

}  // namespace

void write_result(const std::string &path, const Json::Value &doc) {
  note_result_write(path, write_result_file(path, doc));
}

Json::Int64 unix_now() { return static_cast<Json::Int64>(time(nullptr)); }

namespace {

// A run's result document: "state" "running" until the end, then "done" or "stopped", with the
// line that was logged.
void finish_result(const std::string &path, Json::Value &doc, const char *state,
                   const std::string &result) {
  doc["state"] = state;
  doc["result"] = result;
  doc["finished"] = unix_now();
  write_result(path, doc);
}

}  // namespace

run::~run() {
  if (thread.joinable()) thread.join();
  for (int fd : {sock, wake[0], wake[1]})
    if (fd >= 0) close(fd);
}

void run::stop() {
  char c = 1;
  ssize_t n = write(wake[1], &c, 1);
  (void)n;
}

bool run::open_wake() { return pipe2(wake, O_CLOEXEC | O_NONBLOCK) == 0; }

int run::wait(test_clock::time_point deadline) {
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - test_clock::now());
    pollfd fds[2] = {{wake[0], POLLIN, 0}, {sock, POLLIN, 0}};
    int n = poll(fds, 2, left.count() > 0 ? static_cast<int>(left.count()) + 1 : 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[0].revents) return -1;
    if (fds[1].revents) return 1;
    if (test_clock::now() >= deadline) return 0;
  }
}

int run::pause(test_clock::time_point deadline) {
  char drop[256];
  int w;
  while ((w = wait(deadline)) == 1) recv(sock, drop, sizeof drop, MSG_DONTWAIT);
  return w;
}

void end_run(run &r, const std::string &path, Json::Value &doc, const char *state, log_level level,
             const std::string &result) {
  r.finished = true;
  finish_result(path, doc, state, result);
  log_line(level, result);
}

}  // namespace velto::setup
