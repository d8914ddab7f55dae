// Rebuilding the pool from device information on request.
#include <algorithm>

#include "handler_support.h"

using namespace velto::wmd;

namespace {

using ReloadTest = HandlerTest;

// Checks the handler that rebuilds the pool from what get_available_wan_info() returns, and above
// all what happens to the old pool. Failures come in three forms: a reload that reports failure
// gives -3001 both in the reply and as return code, an exception gives -3001 in the reply but
// returns 0, and a body that does not parse gives -3019 and returns 0. The device map is scripted
// as "wan_info", and the journal shows the path the library was given.
Json::Value reload_reply(const std::string &result, int error) {
  return reply_doc("Reload_monitor_iface", result, error);
}

bool has_line_with(const std::vector<std::string> &lines, const std::string &piece) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string &l) { return l.find(piece) != std::string::npos; });
}

// An absent, empty or null path reaches the library as an empty string, and "Conf path" is logged
// only when the request names one.
TEST_F(ReloadTest, PathComesFromTheBody) {
  struct row {
    const char *body;
    bool has_body;
    const char *path;
  };
  const row rows[] = {
      {"", false, ""},
      {"{}", true, ""},
      {R"({"path":""})", true, ""},
      {"null", true, ""},
      {R"({"path":"/tmp/other/device_info.json"})", true, "/tmp/other/device_info.json"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.body);
    const std::size_t from = mark();
    const std::size_t log_from = log_mark();
    const handled h = call(Reload_monitor_iface_row.handler, r.body, r.has_body);
    EXPECT_EQ(h.reply, reload_reply("Success.", 0));
    EXPECT_EQ(h.ret, 0);
    // The journal shows the path in JSON quotes, then the second argument 0, the result and the
    // returned map, here the empty {}.
    const std::string wanted = std::string("get_available_wan_info(") +
                               Json::valueToQuotedString(r.path) + ",0) = 0 {}";
    const std::vector<std::string> calls = journal_since(from);
    EXPECT_NE(std::find(calls.begin(), calls.end(), wanted), calls.end())
        << testing::PrintToString(calls);
    const std::vector<std::string> lines = log_since(log_from);
    if (r.path[0] != '\0')
      EXPECT_NE(std::find(lines.begin(), lines.end(), debug_line(std::string("Conf path: ") + r.path)),
                lines.end());
    else
      EXPECT_FALSE(has_line_with(lines, "Conf path: "));
  }
}

// An empty map counts as success, not as missing information: both old objects leave the pool and
// are destroyed too.
TEST_F(ReloadTest, EmptyMapEmptiesThePool) {
  pooled("wan0");
  pooled("wan1");
  const handled h = call(Reload_monitor_iface_row.handler, "{}");
  EXPECT_EQ(h.reply, reload_reply("Success.", 0));
  EXPECT_TRUE(pool().empty());
  EXPECT_TRUE(veltosetup_double_live().empty());
}

// wan2 failing to start does not stop the others, so wan1 and wan3 end up pooled. The request as a
// whole still fails, with the general -3001 and not the library's -3.
TEST_F(ReloadTest, OneOfThreeFailingToStart) {
  script(R"("wan_info": {"map": {
               "p1": {"ifname": "wan1", "ip4_gw": "192.0.2.1", "isp_bw": 10},
               "p2": {"ifname": "wan2", "ip4_gw": "192.0.2.2", "isp_bw": 20},
               "p3": {"ifname": "wan3", "ip4_gw": "192.0.2.3", "isp_bw": 30}}},
             "objects": {"wan2": {"start": -3}})");
  const handled h = call(Reload_monitor_iface_row.handler, "");
  EXPECT_EQ(h.reply, reload_reply("Reload monitor iface failed.", -3001));
  EXPECT_EQ(h.ret, -3001);
  std::vector<std::string> devs;
  for (WmObj *obj : pool()) devs.push_back(obj->get_dev());
  // Sorted because the order in which the interfaces enter the pool is not part of this check.
  std::sort(devs.begin(), devs.end());
  EXPECT_EQ(devs, (std::vector<std::string>{"wan1", "wan3"}));

  // Run again through the daemon's request path: the nonzero return adds a log line but leaves the
  // handler's own reply as it was.
  const served_request s = serve("Reload_monitor_iface", "");
  EXPECT_EQ(parse_json(s.record->reply), reload_reply("Reload monitor iface failed.", -3001));
  EXPECT_TRUE(logged(error_line("CB failed, Ret: -3001")));
}

// When the device information cannot be read, the old object must survive. The reply is the same
// as after a partial failure, so only the pool tells the two apart.
TEST_F(ReloadTest, UnreadableDeviceInformationKeepsThePool) {
  script(R"("wan_info": {"paths": {"/missing.json": {"result": -2}}})");
  WmObj *kept = pooled("wan0");
  const handled h = call(Reload_monitor_iface_row.handler, R"({"path":"/missing.json"})");
  EXPECT_EQ(h.reply, reload_reply("Reload monitor iface failed.", -3001));
  EXPECT_EQ(h.ret, -3001);
  EXPECT_EQ(pool(), std::vector<WmObj *>{kept});
}

TEST_F(ReloadTest, FailuresThatRaise) {
  struct row {
    const char *script;
    const char *body;
    const char *error_line;
    // False where the path itself cannot be converted, which must fail before the library is
    // asked. The "fast" bandwidth fails only after the map has arrived.
    bool reload_called;
  };
  const row rows[] = {
      {"", R"({"path":{"a":1}})", "Error: Type is not convertible to string", false},
      {"", R"({"path":[1]})", "Error: Type is not convertible to string", false},
      {R"("wan_info": {"throw": "device info gone"})", "{}", "Error: device info gone", true},
      {R"("wan_info": {"map": {"p": {"ifname": "wan1", "isp_bw": "fast"}}})", "{}",
       "Error: Value is not convertible to UInt64.", true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.body);
    script(r.script);
    const std::size_t from = mark();
    const handled h = call(Reload_monitor_iface_row.handler, r.body);
    EXPECT_EQ(h.reply, reload_reply("UNSPEC error.", -3001));
    EXPECT_EQ(h.ret, 0);
    EXPECT_TRUE(logged(error_line(r.error_line)));
    const std::vector<std::string> calls = journal_since(from);
    EXPECT_EQ(has_line_with(calls, "get_available_wan_info("), r.reload_called);
    EXPECT_TRUE(lock_is_free());
  }
}

// The empty journal shows that a body which does not parse stops the request before any library
// call, so the old pool is untouched.
TEST_F(ReloadTest, BodyThatIsNotJsonLeavesThePool) {
  WmObj *kept = pooled("wan0");
  const std::size_t from = mark();
  const handled h = call(Reload_monitor_iface_row.handler, "path=/x");
  EXPECT_EQ(h.reply, reload_reply("Json parse failed.", -3019));
  EXPECT_EQ(h.ret, 0);
  EXPECT_TRUE(journal_since(from).empty());
  EXPECT_EQ(pool(), std::vector<WmObj *>{kept});
}

}  // namespace
