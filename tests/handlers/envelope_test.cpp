// The frame all nine handlers share: what each does without a body and what it returns, the
// parse failure, the guard, a failing reply write and the exact reply bytes.
#include <algorithm>

#include "handler_support.h"

using namespace velto::wmd;

namespace {

// One command's name, as its replies show it, with the handler that serves it, so a loop can call
// the handler and build the expected reply from the same entry.
struct command {
  const char *name;
  cmd_handler handler;
};

// The handlers come from the command rows themselves; TableReachesEachHandler checks that lookup
// by name gives the same ones.
const command kCommands[] = {
    {"Add_monitor_iface", Add_monitor_iface_row.handler},
    {"Del_monitor_iface", Del_monitor_iface_row.handler},
    {"Show_monitor_iface", Show_monitor_iface_row.handler},
    {"Reload_monitor_iface", Reload_monitor_iface_row.handler},
    {"Reload_condition", Reload_condition_row.handler},
    {"Reset_iface_bandwidth", Reset_iface_bandwidth_row.handler},
    {"Setup_debug", Setup_debug_row.handler},
    {"Nexthop_Ping_Test", Nexthop_Ping_Test_row.handler},
    {"Rglink_Ping_Test", Rglink_Ping_Test_row.handler},
};

// Searches inside each line, whereas contains() needs a whole line to be equal.
bool has_cmd_line(const std::vector<std::string> &lines) {
  return std::any_of(lines.begin(), lines.end(), [](const std::string &l) {
    return l.find("CMD: ") != std::string::npos;
  });
}

bool contains(const std::vector<std::string> &lines, const std::string &line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

using EnvelopeTest = HandlerTest;

// The -9 scripted for the next-hop start must reach both the reply and the return value. Add and
// Del answer -3024 yet return 0, while Reset_iface_bandwidth also returns its -3024.
TEST_F(EnvelopeTest, EachCommandWithoutABody) {
  struct row {
    cmd_handler handler;
    const char *reply;
    int ret;
    const char *call;  // a journal line the request must cause; null: no library call at all
    std::size_t pool_after;
  };
  const row rows[] = {
      {Add_monitor_iface_row.handler,
       R"({"data":{"command":"Add_monitor_iface","result":"IO Read failed."},"error":-3024})", 0,
       nullptr, 1},
      {Del_monitor_iface_row.handler,
       R"({"data":{"command":"Del_monitor_iface","result":"IO Read failed."},"error":-3024})", 0,
       nullptr, 1},
      {Show_monitor_iface_row.handler,
       R"({"data":{"command":"Show_monitor_iface","IFACE":{"wan0":
           {"slave":"wan0","gateway":"192.0.2.1","bandwidth":1000,"debug":0}}},"error":0})",
       0,
       "#1.get_state() = {\"wan0\":{\"bandwidth\":1000,\"debug\":0,\"gateway\":\"192.0.2.1\","
       "\"slave\":\"wan0\"}}",
       1},
      {Reload_monitor_iface_row.handler,
       R"({"data":{"command":"Reload_monitor_iface","result":"Success."},"error":0})", 0,
       "get_available_wan_info(\"\",0) = 0 {}", 0},
      {Reload_condition_row.handler,
       R"({"data":{"command":"Reload_condition","result":"Success."},"error":0})", 0,
       "#1.reload_nf_condition() = 0", 1},
      {Reset_iface_bandwidth_row.handler,
       R"({"data":{"command":"Reset_iface_bandwidth","result":"IO Read failed."},"error":-3024})",
       -3024, nullptr, 1},
      {Setup_debug_row.handler,
       R"({"data":{"command":"Setup_debug","result":"Success"},"error":0})", 0,
       "#1.setup_dbg(0) = 0", 1},
      {Nexthop_Ping_Test_row.handler,
       R"({"data":{"command":"Nexthop_Ping_Test","result":"Failed"},"error":-9})", -9,
       "Start_nexthop_udp_test() = -9", 1},
      {Rglink_Ping_Test_row.handler,
       R"({"data":{"command":"Rglink_Ping_Test","result":"No input data."},"error":-3003})", 0,
       nullptr, 1},
  };
  for (const row &r : rows) {
    {
      // The block ends the hold on wm_lck before pooled() below takes it; std::mutex is not
      // recursive, so holding on would block the test.
      std::lock_guard<std::mutex> hold(wm_lck);
      empty_pool_locked();
    }
    // Object numbers must start again in each pass, because the rows name wan0's object as #1.
    veltosetup_double_reset();
    script("\"nexthop\": {\"result\": -9}");
    pooled("wan0");
    // Marks are taken after seeding, so the creation of wan0 does not count as a call made by the
    // handler.
    const std::size_t from = mark();
    const std::size_t log_from = log_mark();

    const handled h = call(r.handler, "", false);

    SCOPED_TRACE(r.reply);
    ASSERT_TRUE(h.replied());
    EXPECT_EQ(h.reply, parse_json(r.reply));
    EXPECT_EQ(h.ret, r.ret);
    const std::vector<std::string> calls = journal_since(from);
    // A null call asks for an empty journal; otherwise the named line must be there and others may
    // stand beside it.
    if (r.call == nullptr)
      EXPECT_TRUE(calls.empty()) << testing::PrintToString(calls);
    else
      EXPECT_TRUE(contains(calls, r.call)) << testing::PrintToString(calls);
    EXPECT_EQ(pool().size(), r.pool_after);
    EXPECT_FALSE(has_cmd_line(log_since(log_from)));
    EXPECT_EQ(h.record->events.front(), "read");
  }
}

// The object is cut off after its colon, so parsing fails before any member is looked at.
TEST_F(EnvelopeTest, BodyThatIsNotJson) {
  for (const command &c : kCommands) {
    pooled("wan0");
    const std::size_t from = mark();
    const handled h = call(c.handler, "{\"ifname\": ");
    SCOPED_TRACE(c.name);
    EXPECT_EQ(h.reply, reply_doc(c.name, "Json parse failed.", -3019));
    // Only Reset_iface_bandwidth hands this failure back as its return value; the other eight
    // report it in the reply alone and return 0.
    EXPECT_EQ(h.ret, c.handler == Reset_iface_bandwidth_row.handler ? -3019 : 0);
    EXPECT_TRUE(journal_since(from).empty()) << "nothing is done with a body that does not parse";
    EXPECT_EQ(pool().size(), 1u);
    // Taken after pool(), which locks the same mutex. The hold lasts to the end of the pass, so
    // the next pooled() can lock again.
    std::lock_guard<std::mutex> hold(wm_lck);
    empty_pool_locked();
  }
  EXPECT_TRUE(logged(debug_line("CMD: {\"ifname\": ")));
}

// An array, string, number or boolean parses, but looking up a member in it raises, and the guard
// turns that into -3001. A null body is left out because the lookup accepts null as it does an
// object.
TEST_F(EnvelopeTest, GuardAnswersBodiesThatAreNoObject) {
  pooled("wan0");
  for (const char *body : {"[1,2]", "\"wan0\"", "5", "true"}) {
    for (const command &c : kCommands) {
      // These two read no member of the request.
      if (c.handler == Reload_condition_row.handler || c.handler == Nexthop_Ping_Test_row.handler)
        continue;
      const std::size_t from = mark();
      const std::size_t log_from = log_mark();
      const handled h = call(c.handler, body);
      SCOPED_TRACE(std::string(c.name) + " " + body);
      EXPECT_EQ(h.reply, reply_doc(c.name, "UNSPEC error.", -3001));
      EXPECT_EQ(h.ret, c.handler == Reset_iface_bandwidth_row.handler ? -3001 : 0);
      // The whole log of the request is compared, so the order counts: the body first, then the
      // error.
      EXPECT_EQ(log_since(log_from),
                (std::vector<std::string>{
                    debug_line(std::string("CMD: ") + body),
                    error_line("Error: in Json::Value::find(begin, end): requires objectValue or "
                               "nullValue")}));
      EXPECT_TRUE(journal_since(from).empty());
      // The exception must not leave wm_lck held, or the next command that needs it would block.
      EXPECT_TRUE(lock_is_free());
    }
  }
  EXPECT_EQ(pool().size(), 1u);
}

TEST_F(EnvelopeTest, CommandsThatReadNoMemberTakeAnyJsonBody) {
  pooled("wan0");
  for (const char *body : {"[1,2]", "\"x\"", "5", "null"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(call(Reload_condition_row.handler, body).reply,
              reply_doc("Reload_condition", "Success.", 0));
    EXPECT_EQ(call(Nexthop_Ping_Test_row.handler, body).reply,
              reply_doc("Nexthop_Ping_Test", "Success.", 0));
  }
  // Four bodies, one call each: a count of 4 shows that no body was skipped and none was run
  // twice.
  const std::vector<std::string> calls = journal();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "#1.reload_nf_condition() = 0"), 4);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Start_nexthop_udp_test() = 0"), 4);
}

// Reading the state of b raises when a, pooled before it, is already in the reply, so this covers
// a request that fails halfway.
TEST_F(EnvelopeTest, GuardKeepsEarlierMembersAndFreesTheLock) {
  script(R"("objects": {"b": {"throw": {"get_state": "state unreadable"}}})");
  pooled("a");
  pooled("b");
  const handled h = call(Show_monitor_iface_row.handler, "");
  EXPECT_EQ(h.ret, 0);
  // result and error are added to what the reply already holds: IFACE keeps a and has no entry for
  // b.
  EXPECT_EQ(h.record->reply, R"({
   "data" : {
      "IFACE" : {
         "a" : {
            "bandwidth" : 1000,
            "debug" : 0,
            "gateway" : "192.0.2.1",
            "slave" : "a"
         }
      },
      "command" : "Show_monitor_iface",
      "result" : "UNSPEC error."
   },
   "error" : -3001
}
)");
  EXPECT_TRUE(logged(error_line("Error: state unreadable")));
  EXPECT_TRUE(lock_is_free());
  EXPECT_EQ(pool().size(), 2u);
}

// A body of each command that would be answered; every one of them gets a reply normally.
const char *answered_body(cmd_handler h) {
  if (h == Add_monitor_iface_row.handler)
    return R"({"ifname":"wan1","gateway":"192.0.2.1","bandwidth":5})";
  if (h == Reset_iface_bandwidth_row.handler) return R"({"ifname":"wan0","bandwidth":5})";
  if (h == Rglink_Ping_Test_row.handler) return R"({"rglink":"500"})";
  return R"({"ifname":"wan0"})";
}

TEST_F(EnvelopeTest, FailingReplyWriteSendsNothingAndReturns3025) {
  for (const command &c : kCommands) {
    pooled("wan0");
    const handled h = call(c.handler, answered_body(c.handler), true, true);
    SCOPED_TRACE(c.name);
    // The write failure decides the return value, also for the commands that return 0 on other
    // errors.
    EXPECT_EQ(h.ret, -3025);
    EXPECT_FALSE(h.replied());
    // The last event is the free that follows the handler.
    ASSERT_EQ(h.record->events.size(), 4u) << testing::PrintToString(h.record->events);
    EXPECT_EQ(h.record->events[0], "read");
    EXPECT_EQ(h.record->events[1], "realloc:0");
    // The length depends on the command, so only the prefix is compared; the next check rules out
    // an empty write.
    EXPECT_EQ(h.record->events[2].rfind("write:", 0), 0u);
    EXPECT_NE(h.record->events[2], "write:0");
    EXPECT_EQ(h.record->events[3].rfind("free:", 0), 0u);
    // Each pass pools another wan0, so the objects of this pass must go first.
    std::lock_guard<std::mutex> hold(wm_lck);
    empty_pool_locked();
  }
}

TEST_F(EnvelopeTest, DispatchLogsAFailingReplyWrite) {
  const served_request s = serve("Setup_debug", "{}", true, true);
  EXPECT_FALSE(s.record->replied);
  EXPECT_TRUE(logged(error_line("CB failed, Ret: -3025")));
  EXPECT_TRUE(s.record->freed);
  // The handle is freed while the descriptor is still open, and the descriptor is closed only
  // afterwards.
  EXPECT_EQ(s.record->events.back(), "free:fd_open=1");
  EXPECT_TRUE(s.fd_closed_after);
}

TEST_F(EnvelopeTest, TableReachesEachHandler) {
  for (const command &c : kCommands) {
    const cmd_entry *entry = find_cmd(c.name);
    ASSERT_NE(entry, nullptr) << c.name;
    EXPECT_EQ(entry->handler, c.handler) << c.name;
  }
  // A bandwidth of 0 is answered like a missing one. The handler returns the -3003 as well, which
  // is why dispatch logs it.
  const served_request s = serve("Reset_iface_bandwidth", R"({"ifname":"x","bandwidth":0})");
  EXPECT_EQ(parse_json(s.record->reply),
            reply_doc("Reset_iface_bandwidth", "missing attribute ifname or bandwidth.", -3003));
  EXPECT_TRUE(logged(error_line("CB failed, Ret: -3003")));
}

TEST_F(EnvelopeTest, ExactReplyOfEachCommand) {
  // The bandwidth reset of wan0 fails with -7 and the next-hop start with -2. The only port of the
  // reload is bad, whose start fails, so the reload ends in -3001.
  script(R"("objects": {"wan0": {"reset_bandwidth": -7}, "bad": {"start": -2}},
            "wan_info": {"map": {"p": {"ifname": "bad", "ip4_gw": "192.0.2.9", "isp_bw": 1}}},
            "nexthop": {"result": -2})");
  struct row {
    cmd_handler handler;
    const char *body;
    const char *text;
  };
  // Texts are compared byte for byte, with their indentation and final newline. Members come
  // sorted by name, so command stands before result and data before error.
  const row rows[] = {
      {Add_monitor_iface_row.handler,
       R"({"ifname":"wan9","gateway":"192.0.2.1","bandwidth":"100"})",
       R"({
   "data" : {
      "command" : "Add_monitor_iface",
      "result" : "Success."
   },
   "error" : 0
}
)"},
      {Del_monitor_iface_row.handler, R"({"ifname":"nope"})", R"({
   "data" : {
      "command" : "Del_monitor_iface",
      "result" : "Can't find iface."
   },
   "error" : -3005
}
)"},
      {Show_monitor_iface_row.handler, R"({"ifname":"wan0"})", R"({
   "data" : {
      "IFACE" : {
         "wan0" : {
            "bandwidth" : 1000,
            "debug" : 0,
            "gateway" : "192.0.2.1",
            "slave" : "wan0"
         }
      },
      "command" : "Show_monitor_iface"
   },
   "error" : 0
}
)"},
      {Reload_condition_row.handler, "", R"({
   "data" : {
      "command" : "Reload_condition",
      "result" : "Success."
   },
   "error" : 0
}
)"},
      {Reset_iface_bandwidth_row.handler, R"({"ifname":"wan0","bandwidth":10})", R"({
   "data" : {
      "command" : "Reset_iface_bandwidth",
      "result" : "Failed"
   },
   "error" : -7
}
)"},
      {Setup_debug_row.handler, R"({"debug":"2"})", R"({
   "data" : {
      "command" : "Setup_debug",
      "result" : "Success"
   },
   "error" : 0
}
)"},
      {Nexthop_Ping_Test_row.handler, "", R"({
   "data" : {
      "command" : "Nexthop_Ping_Test",
      "result" : "Failed"
   },
   "error" : -2
}
)"},
      {Rglink_Ping_Test_row.handler, R"({"rglink":"x"})", R"({
   "data" : {
      "command" : "Rglink_Ping_Test",
      "result" : "No specified rglink port number."
   },
   "error" : -3005
}
)"},
      // Last: it empties the pool.
      {Reload_monitor_iface_row.handler, "{}", R"({
   "data" : {
      "command" : "Reload_monitor_iface",
      "result" : "Reload monitor iface failed."
   },
   "error" : -3001
}
)"},
  };
  // One wan0 serves all rows, which run in order: Add puts wan9 beside it, Del finds nothing to
  // remove, and the rows after them still find wan0.
  pooled("wan0");
  for (const row &r : rows) {
    const handled h = call(r.handler, r.body, r.body[0] != '\0');
    EXPECT_EQ(h.record->reply, r.text);
  }
}

TEST_F(EnvelopeTest, BodyIsTakenByItsLengthNotUpToANul) {
  pooled("wan0");
  // The length is given because a std::string built from the literal alone would stop at the NUL.
  // The 19 bytes are 15 up to the end of wan0, then the NUL, the x, the quote and the brace.
  const std::string body("{\"ifname\":\"wan0\0x\"}", 19);
  const std::size_t log_from = log_mark();
  const handled h = call(Del_monitor_iface_row.handler, body);
  // Up to the NUL the body would not parse; by its length it names "wan0\0x", which is no name.
  EXPECT_EQ(h.reply, reply_doc("Del_monitor_iface", "Can't find iface.", -3005));
  EXPECT_EQ(pool().size(), 1u);
  const std::vector<std::string> lines = log_since(log_from);
  ASSERT_FALSE(lines.empty());
  // The whole body is logged, its NUL escaped like every control character from a peer.
  EXPECT_EQ(lines.front(), debug_line(R"(CMD: {"ifname":"wan0\x00x"})"));
}

TEST_F(EnvelopeTest, BodyNestedTooDeepIsRefusedAndServingGoesOn) {
  // The brackets balance, so depth is the only thing wrong with this body.
  const std::size_t depth = 100000;
  const std::string deep = std::string(depth, '[') + std::string(depth, ']');
  for (const command &c : kCommands) {
    const handled h = call(c.handler, deep);
    SCOPED_TRACE(c.name);
    // The parser raises at such a depth instead of reporting a parse failure, so the answer is the
    // guard's -3001 and not -3019.
    EXPECT_EQ(h.reply, reply_doc(c.name, "UNSPEC error.", -3001));
    EXPECT_EQ(h.ret, c.handler == Reset_iface_bandwidth_row.handler ? -3001 : 0);
  }
  EXPECT_TRUE(logged(error_line("Error: Exceeded stackLimit in readValue().")));
  // The next-hop test reads no member, but its body is still parsed before the start call, so no
  // start may show up here.
  const std::vector<std::string> calls = journal();
  EXPECT_EQ(std::find(calls.begin(), calls.end(), "Start_nexthop_udp_test() = 0"), calls.end());

  // Nesting within the parser's limit is an ordinary body.
  const std::string nested = std::string(500, '[') + std::string(500, ']');
  // 500 levels parse, and the array is accepted because this command reads no member.
  EXPECT_EQ(call(Nexthop_Ping_Test_row.handler, nested).reply,
            reply_doc("Nexthop_Ping_Test", "Success.", 0));
}

}  // namespace
