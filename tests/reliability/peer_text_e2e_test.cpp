// The installed daemon on the real WAN setup library, given requests whose command name, body or
// members hold line ends, escape sequences and other control bytes: each reaches its log line
// escaped, so that no request writes a line of its own or sends a terminal a control sequence, and
// ordinary text keeps its exact form.
#include <signal.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "reliability_support.h"

namespace reliability {
namespace {

const std::string kForged = "[ERROR] 2099-01-01 00:00:00.000 FORGED";

struct peer_case {
  const char *label;
  std::string command, body;
  std::vector<std::string> lines;  // log lines it must write, without their prefix ("LEVEL message")
};

// JSON texts below hold escapes ("\\n" is a backslash and an n in the body, which the parser turns
// into a line feed); the C++ escapes put raw bytes into a command name or a body.
const std::vector<peer_case> kCases = {
    {"a line end in the command name", "Show\n" + kForged, "",
     {"DEBUG command: Show\\n" + kForged}},
    {"a line end in ifname", "Add_monitor_iface", R"({"ifname": "\n)" + kForged + R"("})",
     {"DEBUG CMD: {\"ifname\": \"\\n" + kForged + "\"}",
      "WARNING ifname: [\\n" + kForged + "], gateway: [], bandwidth: [0]"}},
    {"escape sequences in ifname and gateway", "Add_monitor_iface",
     R"({"ifname": "x\u001b[2J", "gateway": "\u001b]0;title\u0007", "bandwidth": 0})",
     {"WARNING ifname: [x\\x1b[2J], gateway: [\\x1b]0;title\\x07], bandwidth: [0]"}},
    {"raw line ends, a tab and a carriage return in the body", "Show_monitor_iface",
     "{\n\t\"ifname\":\r\n \"nothing\"}", {"DEBUG CMD: {\\n\\x09\"ifname\":\\x0d\\n \"nothing\"}"}},
    {"a raw escape byte and DEL in the body", "Show_monitor_iface", "{\"ifname\": \"\x1b[31m\x7f\"}",
     {"DEBUG CMD: {\"ifname\": \"\\x1b[31m\\x7f\"}"}},
    {"a line end in path", "Reload_monitor_iface", R"({"path": "/nowhere\n)" + kForged + R"("})",
     {"DEBUG Conf path: /nowhere\\n" + kForged}},
    {"a C1 control (CSI) in path, passed on to the library", "Reload_monitor_iface",
     R"({"path": "/nowhere\u009b2J"})",
     {"DEBUG Conf path: /nowhere\\xc2\\x9b2J",
      "ERROR Reading device information failed: /nowhere\\xc2\\x9b2J: missing"}},
    {"bytes that are no UTF-8 in the command name", "Show\xff\xc3(", "",
     {"DEBUG command: Show\\xff\\xc3("}},
    {"ordinary text, UTF-8 and backslashes included, as it stands", "Add_monitor_iface",
     R"({"ifname": "wän0 \\ x", "gateway": "192.0.2.1", "bandwidth": "0"})",
     {R"(DEBUG CMD: {"ifname": "wän0 \\ x", "gateway": "192.0.2.1", "bandwidth": "0"})",
      "WARNING ifname: [wän0 \\ x], gateway: [192.0.2.1], bandwidth: [0]"}},
};

using PeerText = e2e::DaemonTest;

TEST_F(PeerText, ControlCharactersFromPeersAreEscapedInTheLog) {
  auto daemon = std::make_unique<process>(std::vector<std::string>{e2e::kWmd, "-f"}, real_env(),
                                               out_path("daemon.out"), dir_);
  ASSERT_TRUE(wait_serving(daemon->pid())) << read_file(out_path("daemon.out"));
  for (const peer_case &c : kCases) {
    SCOPED_TRACE(c.label);
    const call_result r = call_wmd(c.command, c.body);
    EXPECT_EQ(r.status, 0);
  }
  daemon->signal(SIGTERM);
  const exit_info end = daemon->wait();
  EXPECT_TRUE(end.exited && end.code == 0) << read_file(out_path("daemon.out"));

  const std::string text = read_file(e2e::kLogFile);
  const std::vector<std::string> lines = e2e::log_lines();
  std::vector<std::string> stripped;
  for (const std::string &line : lines) stripped.push_back(e2e::strip_real_prefix(line));
  for (const peer_case &c : kCases) {
    SCOPED_TRACE(c.label);
    for (const std::string &want : c.lines) EXPECT_EQ(count_of(stripped, want), 1u) << want;
  }
  // Every line is one the daemon began, and no byte of the file but the line ends is a control.
  static const std::regex prefix(R"(^\[(DEBUG|WARNING|ERROR)\] \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )");
  for (const std::string &line : lines) {
    EXPECT_TRUE(std::regex_search(line, prefix)) << "a line of its own: " << line;
    EXPECT_EQ(line.rfind("[ERROR] 2099", 0), std::string::npos) << line;
  }
  size_t raw = std::string::npos;
  for (size_t i = 0; i < text.size() && raw == std::string::npos; ++i) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    const unsigned char next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if ((b < 0x20 && b != '\n') || b == 0x7f || b == 0xff || (b == 0xc2 && next >= 0x80 && next < 0xa0))
      raw = i;
  }
  EXPECT_EQ(raw, std::string::npos) << "a raw control byte: " << text.substr(raw > 40 ? raw - 40 : 0, 80);
}

}  // namespace
}  // namespace reliability
