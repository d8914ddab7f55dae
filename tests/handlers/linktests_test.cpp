// Starting the next-hop and regional-link ping tests.
#include "handler_support.h"

using namespace velto::wmd;

namespace {

// Keeps the library's start calls, which the double journals with this prefix, in their order;
// other journal lines are dropped.
std::vector<std::string> starts(const std::vector<std::string> &calls) {
  std::vector<std::string> out;
  for (const std::string &c : calls)
    if (c.rfind("Start_", 0) == 0) out.push_back(c);
  return out;
}

// One request and what it must lead to: result and error of the reply, and the exact start line.
struct start_case {
  const char *body;  // "" for a request without a body
  const char *result;
  int error;
  const char *start;  // the start call, null when none is made
};

// Runs a table of requests through one handler. The mark taken before each call cuts off the
// starts of earlier cases, and the whole list is compared, so an unwanted second start fails too.
class LinkTestsTest : public HandlerTest {
 protected:
  // Every case returns 0: the start function is scripted to succeed.
  void check(cmd_handler handler, const char *command, const std::vector<start_case> &cases) {
    for (const start_case &c : cases) {
      SCOPED_TRACE(c.body);
      const std::size_t from = mark();
      // An empty text means that the request has no body, not that its body is empty.
      const handled h = call(handler, c.body, c.body[0] != '\0');
      EXPECT_EQ(h.reply, reply_doc(command, c.result, c.error));
      EXPECT_EQ(h.ret, 0);
      EXPECT_EQ(starts(journal_since(from)),
                c.start ? std::vector<std::string>{c.start} : std::vector<std::string>{});
    }
  }
};

// The body has no effect on the start, but it must parse: text that is not JSON stops the request
// before the start.
TEST_F(LinkTestsTest, NexthopStartsWithOrWithoutABody) {
  const char *const started = "Start_nexthop_udp_test() = 0";
  check(Nexthop_Ping_Test_row.handler, "Nexthop_Ping_Test",
        {
            {"", "Success.", 0, started},
            {"{}", "Success.", 0, started},
            {R"({"anything":1})", "Success.", 0, started},
            {"not json", "Json parse failed.", -3019, nullptr},
        });
}

TEST_F(LinkTestsTest, NexthopRelaysEachStartCode) {
  // The list gives one result per call: -2 for the first, 0 for the second.
  script(R"("nexthop": {"result": [-2, 0]})");
  const handled first = call(Nexthop_Ping_Test_row.handler, "");
  EXPECT_EQ(first.reply, reply_doc("Nexthop_Ping_Test", "Failed", -2));
  EXPECT_EQ(first.ret, -2);
  const handled second = call(Nexthop_Ping_Test_row.handler, "");
  EXPECT_EQ(second.reply, reply_doc("Nexthop_Ping_Test", "Success.", 0));
  EXPECT_EQ(second.ret, 0);
  EXPECT_EQ(starts(journal()), (std::vector<std::string>{"Start_nexthop_udp_test() = -2",
                                                         "Start_nexthop_udp_test() = 0"}));
}

TEST_F(LinkTestsTest, NexthopStartThatRaises) {
  // A raised exception is answered with -3001 and return value 0, unlike a failing start code,
  // which is also returned.
  script(R"("nexthop": {"throw": "no route"})");
  const handled h = call(Nexthop_Ping_Test_row.handler, "");
  EXPECT_EQ(h.reply, reply_doc("Nexthop_Ping_Test", "UNSPEC error.", -3001));
  EXPECT_EQ(h.ret, 0);
  EXPECT_TRUE(logged(error_line("Error: no route")));
}

TEST_F(LinkTestsTest, RglinkPort) {
  const char *const no_port = "No specified rglink port number.";
  // The port is the whole number at the start of the string: 12ab gives 12, and a leading blank is
  // skipped. Text without digits, 0, and 99999999999, which does not fit in 32 bits, count as no
  // port, but -1 is passed on. A missing member is no port either, while one that is present but
  // not a string, even null, raises.
  check(Rglink_Ping_Test_row.handler, "Rglink_Ping_Test",
        {
            {R"({"rglink":"500"})", "Success.", 0, "Start_rglink_ping_test(500) = 0"},
            {R"({"rglink":"12ab"})", "Success.", 0, "Start_rglink_ping_test(12) = 0"},
            {R"({"rglink":"-1"})", "Success.", 0, "Start_rglink_ping_test(-1) = 0"},
            {R"({"rglink":" 8"})", "Success.", 0, "Start_rglink_ping_test(8) = 0"},
            {R"({"rglink":"0"})", no_port, -3005, nullptr},
            {R"({"rglink":"abc"})", no_port, -3005, nullptr},
            {R"({"rglink":""})", no_port, -3005, nullptr},
            {R"({"rglink":"99999999999"})", no_port, -3005, nullptr},
            {"{}", no_port, -3005, nullptr},
            {"null", no_port, -3005, nullptr},
            {R"({"rglink":500})", "UNSPEC error.", -3001, nullptr},
            {R"({"rglink":null})", "UNSPEC error.", -3001, nullptr},
            {R"({"rglink":true})", "UNSPEC error.", -3001, nullptr},
            {R"({"rglink":["500"]})", "UNSPEC error.", -3001, nullptr},
            {"[]", "UNSPEC error.", -3001, nullptr},
            {"not json", "Json parse failed.", -3019, nullptr},
            {"", "No input data.", -3003, nullptr},
        });
  EXPECT_TRUE(logged(error_line("Error: in Json::Value::asCString(): requires stringValue")));
}

TEST_F(LinkTestsTest, RglinkRelaysTheStartCode) {
  // Port 7 is scripted with a single code, so both calls, the direct one and the one through
  // dispatch, get -2.
  script(R"("rglink": {"ports": {"7": -2}})");
  const handled h = call(Rglink_Ping_Test_row.handler, R"({"rglink":"7"})");
  EXPECT_EQ(h.reply, reply_doc("Rglink_Ping_Test", "Failed", -2));
  EXPECT_EQ(h.ret, -2);
  const served_request s = serve("Rglink_Ping_Test", R"({"rglink":"7"})");
  EXPECT_EQ(parse_json(s.record->reply), reply_doc("Rglink_Ping_Test", "Failed", -2));
  EXPECT_TRUE(logged(error_line("CB failed, Ret: -2")));
}

}  // namespace
