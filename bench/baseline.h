// The minimal exchange that the bus is measured against: one request per connection over a Unix
// stream socket, blocking calls throughout, no checks beyond the lengths. A request is a 16-byte
// header whose bytes 8 to 15 hold the payload length, then the payload; a reply is a 16-byte header
// and a payload of fixed size. So both carry the bus's frame sizes.
#ifndef BENCH_BASELINE_H
#define BENCH_BASELINE_H

#include <sys/un.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>

#include "proc.h"

namespace bench {

constexpr size_t kFrameHeader = 16;  // both frame headers of the bus are 16 bytes

class baseline_server {
 public:
  // On a thread of this process, or in a forked process (fork before threads start).
  enum class where { thread, process };
  // Listens on path (short enough for sun_path) once constructed; every reply carries
  // reply_body bytes.
  baseline_server(std::string path, size_t reply_body, where w);
  ~baseline_server();
  baseline_server(const baseline_server &) = delete;
  baseline_server &operator=(const baseline_server &) = delete;

 private:
  void serve();
  std::string path_;
  size_t reply_body_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::unique_ptr<child> process_;
};

class baseline_client {
 public:
  // Requests carry the command name and request_body bytes; replies are expected to carry
  // reply_body bytes.
  baseline_client(const std::string &path, const std::string &command, size_t request_body,
                  size_t reply_body);
  // One exchange on a new connection; false when it failed or the reply was short.
  bool call() const;

 private:
  sockaddr_un addr_{};
  std::string request_;
  size_t reply_len_;
};

// Moves all n bytes through the socket, a part at a time.
bool read_full(int fd, char *p, size_t n);
bool write_full(int fd, const char *p, size_t n);

}  // namespace bench

#endif
