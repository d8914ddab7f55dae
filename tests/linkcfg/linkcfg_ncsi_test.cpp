// sbctl on the real liblinkcfg and command bus: each request as the NC-SI daemon receives it, the
// daemon's reply as printed response and status, and the answer when no daemon runs. The daemon is
// a small service "NcsiD" made here with libctlbus.
#include <ctlbus.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <unistd.h>
#include <velto/paths.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_cases.h"
#include "test_json.h"
#include "test_process.h"

namespace {

// The path that reconfig and both update commands are expected to send when the command line names
// no file.
const std::string kDefaultPath = VELTO_DEVICE_INFO_PATH;

proc_result sbctl(const std::vector<std::string> &words) {
  std::vector<std::string> argv = {"sbctl"};
  argv.insert(argv.end(), words.begin(), words.end());
  return run_program(SBCTL_BIN, argv);
}

// The NC-SI daemon's bus service: records each request and answers with the scripted reply, or
// closes the request without one.
class FakeNcsid {
 public:
  // current_ is set before the service exists, because a request may arrive as soon as it runs and
  // handle() finds its object through that pointer. Serving gets a thread of its own, so that the
  // test can run sbctl in the meantime.
  explicit FakeNcsid(std::optional<std::string> reply) : reply_(std::move(reply)) {
    current_ = this;
    svc_ = cbus_create("NcsiD", 1, 0, &FakeNcsid::handle);
    if (svc_) serving_ = std::thread([this] { cbus_start(svc_); });
  }
  // The order matters: stopping lets cbus_start() return, join waits until the thread no longer
  // uses svc_, and then the service can be freed. current_ is cleared last, since a request still
  // being handled reads it. If creation failed there is no thread, and joining one would throw.
  ~FakeNcsid() {
    if (svc_) {
      cbus_stop(svc_);
      serving_.join();
      cbus_free(svc_);
    }
    current_ = nullptr;
  }
  bool running() const { return svc_ != nullptr; }
  // Returns a copy made under the lock, because handle() adds to the list from the serving side.
  std::vector<std::pair<std::string, std::string>> requests() {
    std::lock_guard<std::mutex> hold(lock_);
    return requests_;
  }

 private:
  static void handle(const char *command, cbus_io *io, int fd) {
    FakeNcsid *self = current_;
    uint64_t len = 0;
    const char *body = cbus_io_read(io, &len);
    {
      std::lock_guard<std::mutex> hold(self->lock_);
      // Copies the body by its length, before io is freed below.
      self->requests_.emplace_back(command, std::string(body, len));
    }
    if (self->reply_) {
      cbus_io_write(io, self->reply_->data(), self->reply_->size());
      cbus_reply(io);
    }
    cbus_io_free(io);
    close(fd);
  }

  // The handler's signature has no room for a context pointer, so the object is passed through
  // this static; hence one FakeNcsid at a time.
  static inline FakeNcsid *current_ = nullptr;
  std::optional<std::string> reply_;
  cbus_service *svc_ = nullptr;
  std::thread serving_;
  std::mutex lock_;
  std::vector<std::pair<std::string, std::string>> requests_;
};

struct request_case {
  const char *name;
  std::vector<std::string> words;
  std::optional<std::string> reply;  // nullopt: the daemon sends no reply
  const char *command;
  std::string body;  // JSON, compared as a document
  std::string out;
  int status;
};
void PrintTo(const request_case &c, std::ostream *os) { *os << c.name; }

// Must stay above the table, whose rows copy it during initialization.
const std::string kOk = R"({"error": 0, "state": "up"})";

// The daemon's reply is printed as received, even when it counts as a failure. The status follows
// its error field: 0 is success, -19 is passed on, a positive 3 breaks the protocol (-EPROTO), and
// a reply that is not JSON or lacks the field gives -EBADMSG. In name_with_quotes the port name
// contains quotes; pasted unescaped into the request it would add a second key x.
const request_case kRequestCases[] = {
    {"show", {"show"}, kOk, "show", "{}", kOk + "\n", 0},
    {"reconfig_default",
     {"reconfig"},
     kOk,
     "reconfig",
     R"({"config": ")" + kDefaultPath + "\"}",
     kOk + "\n",
     0},
    {"reconfig_path",
     {"reconfig", "/tmp/ncsi.json"},
     kOk,
     "reconfig",
     R"({"config": "/tmp/ncsi.json"})",
     kOk + "\n",
     0},
    {"update_by_ifname",
     {"update_by_ifname", "eth1"},
     kOk,
     "update_by_ifname",
     R"({"ifname": "eth1", "device_info": ")" + kDefaultPath + "\"}",
     kOk + "\n",
     0},
    {"update_by_portname",
     {"update_by_portname", "port0"},
     kOk,
     "update_by_portname",
     R"({"portname": "port0", "device_info": ")" + kDefaultPath + "\"}",
     kOk + "\n",
     0},
    {"remove", {"remove", "port0"}, kOk, "remove", R"({"portname": "port0"})", kOk + "\n", 0},
    {"name_with_quotes",
     {"remove", "p\",\"x\":\"y"},
     kOk,
     "remove",
     R"({"portname": "p\",\"x\":\"y"})",
     kOk + "\n",
     0},
    {"daemon_error",
     {"remove", "port9"},
     R"({"error": -19, "msg": "no port"})",
     "remove",
     R"({"portname": "port9"})",
     R"({"error": -19, "msg": "no port"})"
     "\n",
     status_of(-19)},
    {"positive_error",
     {"show"},
     R"({"error": 3})",
     "show",
     "{}",
     R"({"error": 3})"
     "\n",
     status_of(-EPROTO)},
    {"reply_not_json", {"show"}, "fine", "show", "{}", "fine\n", status_of(-EBADMSG)},
    {"reply_without_error",
     {"show"},
     R"({"state": "up"})",
     "show",
     "{}",
     R"({"state": "up"})"
     "\n",
     status_of(-EBADMSG)},
    {"no_reply",
     {"reconfig", "/tmp/ncsi.json"},
     std::nullopt,
     "reconfig",
     R"({"config": "/tmp/ncsi.json"})",
     "NC-SI daemon sent no reply\n",
     status_of(-ENODATA)},
};

class NcsiRequests : public ::testing::TestWithParam<request_case> {};

TEST_P(NcsiRequests, ReachTheDaemonAndReportItsReply) {
  const auto &c = GetParam();
  FakeNcsid daemon(c.reply);
  ASSERT_TRUE(daemon.running());
  proc_result r = sbctl(c.words);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.status, c.status);
  auto requests = daemon.requests();
  // Stops the test unless exactly one request came, so that the index below is valid and a
  // repeated request is noticed.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].first, c.command);
  EXPECT_EQ(parse_json(requests[0].second), parse_json(c.body)) << requests[0].second;
}

INSTANTIATE_TEST_SUITE_P(Linkcfg, NcsiRequests, ::testing::ValuesIn(kRequestCases), row_name());

struct no_daemon_case {
  const char *name;
  std::vector<std::string> words;
};
void PrintTo(const no_daemon_case &c, std::ostream *os) { *os << c.name; }

const no_daemon_case kNoDaemonCases[] = {
    {"show", {"show"}},
    {"reconfig_path", {"reconfig", "/tmp/ncsi.json"}},
    {"update_by_ifname", {"update_by_ifname", "eth1"}},
    {"remove", {"remove", "port0"}},
};

class WithoutNcsid : public ::testing::TestWithParam<no_daemon_case> {};

// No FakeNcsid is made here, so nothing serves the name on the bus. The answer differs from the
// no_reply row, where the daemon took the request and closed it: -ECONNREFUSED here, -ENODATA
// there.
TEST_P(WithoutNcsid, SaysTheDaemonIsNotRunning) {
  proc_result r = sbctl(GetParam().words);
  EXPECT_EQ(r.out, "NC-SI daemon is not running\n");
  EXPECT_EQ(r.status, status_of(-ECONNREFUSED));
}

INSTANTIATE_TEST_SUITE_P(Linkcfg, WithoutNcsid, ::testing::ValuesIn(kNoDaemonCases), row_name());

}  // namespace
