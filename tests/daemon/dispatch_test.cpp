// Dispatch of one request: help answers by body, unknown names, handler results, and the handle
// freed before the descriptor is closed after every request.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_cases.h"
#include "test_frame.h"
#include "velto_wmd.h"

using namespace velto::wmd;

namespace {

using Dispatch = FrameTest;

// Every request ends the same way: one reply at most, then the handle freed while the descriptor
// was still open, then the descriptor closed.
void expect_released(const served_request &r) {
  // A failed ASSERT leaves only this helper, not the test that called it. It has to come first,
  // because back() on an empty vector is undefined.
  ASSERT_FALSE(r.record->events.empty());
  EXPECT_EQ(r.record->events.back(), "free:fd_open=1");
  EXPECT_TRUE(r.record->freed);
  EXPECT_TRUE(r.record->fd_open_at_free);
  EXPECT_TRUE(r.fd_closed_after);
}

struct help_case {
  const char *label;
  std::string body;
  // Tells a request without a body from one whose body is empty text: the NoBody case passes ""
  // together with false.
  bool has_body;
  const char *answer;  // golden help name, or "" for an empty reply
};

// nested(2) gives "[[]]". The depth of 5000 used below makes 10000 brackets that are balanced but
// very deep, and the general help is expected for them.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

class HelpBodies : public FrameTest, public ::testing::WithParamInterface<help_case> {};

TEST_P(HelpBodies, AnswerChosenByMethod) {
  const help_case &c = GetParam();
  served_request r = serve("help", c.body, c.has_body);

  const std::string want = *c.answer ? golden_help(c.answer) : "";
  EXPECT_EQ(r.record->reply, want);
  EXPECT_EQ(r.record->replies, 1);
  // Only the text of a named command is also expected in r.printed, with one line feed added. The
  // general help and the empty answer must leave it empty.
  const bool command_text = *c.answer && std::string(c.answer) != "general";
  EXPECT_EQ(r.printed, command_text ? want + "\n" : "");

  std::vector<std::string> events = {"read", "realloc:0"};
  // The event carries the byte count of the text. An empty answer skips the write but is still
  // replied to, so its events are read, realloc:0, reply and free:fd_open=1.
  if (!want.empty()) events.push_back("write:" + std::to_string(want.size()));
  events.push_back("reply");
  events.push_back("free:fd_open=1");
  EXPECT_EQ(r.record->events, events);
  expect_released(r);
  // help itself logs nothing; dispatch logs the command name only.
  EXPECT_EQ(log_lines(), std::vector<std::string>{debug_line("command: help")});
}

// The cases fall into three groups. A missing, null, empty, array or object method, or a body that
// is no JSON object, gives the general help; an exact name gives that command's text; another
// string, a number or a boolean gives an empty reply. The bodies with a NUL inside are built with
// an explicit length, because a std::string made from the bare literal would end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Bodies, HelpBodies,
    ::testing::Values(
        help_case{"NoBody", "", false, "general"},
        help_case{"NotJson", "Setup_debug", true, "general"},
        help_case{"Blank", "   ", true, "general"},
        help_case{"NoMethod", R"({"ifname":"wan0"})", true, "general"},
        help_case{"NullMethod", R"({"method":null})", true, "general"},
        help_case{"EmptyMethod", R"({"method":""})", true, "general"},
        help_case{"Named", R"({"method":"Setup_debug"})", true, "Setup_debug"},
        help_case{"NamedFirst", R"({"method":"Add_monitor_iface"})", true, "Add_monitor_iface"},
        help_case{"NamedUnlisted", R"({"method":"Reset_iface_bandwidth"})", true,
                  "Reset_iface_bandwidth"},
        help_case{"OtherCase", R"({"method":"setup_debug"})", true, ""},
        help_case{"NoSuchCommand", R"({"method":"Reboot"})", true, ""},
        help_case{"PrefixOnly", R"({"method":"Setup"})", true, ""},
        help_case{"Number", R"({"method":5})", true, ""},
        help_case{"Boolean", R"({"method":true})", true, ""},
        help_case{"NulInsideName", std::string("{\"method\":\"Setup\0_debug\"}", 25), true, ""},
        help_case{"NulAfterName", std::string("{\"method\":\"Setup_debug\0x\"}", 27), true, ""},
        help_case{"ArrayRoot", "[1,2]", true, "general"},
        help_case{"TextRoot", R"("Setup_debug")", true, "general"},
        help_case{"NumberRoot", "5", true, "general"},
        help_case{"ArrayMethod", R"({"method":["Setup_debug"]})", true, "general"},
        help_case{"ObjectMethod", R"({"method":{"name":"Setup_debug"}})", true, "general"},
        help_case{"NestedTooDeep", nested(5000), true, "general"}),
    param_label<help_case>);

struct name_case {
  const char *label;
  const char *command;
};

class NotACommand : public FrameTest, public ::testing::WithParamInterface<name_case> {};

// A name outside the table is answered as help would be, so the same three outcomes are checked:
// general, named and empty. Each request logs the name exactly as it was sent, even when it is
// empty, hence three equal lines at the end.
TEST_P(NotACommand, GetsHelpChosenByBody) {
  const char *command = GetParam().command;
  served_request general = serve(command, "");
  EXPECT_EQ(general.record->reply, golden_help("general"));
  expect_released(general);

  served_request named = serve(command, R"({"method":"Show_monitor_iface"})");
  EXPECT_EQ(named.record->reply, golden_help("Show_monitor_iface"));
  expect_released(named);

  served_request none = serve(command, R"({"method":"Nope"})");
  EXPECT_TRUE(none.record->replied);
  EXPECT_EQ(none.record->reply, "");
  expect_released(none);

  const std::string logged = debug_line(std::string("command: ") + command);
  EXPECT_EQ(log_lines(), std::vector<std::string>(3, logged));
}

INSTANTIATE_TEST_SUITE_P(
    Names, NotACommand,
    ::testing::Values(name_case{"HelpUpper", "HELP"}, name_case{"HelpTitle", "Help"},
                      name_case{"Empty", ""}, name_case{"Unknown", "Reboot_now"},
                      name_case{"CommandLower", "setup_debug"},
                      name_case{"CommandUpper", "SETUP_DEBUG"},
                      name_case{"TrailingBlank", "Setup_debug "},
                      name_case{"Prefix", "Reload"}),
    param_label<name_case>);

// Handlers swapped into a slot for one test, with what they were called with.
cbus_io *seen_io = nullptr;
// Starts below zero so that a handler that was not called fails the check for a descriptor of at
// least 0.
int seen_fd = -2;
int handler_result = 0;

// Answers in the order realloc, write, reply and returns whatever the test put into
// handler_result. The write length is sizeof text - 1, so 7 bytes go out without the terminating
// NUL.
int recording_handler(cbus_io *io, int fd) {
  seen_io = io;
  seen_fd = fd;
  const char text[] = "handled";
  cbus_io_realloc(io, 0);
  cbus_io_write(io, text, sizeof text - 1);
  cbus_reply(io);
  return handler_result;
}

// Changes the handler through a pointer to the entry that find_cmd returns, so the old handler
// must be put back before another test runs. The recorded values are globals because a handler is
// a plain function pointer and cannot carry state; SetUp resets them for each test.
class SwappedSlot : public FrameTest {
 protected:
  void SetUp() override {
    FrameTest::SetUp();
    entry_ = find_cmd("Setup_debug");
    ASSERT_NE(entry_, nullptr);
    saved_ = entry_->handler;
    seen_io = nullptr;
    seen_fd = -2;
  }
  void TearDown() override {
    // TearDown also runs when the ASSERT in SetUp has failed, and then there is no entry to
    // restore.
    if (entry_ != nullptr) entry_->handler = saved_;
    FrameTest::TearDown();
  }
  cmd_entry *entry_ = nullptr;
  cmd_handler saved_ = nullptr;
};

TEST_F(SwappedSlot, HandlerGetsTheRequestAndZeroLogsNoError) {
  entry_->handler = recording_handler;
  handler_result = 0;
  served_request r = serve("Setup_debug", R"({"debug":"3"})");
  EXPECT_NE(seen_io, nullptr);
  EXPECT_GE(seen_fd, 0);
  EXPECT_EQ(r.record->reply, "handled");
  expect_released(r);
  EXPECT_EQ(log_lines(), std::vector<std::string>{debug_line("command: Setup_debug")});
}

TEST_F(SwappedSlot, NonZeroResultIsLogged) {
  entry_->handler = recording_handler;
  // int{...} gives the first element the same type as the other two, which the braced list needs.
  // The value 1 shows that a positive result is logged as a failure just like a negative one.
  for (int code : {int{WMD_ERR_REPLY_WRITE}, -7, 1}) {
    handler_result = code;
    served_request r = serve("Setup_debug", "{}");
    expect_released(r);
  }
  EXPECT_EQ(log_lines(), (std::vector<std::string>{
                             debug_line("command: Setup_debug"), error_line("CB failed, Ret: -3025"),
                             debug_line("command: Setup_debug"), error_line("CB failed, Ret: -7"),
                             debug_line("command: Setup_debug"), error_line("CB failed, Ret: 1")}));
}

// A known command whose slot is empty is treated like an unknown name: the body alone picks the
// text, so {"debug":"3"}, which has no method, gets the general help.
TEST_F(SwappedSlot, EmptySlotGetsTheHelpAnswer) {
  entry_->handler = nullptr;
  served_request general = serve("Setup_debug", R"({"debug":"3"})");
  EXPECT_EQ(general.record->reply, golden_help("general"));
  expect_released(general);

  served_request named = serve("Setup_debug", R"({"method":"Setup_debug"})");
  EXPECT_EQ(named.record->reply, golden_help("Setup_debug"));
  expect_released(named);
  EXPECT_EQ(seen_io, nullptr);
}

}  // namespace
