// Bad input on the bus, sent to the daemon's service byte for byte: each gets its documented
// answer (a refusal of the frame, or the command's own error reply) and the service goes on.
#include <sys/socket.h>
#include <unistd.h>

#include <iostream>

#include "reliability_support.h"

namespace reliability {
namespace {

constexpr uint64_t kMiB = 1024 * 1024;

std::string header(uint32_t magic, uint32_t command_len, uint64_t body_len) {
  const cbus_req_hdr h{magic, command_len, body_len};
  return std::string(reinterpret_cast<const char *>(&h), sizeof h);
}

std::string nested(size_t depth, const std::string &open, const std::string &close) {
  std::string s;
  s.reserve(depth * (open.size() + close.size()) + 1);
  for (size_t i = 0; i < depth; ++i) s += open;
  s += "0";
  for (size_t i = 0; i < depth; ++i) s += close;
  return s;
}

std::string add_body(const std::string &ifname) {
  return "{\"ifname\": \"" + ifname + "\", \"gateway\": \"192.0.2.7\", \"bandwidth\": \"900\"}";
}

// The body of an Add whose name fills it up to exactly `size` bytes.
std::string add_body_of_size(size_t size) {
  const size_t frame = add_body("").size();
  return add_body(std::string(size - frame, 'n'));
}

struct bad_input {
  const char *label;
  std::string bytes;
  bool close_after_sending;  // the client ends its side after these bytes
  // The answer: a frame of this kind (kind 0: a reply), or, with eof, the connection closed
  // without one.
  bool eof;
  uint32_t kind;
  const char *command;  // for a reply: the command it names
  const char *result;   // for a reply: its "data"."result", and "error"
  int error;
  const char *log;      // the line the service writes on standard error; {pid} is the client's
};

const char kMalformed[] = "malformed request frame from pid {pid}, dropped";

// The service's line on standard error for a client of this process.
std::string service_line(const char *text) {
  std::string line = std::string("ctlbus: VeltoWmd: ") + text + "\n";
  const size_t at = line.find("{pid}");
  if (at != std::string::npos) line.replace(at, 5, std::to_string(getpid()));
  return line;
}

const std::string kInvalidUtf8Name = "wan\xff\xfe\xc3";

std::vector<bad_input> cases() {
  const std::string show = "Show_monitor_iface";
  return {
      {"all zero prefix", header(0, 0, 0), false, false, CBUS_RSP_MALFORMED, nullptr, nullptr, 0,
       kMalformed},
      {"empty command name", header(CBUS_REQ_MAGIC, 0, 0), false, false, CBUS_RSP_MALFORMED,
       nullptr, nullptr, 0, kMalformed},
      {"command length of 4 GiB", header(CBUS_REQ_MAGIC, 0xffffffffu, 0) + "Show", false, false,
       CBUS_RSP_MALFORMED, nullptr, nullptr, 0, kMalformed},
      {"64 KiB command name", header(CBUS_REQ_MAGIC, 65536, 0) + std::string(65536, 'S'), false,
       false, CBUS_RSP_MALFORMED, nullptr, nullptr, 0, kMalformed},
      {"NUL inside the command name", request_frame(std::string("Show_monitor\0iface", 19), "{}"),
       false, false, CBUS_RSP_MALFORMED, nullptr, nullptr, 0, kMalformed},
      {"body length of 8 EiB", header(CBUS_REQ_MAGIC, 18, uint64_t(1) << 63) + show, false, false,
       CBUS_RSP_TOO_LARGE, nullptr, nullptr, 0, "request of 9223372036854775808 bytes from pid {pid} is over the 1048576-byte cap, dropped"},
      {"body one byte over the 1 MiB cap",
       request_frame("Add_monitor_iface", add_body_of_size(kMiB + 1)), false, false,
       CBUS_RSP_TOO_LARGE, nullptr, nullptr, 0, "request of 1048577 bytes from pid {pid} is over the 1048576-byte cap, dropped"},
      {"frame cut short", request_frame(show, "{\"ifname\": \"wan0\"}").substr(0, 24), true, true, 0,
       nullptr, nullptr, 0, "request from pid {pid} cut short, dropped"},
      {"header cut short", header(CBUS_REQ_MAGIC, 18, 2).substr(0, 7), true, true, 0, nullptr,
       nullptr, 0, "request from pid {pid} cut short, dropped"},
      {"invalid UTF-8 that is no JSON", request_frame("Del_monitor_iface", "\xff\xfe{\x80}"), false,
       false, CBUS_RSP_REPLY, "Del_monitor_iface", "Json parse failed.", -3019, nullptr},
      {"invalid UTF-8 in a name", request_frame("Add_monitor_iface", add_body(kInvalidUtf8Name)),
       false, false, CBUS_RSP_REPLY, "Add_monitor_iface", "Success.", 0, nullptr},
      {"1 MiB body, one string", request_frame("Add_monitor_iface", add_body_of_size(kMiB)), false,
       false, CBUS_RSP_REPLY, "Add_monitor_iface", "Success.", 0, nullptr},
      {"arrays nested 100000 deep", request_frame(show, nested(100000, "[", "]")), false, false,
       CBUS_RSP_REPLY, "Show_monitor_iface", "UNSPEC error.", -3001, nullptr},
      {"objects nested 100000 deep", request_frame("Add_monitor_iface", nested(100000, "{\"a\":", "}")),
       false, false, CBUS_RSP_REPLY, "Add_monitor_iface", "UNSPEC error.", -3001, nullptr},
  };
}

using BadInput = ReliabilityTest;

TEST_F(BadInput, EachGetsItsDocumentedAnswerAndTheServiceGoesOn) {
  std::unique_ptr<process> daemon = start_daemon("");
  ASSERT_TRUE(daemon);
  const std::string general_help = golden_help("general");

  for (const bad_input &c : cases()) {
    SCOPED_TRACE(c.label);
    const std::string log_line = c.log ? service_line(c.log) : "";
    const size_t logged_before = c.log ? count_of(daemon_output(), log_line) : 0;
    const int fd = raw_connect(kService);
    ASSERT_GE(fd, 0);
    // A frame refused on its header is closed on the client part way through sending.
    send_bytes(fd, c.bytes);
    if (c.close_after_sending) shutdown(fd, SHUT_WR);
    const frame f = read_frame(fd, 60000);
    close(fd);
    std::cout << c.label << ": " << (f.eof ? "closed without a response" : "kind " + std::to_string(f.kind));

    EXPECT_FALSE(f.timeout);
    EXPECT_EQ(f.eof, c.eof);
    if (!c.eof) {
      EXPECT_EQ(f.kind, c.kind);
    }
    if (c.command != nullptr) {
      Json::Value reply;
      ASSERT_TRUE(well_formed(f.payload, c.command, &reply));
      EXPECT_EQ(reply["data"]["result"].asString(), c.result);
      EXPECT_EQ(reply["error"].asInt(), c.error);
      std::cout << ", \"" << reply["data"]["result"].asString() << "\" " << reply["error"].asInt();
    } else if (!c.eof) {
      std::cout << ", \"" << f.payload << "\"";
    }
    std::cout << "\n";
    if (c.log != nullptr) {
      // The bus writes its line before it answers or closes.
      EXPECT_EQ(count_of(daemon_output(), log_line), logged_before + 1)
          << daemon_output().substr(0, 2000);
    }

    const call_result after = call_wmd("help", "");
    EXPECT_EQ(after.status, CBUS_OK);
    EXPECT_EQ(after.reply, general_help);
  }

  // The names taken in came back in well-formed listings: an invalid sequence as U+FFFD, the
  // 1 MiB name whole; and they can be deleted by the same bytes.
  const call_result shown = call_wmd("Show_monitor_iface", "");
  Json::Value listing;
  ASSERT_EQ(shown.status, CBUS_OK);
  ASSERT_TRUE(well_formed(shown.reply, "Show_monitor_iface", &listing));
  const std::string replacement = "\xef\xbf\xbd";
  EXPECT_TRUE(listing["data"]["IFACE"].isMember("wan" + replacement + replacement + replacement))
      << shown.reply.substr(0, 300);
  const std::string long_name(kMiB - add_body("").size(), 'n');
  EXPECT_TRUE(listing["data"]["IFACE"].isMember(long_name));
  for (const std::string &name : {kInvalidUtf8Name, long_name}) {
    Json::Value deleted;
    const call_result del = call_wmd("Del_monitor_iface", "{\"ifname\": \"" + name + "\"}");
    ASSERT_EQ(del.status, CBUS_OK);
    ASSERT_TRUE(well_formed(del.reply, "Del_monitor_iface", &deleted));
    EXPECT_EQ(deleted["error"].asInt(), 0) << del.reply;
  }
  stop_daemon(*daemon);
}

}  // namespace
}  // namespace reliability
