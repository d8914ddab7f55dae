// Adding, deleting and listing single monitored interfaces.
#include <algorithm>

#include "handler_support.h"

using namespace velto::wmd;

namespace {

using RegistryTest = HandlerTest;

// Drives the add, delete and show handlers through call() and checks four things: the reply, the
// return code, the journal of library calls and the pool left behind, with the log where it
// matters. A test first scripts the library double, then fills the pool and takes a mark() where
// earlier calls must not count. Objects are numbered in order of creation since the last reset, so
// strings such as "#2.start() = -2" depend on how many objects a test made before. Code here that
// touches wm_obj_pool directly holds wm_lck.
Json::Value add_reply(const std::string &result, int error) {
  return reply_doc("Add_monitor_iface", result, error);
}

// The bandwidth is pasted in as raw JSON text, so the caller picks its type: 100 sends a number,
// "100" with its quotes a string, [100] an array.
std::string add_body(const std::string &bandwidth) {
  return R"({"ifname":"wan0","gateway":"192.0.2.1","bandwidth":)" + bandwidth + "}";
}

// Three outcomes: success with one create and one start, -3003 when a member reads as empty or
// zero, and -3001 when a conversion throws. The last two must leave the library uncalled and the
// pool empty.
TEST_F(RegistryTest, AddReadsTheBandwidth) {
  struct row {
    std::string body;
    const char *result;
    int error;
    const char *create;  // the Create_wm_obj call, null when none is made
    const char *line;    // the log line of the outcome
  };
  const char *const refused = "missing attribute ifname, gateway or bandwidth.";
  // One warning serves many rows, because a bandwidth that is negative, fractional, a bool, null,
  // an array or absent is logged as 0, just like a real 0.
  const char *const zero_warning = "ifname: [wan0], gateway: [192.0.2.1], bandwidth: [0]";
  // Strings are read as stoull does: leading blanks and a sign are taken and reading stops at the
  // first non-digit, so " +7" gives 7 and "12abc" gives 12. "-1" wraps to 2^64 - 1 =
  // 18446744073709551615. Text without digits, or 18446744073709551616, one past the range, makes
  // it throw, hence -3001. A JSON number -5 does not wrap: it counts as 0 and is refused with
  // -3003.
  const row rows[] = {
      {add_body("100"), "Success.", 0, R"(Create_wm_obj("wan0","192.0.2.1",100) = 0 #1)",
       "Ifname: wan0, Gateway: 192.0.2.1, Bandwidth: 100"},
      {add_body("\"100\""), "Success.", 0, R"(Create_wm_obj("wan0","192.0.2.1",100) = 0 #1)",
       "Ifname: wan0, Gateway: 192.0.2.1, Bandwidth: 100"},
      {add_body("\"12abc\""), "Success.", 0, R"(Create_wm_obj("wan0","192.0.2.1",12) = 0 #1)",
       "Ifname: wan0, Gateway: 192.0.2.1, Bandwidth: 12"},
      {add_body("\" +7\""), "Success.", 0, R"(Create_wm_obj("wan0","192.0.2.1",7) = 0 #1)",
       "Ifname: wan0, Gateway: 192.0.2.1, Bandwidth: 7"},
      {add_body("\"-1\""), "Success.", 0,
       R"(Create_wm_obj("wan0","192.0.2.1",18446744073709551615) = 0 #1)",
       "Ifname: wan0, Gateway: 192.0.2.1, Bandwidth: 18446744073709551615"},
      {add_body("18446744073709551615"), "Success.", 0,
       R"(Create_wm_obj("wan0","192.0.2.1",18446744073709551615) = 0 #1)",
       "Ifname: wan0, Gateway: 192.0.2.1, Bandwidth: 18446744073709551615"},
      {add_body("\"abc\""), "UNSPEC error.", -3001, nullptr, "Error: stoull"},
      {add_body("\"\""), "UNSPEC error.", -3001, nullptr, "Error: stoull"},
      {add_body("\"18446744073709551616\""), "UNSPEC error.", -3001, nullptr, "Error: stoull"},
      {add_body("0"), refused, -3003, nullptr, zero_warning},
      {add_body("\"0\""), refused, -3003, nullptr, zero_warning},
      {add_body("-5"), refused, -3003, nullptr, zero_warning},
      {add_body("12.5"), refused, -3003, nullptr, zero_warning},
      {add_body("true"), refused, -3003, nullptr, zero_warning},
      {add_body("null"), refused, -3003, nullptr, zero_warning},
      {add_body("[100]"), refused, -3003, nullptr, zero_warning},
      {R"({"ifname":"wan0","gateway":"192.0.2.1"})", refused, -3003, nullptr, zero_warning},
      {R"({"ifname":"wan0","bandwidth":100})", refused, -3003, nullptr,
       "ifname: [wan0], gateway: [], bandwidth: [100]"},
      {R"({"gateway":"192.0.2.1","bandwidth":100})", refused, -3003, nullptr,
       "ifname: [], gateway: [192.0.2.1], bandwidth: [100]"},
      {"null", refused, -3003, nullptr, "ifname: [], gateway: [], bandwidth: [0]"},
      {"{}", refused, -3003, nullptr, "ifname: [], gateway: [], bandwidth: [0]"},
      {R"({"ifname":{"a":1},"gateway":"192.0.2.1","bandwidth":100})", "UNSPEC error.", -3001,
       nullptr, "Error: Type is not convertible to string"},
      {R"({"ifname":"wan0","gateway":[1],"bandwidth":100})", "UNSPEC error.", -3001, nullptr,
       "Error: Type is not convertible to string"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.body);
    {
      // empty_pool_locked() is called with wm_lck held. The block gives the lock back before the
      // handler runs, and lock_is_free() below expects it free.
      std::lock_guard<std::mutex> hold(wm_lck);
      empty_pool_locked();
    }
    // Comes after the emptying, so that the destructors of the previous row's objects stay out of
    // the journal and the next object is #1 again.
    veltosetup_double_reset();
    script("");
    // The log runs on from row to row, so the check for exactly two lines needs this mark.
    const std::size_t log_from = log_mark();

    const handled h = call(Add_monitor_iface_row.handler, r.body);

    EXPECT_EQ(h.reply, add_reply(r.result, r.error));
    // A refusal shows only in the reply; the return code stays 0 even for -3001 and -3003.
    EXPECT_EQ(h.ret, 0);
    const std::vector<std::string> calls = journal();
    if (r.create) {
      // The pool was empty, so the duplicate check had no object to ask and no get_dev() call
      // comes before the create.
      EXPECT_EQ(calls, (std::vector<std::string>{r.create, "#1.start() = 0"}));
      EXPECT_EQ(pool().size(), 1u);
    } else {
      EXPECT_TRUE(calls.empty()) << testing::PrintToString(calls);
      EXPECT_TRUE(pool().empty());
    }
    const std::vector<std::string> lines = log_since(log_from);
    // Must be an ASSERT, since lines[0] and lines[1] are indexed next. A failure here ends the
    // test and the remaining rows do not run.
    ASSERT_EQ(lines.size(), 2u) << testing::PrintToString(lines);
    EXPECT_EQ(lines[0], debug_line("CMD: " + r.body));
    // The log level follows the error: debug for 0, warning for -3003, error for -3001.
    const std::string expected = r.error == 0       ? debug_line(r.line)
                                 : r.error == -3003 ? warning_line(r.line)
                                                    : error_line(r.line);
    EXPECT_EQ(lines[1], expected);
    EXPECT_TRUE(lock_is_free());
  }
}

// The duplicate check compares device names and not slave names. With wan0 pooled over slave eth0,
// adding wan0 gives -3006, while adding eth0 succeeds.
TEST_F(RegistryTest, AddRefusesAPooledDeviceNameOnly) {
  script(R"("objects": {"wan0": {"slave": "eth0"}})");
  pooled("wan0");
  const std::size_t from = mark();
  const handled dup = call(Add_monitor_iface_row.handler, add_body("100"));
  EXPECT_EQ(dup.reply, add_reply("Duplicate IFNAME.", -3006));
  EXPECT_EQ(dup.ret, 0);
  EXPECT_TRUE(logged(warning_line("Duplicated ifname: wan0")));
  // The single get_dev() shows that the refusal came before any create and that the slave name was
  // not asked for.
  EXPECT_EQ(journal_since(from), (std::vector<std::string>{R"(#1.get_dev() = "wan0")"}));
  EXPECT_EQ(pool().size(), 1u);

  // A name that is only the slave name of a pooled object is no duplicate.
  const handled slave = call(Add_monitor_iface_row.handler,
                             R"({"ifname":"eth0","gateway":"192.0.2.1","bandwidth":100})");
  EXPECT_EQ(slave.reply, add_reply("Success.", 0));
  ASSERT_EQ(pool().size(), 2u);
  EXPECT_EQ(pool()[1]->get_dev(), "eth0");
}

// A negative code from the create or the start goes into the reply unchanged. After a failed start
// the new object must also be destroyed, as it is not yet in the pool and nothing else would free
// it.
TEST_F(RegistryTest, AddAnswersAFailedCreateOrStart) {
  struct row {
    const char *script;
    int error;
    std::vector<std::string> calls;
  };
  const row rows[] = {
      {R"("objects": {"wan0": {"create": -1}})", -1,
       {R"(Create_wm_obj("wan0","192.0.2.1",100) = -1)"}},
      {R"("objects": {"wan0": {"start": -2}})", -2,
       {R"(Create_wm_obj("wan0","192.0.2.1",100) = 0 #2)", "#2.start() = -2", "#2.~WmObj()"}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.script);
    {
      std::lock_guard<std::mutex> hold(wm_lck);
      empty_pool_locked();
    }
    veltosetup_double_reset();
    script(r.script);
    // Pooled right after the reset, so it is #1 and the object under test becomes #2. It also
    // shows that a failed add leaves other entries alone.
    WmObj *other = pooled("wan1");
    const std::size_t from = mark();

    const handled h = call(Add_monitor_iface_row.handler, add_body("100"));

    EXPECT_EQ(h.reply, add_reply("Failed", r.error));
    EXPECT_EQ(h.ret, 0);
    std::vector<std::string> calls = journal_since(from);
    // The duplicate check asks wan1 for its name on the way. Dropping that line lets r.calls hold
    // just the create, start and destructor calls.
    calls.erase(std::remove(calls.begin(), calls.end(), R"(#1.get_dev() = "wan1")"), calls.end());
    EXPECT_EQ(calls, r.calls);
    EXPECT_EQ(pool(), std::vector<WmObj *>{other});
    // Numbers of the objects still alive; a leaked one would show here as {1, 2}.
    EXPECT_EQ(veltosetup_double_live(), std::vector<unsigned long>{1});
  }
  // The failed name is not pooled, so it can be added again once the library lets it.
  script("");
  EXPECT_EQ(call(Add_monitor_iface_row.handler, add_body("100")).reply, add_reply("Success.", 0));
  // wan1 from the last row is still pooled, so the new wan0 makes two.
  EXPECT_EQ(pool().size(), 2u);
}

// An exception takes another path than a negative code: the reply is the general -3001 and the
// exception's text goes to the log. The object must still be destroyed, the pool left empty and
// the lock released.
TEST_F(RegistryTest, AddDestroysAnObjectWhoseStartThrows) {
  script(R"("objects": {"wan0": {"throw": {"start": "no carrier"}}})");
  const handled h = call(Add_monitor_iface_row.handler, add_body("100"));
  EXPECT_EQ(h.reply, add_reply("UNSPEC error.", -3001));
  EXPECT_TRUE(logged(error_line("Error: no carrier")));
  EXPECT_TRUE(pool().empty());
  EXPECT_TRUE(veltosetup_double_live().empty());
  EXPECT_TRUE(lock_is_free());
}

Json::Value del_reply(const std::string &result, int error) {
  return reply_doc("Del_monitor_iface", result, error);
}

// The search walks the pool in order and compares the device name, then the slave name, of one
// object before it moves on. Asking for b therefore removes #1, whose slave is b, and #2 is not
// even queried although b is its device name.
TEST_F(RegistryTest, DelTakesTheFirstObjectByDeviceOrSlaveName) {
  // a's slave name is b's device name.
  script(R"("objects": {"a": {"slave": "b"}})");
  pooled("a");
  WmObj *b = pooled("b");
  const std::size_t from = mark();
  const handled h = call(Del_monitor_iface_row.handler, R"({"ifname":"b"})");
  EXPECT_EQ(h.reply, del_reply("Success.", 0));
  EXPECT_EQ(h.ret, 0);
  EXPECT_EQ(journal_since(from),
            (std::vector<std::string>{R"(#1.get_dev() = "a")", R"(#1.get_slave() = "b")",
                                      "#1.~WmObj()"}));
  EXPECT_EQ(pool(), std::vector<WmObj *>{b});
  EXPECT_TRUE(logged(debug_line("Del iface: b")));
}

// One call removes one match, the earliest. The pool goes from #1, #2, #3 to #2, #3, then to #2,
// and the third call finds nothing and answers -3005.
TEST_F(RegistryTest, DelRemovesOneOfTwoObjectsOfOneNameAtATime) {
  WmObj *first = pooled("wan0");
  WmObj *other = pooled("wan1");
  WmObj *second = pooled("wan0");
  const std::string body = R"({"ifname":"wan0"})";
  EXPECT_EQ(call(Del_monitor_iface_row.handler, body).reply, del_reply("Success.", 0));
  // The remaining objects keep their order, which later searches for a first match depend on.
  EXPECT_EQ(pool(), (std::vector<WmObj *>{other, second}));
  EXPECT_EQ(call(Del_monitor_iface_row.handler, body).reply, del_reply("Success.", 0));
  EXPECT_EQ(pool(), std::vector<WmObj *>{other});
  EXPECT_EQ(call(Del_monitor_iface_row.handler, body).reply, del_reply("Can't find iface.", -3005));
  EXPECT_EQ(pool(), std::vector<WmObj *>{other});
  const std::vector<std::string> calls = journal();
  // Counted over the whole journal: each removed object is destroyed exactly once, and only #2,
  // wan1, is left alive.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "#1.~WmObj()"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "#3.~WmObj()"), 1);
  EXPECT_EQ(veltosetup_double_live(), std::vector<unsigned long>{2});
  (void)first;
}

// A missing name and an unknown one share the code -3005 and differ only in the text. Names must
// match whole and in case, so neither WAN0 nor wan finds wan0.
TEST_F(RegistryTest, DelRefusals) {
  pooled("wan0");
  struct row {
    const char *body;
    const char *result;
  };
  const row rows[] = {
      {"{}", "missing attribute ifname"},
      {"null", "missing attribute ifname"},
      {R"({"ifname":""})", "missing attribute ifname"},
      {R"({"ifname":null})", "missing attribute ifname"},
      {R"({"ifname":"WAN0"})", "Can't find iface."},
      {R"({"ifname":"wan"})", "Can't find iface."},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.body);
    const handled h = call(Del_monitor_iface_row.handler, r.body);
    EXPECT_EQ(h.reply, del_reply(r.result, -3005));
    EXPECT_EQ(h.ret, 0);
  }
  EXPECT_EQ(pool().size(), 1u);
}

// The list takes from each object's state just the member named after its device. The state
// scripted for odd has only "other", so its entry is null rather than left out.
TEST_F(RegistryTest, ShowListsEveryInterfaceUnderItsDeviceName) {
  script(R"("objects": {"a": {"slave": "eth1"}, "odd": {"state": {"other": 1}}})");
  pooled("a");
  pooled("odd");
  for (const char *body : {"", "{}", "null", R"({"ifname":""})"}) {
    SCOPED_TRACE(body);
    // The last argument tells whether the request has a body at all; the empty string stands for a
    // request without one.
    const handled h = call(Show_monitor_iface_row.handler, body, body[0] != '\0');
    EXPECT_EQ(h.reply, parse_json(R"({"data":{"command":"Show_monitor_iface","IFACE":{
        "a":{"slave":"eth1","gateway":"192.0.2.1","bandwidth":1000,"debug":0},
        "odd":null}},"error":0})"));
    EXPECT_EQ(h.ret, 0);
  }
}

// IFACE is keyed by device name, so two objects called wan0 share one entry and the one later in
// the pool overwrites the earlier.
TEST_F(RegistryTest, ShowOfTwoObjectsOfOneNameHoldsTheLaterState) {
  pooled("wan0");
  WmObj *later = nullptr;
  // Created by hand, with a gateway and a bandwidth that tell it from the first wan0; the add
  // handler would refuse the name as a duplicate.
  ASSERT_EQ(Create_wm_obj(&later, "wan0", "198.51.100.1", 7), 0);
  {
    std::lock_guard<std::mutex> hold(wm_lck);
    wm_obj_pool.push_back(later);
  }
  const handled h = call(Show_monitor_iface_row.handler, "");
  EXPECT_EQ(h.reply, parse_json(R"({"data":{"command":"Show_monitor_iface","IFACE":{
      "wan0":{"slave":"wan0","gateway":"198.51.100.1","bandwidth":7,"debug":0}}},"error":0})"));
}

// Asked for one interface, the handler returns the object's whole state as IFACE, so "extra"
// appears here, while the full list would drop it.
TEST_F(RegistryTest, ShowOfOneInterfaceByDeviceOrSlaveName) {
  script(R"("objects": {"b": {"slave": "eth1", "state": {"b": {"up": true}, "extra": 2}}})");
  pooled("a");
  pooled("b");
  const Json::Value expected = parse_json(R"({"data":{"command":"Show_monitor_iface",
      "IFACE":{"b":{"up":true},"extra":2}},"error":0})");
  EXPECT_EQ(call(Show_monitor_iface_row.handler, R"({"ifname":"eth1"})").reply, expected);
  EXPECT_EQ(call(Show_monitor_iface_row.handler, R"({"ifname":"b"})").reply, expected);
}

// With nothing to show, the reply has neither "IFACE" nor "error", so a client cannot count on an
// error member. An unknown name is answered the same way, not with the -3005 of a delete. The body
// "[]" parses, but it is not an object and has no members to read, hence -3001 and not -3019.
TEST_F(RegistryTest, ShowWithNothingToListHasNoError) {
  const Json::Value nothing = parse_json(R"({"data":{"command":"Show_monitor_iface"}})");
  EXPECT_EQ(call(Show_monitor_iface_row.handler, "").reply, nothing);
  pooled("wan0");
  EXPECT_EQ(call(Show_monitor_iface_row.handler, R"({"ifname":"wan1"})").reply, nothing);
  EXPECT_EQ(call(Show_monitor_iface_row.handler, "{").reply,
            reply_doc("Show_monitor_iface", "Json parse failed.", -3019));
  EXPECT_EQ(call(Show_monitor_iface_row.handler, "[]").reply,
            reply_doc("Show_monitor_iface", "UNSPEC error.", -3001));
}

}  // namespace
