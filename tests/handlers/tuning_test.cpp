// Filter conditions, bandwidth and debug level of the monitored interfaces.
#include <algorithm>
#include <climits>

#include "handler_support.h"

using namespace velto::wmd;

namespace {

using TuningTest = HandlerTest;

// Checks the handlers that change pooled interfaces in place: reloading filter conditions,
// resetting a bandwidth and setting the debug level. The first and last visit the whole pool,
// while the reset acts on one interface found by its slave name. They also report differently: a
// failed condition reload shows in the reply but returns 0, a failed reset returns the same code
// it replies, and the debug handler answers success whatever the library says. matching() keeps
// the lines that hold a given piece, so that lookups in the journal do not disturb a check.
std::vector<std::string> matching(const std::vector<std::string> &lines, const std::string &piece) {
  std::vector<std::string> out;
  for (const std::string &l : lines)
    if (l.find(piece) != std::string::npos) out.push_back(l);
  return out;
}

// The failure of #2 does not end the walk, and #3 is still reloaded. Its code -4 becomes the
// general -3001 in the reply, and its slave name is fetched only to name it in the log.
TEST_F(TuningTest, ReloadConditionVisitsEveryInterfacePastAFailure) {
  script(R"("objects": {"wan2": {"slave": "eth2", "reload_nf_condition": -4}})");
  pooled("wan1");
  pooled("wan2");
  pooled("wan3");
  const std::size_t from = mark();
  const std::size_t log_from = log_mark();
  const handled h = call(Reload_condition_row.handler, "");
  EXPECT_EQ(h.reply, reply_doc("Reload_condition", "Reload condition failed.", -3001));
  EXPECT_EQ(h.ret, 0);
  EXPECT_EQ(journal_since(from),
            (std::vector<std::string>{"#1.reload_nf_condition() = 0",
                                      "#2.reload_nf_condition() = -4", R"(#2.get_slave() = "eth2")",
                                      "#3.reload_nf_condition() = 0"}));
  EXPECT_EQ(log_since(log_from),
            std::vector<std::string>{error_line("eth2 reload_nf_condition() failed.")});
}

// With no object to visit none can fail, so an empty pool is a success here, unlike in the
// bandwidth reset.
TEST_F(TuningTest, ReloadConditionOfAnEmptyPoolSucceeds) {
  const handled h = call(Reload_condition_row.handler, "{}");
  EXPECT_EQ(h.reply, reply_doc("Reload_condition", "Success.", 0));
  EXPECT_EQ(h.ret, 0);
}

Json::Value reset_reply(const std::string &result, int error) {
  return reply_doc("Reset_iface_bandwidth", result, error);
}

// The device name wan0 is not accepted, though adding and deleting go by it. Both objects have the
// slave eth0, and the first in the pool is the one reset; #2 is not asked.
TEST_F(TuningTest, ResetFindsTheInterfaceBySlaveNameOnly) {
  script(R"("objects": {"wan0": {"slave": "eth0"}, "wan1": {"slave": "eth0"}})");
  pooled("wan0");
  pooled("wan1");

  const handled by_dev =
      call(Reset_iface_bandwidth_row.handler, R"({"ifname":"wan0","bandwidth":1000})");
  EXPECT_EQ(by_dev.reply, reset_reply("Can't find iface.", -3005));
  EXPECT_EQ(by_dev.ret, -3005);

  const std::size_t from = mark();
  const handled h =
      call(Reset_iface_bandwidth_row.handler, R"({"ifname":"eth0","bandwidth":1000})");
  EXPECT_EQ(h.reply, reset_reply("Success.", 0));
  EXPECT_EQ(h.ret, 0);
  EXPECT_EQ(journal_since(from), (std::vector<std::string>{R"(#1.get_slave() = "eth0")",
                                                           "#1.reset_bandwidth(1000) = 0"}));
  EXPECT_TRUE(logged(debug_line("Reset Ifname: eth0's Bandwidth: , Bandwidth: 1000")));
}

// The library's -7 goes unchanged into both the reply and the return code. No slave is scripted,
// so the slave name equals the device name and wan0 is found.
TEST_F(TuningTest, ResetPassesALibraryCodeOn) {
  script(R"("objects": {"wan0": {"reset_bandwidth": -7}})");
  pooled("wan0");
  const handled h =
      call(Reset_iface_bandwidth_row.handler, R"({"ifname":"wan0","bandwidth":"500"})");
  EXPECT_EQ(h.reply, reset_reply("Failed", -7));
  EXPECT_EQ(h.ret, -7);
  const served_request s = serve("Reset_iface_bandwidth", R"({"ifname":"wan0","bandwidth":5})");
  EXPECT_EQ(parse_json(s.record->reply), reset_reply("Failed", -7));
  EXPECT_TRUE(logged(error_line("CB failed, Ret: -7")));
}

// Strings follow the stoull rules: "12abc" gives 12 and "-1" wraps to 18446744073709551615. Both
// "0" and 0 count as missing, as do JSON numbers that are negative or fractional.
TEST_F(TuningTest, ResetReadsTheBandwidth) {
  struct row {
    const char *bandwidth;  // the member's JSON text, or null for no member
    const char *result;
    int error;
    const char *call;  // the reset_bandwidth call, null when none is made
  };
  const char *const missing = "missing attribute ifname or bandwidth.";
  const row rows[] = {
      {"1000", "Success.", 0, "#1.reset_bandwidth(1000) = 0"},
      {"\"1000\"", "Success.", 0, "#1.reset_bandwidth(1000) = 0"},
      {"\"12abc\"", "Success.", 0, "#1.reset_bandwidth(12) = 0"},
      {"\"-1\"", "Success.", 0, "#1.reset_bandwidth(18446744073709551615) = 0"},
      {"\"abc\"", "UNSPEC error.", -3001, nullptr},
      {"\"99999999999999999999\"", "UNSPEC error.", -3001, nullptr},
      {"\"0\"", missing, -3003, nullptr},
      {"0", missing, -3003, nullptr},
      {"-5", missing, -3003, nullptr},
      {"12.5", missing, -3003, nullptr},
      {"true", missing, -3003, nullptr},
      {"null", missing, -3003, nullptr},
      {nullptr, missing, -3003, nullptr},
  };
  pooled("wan0");
  for (const row &r : rows) {
    // A null pointer leaves the member out, while the text null sends a JSON null; both must be
    // refused alike.
    const std::string body = r.bandwidth ? std::string(R"({"ifname":"wan0","bandwidth":)") +
                                               r.bandwidth + "}"
                                         : std::string(R"({"ifname":"wan0"})");
    SCOPED_TRACE(body);
    const std::size_t from = mark();
    const handled h = call(Reset_iface_bandwidth_row.handler, body);
    EXPECT_EQ(h.reply, reset_reply(r.result, r.error));
    // The return code repeats the reply's error even after an exception, where the add handler
    // returns 0.
    EXPECT_EQ(h.ret, r.error);
    // The search for the interface also writes get_slave() lines, which are filtered out here.
    const std::vector<std::string> resets = matching(journal_since(from), "reset_bandwidth(");
    if (r.call)
      EXPECT_EQ(resets, std::vector<std::string>{r.call});
    else
      EXPECT_TRUE(resets.empty());
    EXPECT_TRUE(lock_is_free());
  }
  // Two error lines in the whole log, from "abc" and from the number above 2^64 - 1. The -3003
  // refusals must not log at error level.
  const std::vector<std::string> errors = matching(log_lines(), "[ERROR] ");
  EXPECT_EQ(errors, (std::vector<std::string>{error_line("Error: stoull"),
                                              error_line("Error: stoull")}));
}

// A null name reads as empty and counts as missing, and the number 7 reads as "7", which finds the
// object pooled below. An array or object cannot become a string and raises -3001.
TEST_F(TuningTest, ResetReadsTheName) {
  struct row {
    const char *body;
    const char *result;
    int error;
  };
  const row rows[] = {
      {R"({"bandwidth":5})", "missing attribute ifname or bandwidth.", -3003},
      {R"({"ifname":"","bandwidth":5})", "missing attribute ifname or bandwidth.", -3003},
      {R"({"ifname":null,"bandwidth":5})", "missing attribute ifname or bandwidth.", -3003},
      {"null", "missing attribute ifname or bandwidth.", -3003},
      {R"({"ifname":7,"bandwidth":5})", "Success.", 0},  // a number reads as its text
      {R"({"ifname":["7"],"bandwidth":5})", "UNSPEC error.", -3001},
      {R"({"ifname":{},"bandwidth":5})", "UNSPEC error.", -3001},
      {"[]", "UNSPEC error.", -3001},
  };
  pooled("7");
  for (const row &r : rows) {
    SCOPED_TRACE(r.body);
    const handled h = call(Reset_iface_bandwidth_row.handler, r.body);
    EXPECT_EQ(h.reply, reset_reply(r.result, r.error));
    EXPECT_EQ(h.ret, r.error);
  }
}

TEST_F(TuningTest, ResetOfAnEmptyPoolFindsNothing) {
  const handled h = call(Reset_iface_bandwidth_row.handler, R"({"ifname":"eth0","bandwidth":5})");
  EXPECT_EQ(h.reply, reset_reply("Can't find iface.", -3005));
  EXPECT_EQ(h.ret, -3005);
}

TEST_F(TuningTest, SetupDebugLevels) {
  struct row {
    const char *body;  // "" for a request without a body
    int level;
  };
  // Text is read up to the first character that does not fit, so " 3x" gives 3. Whatever is no
  // whole number within int gives 0: "2147483648", one above the maximum, is not clamped to
  // 2147483647. A JSON 3.0 counts as whole and gives 3, but 3.5 gives 0.
  const row rows[] = {
      {R"({"debug":"3"})", 3},
      {R"({"debug":3})", 3},
      {R"({"debug":" 3x"})", 3},
      {R"({"debug":"-2"})", -2},
      {R"({"debug":"+4"})", 4},
      {R"({"debug":"x"})", 0},
      {R"({"debug":""})", 0},
      {R"({"debug":true})", 0},
      {R"({"debug":null})", 0},
      {R"({"debug":3.5})", 0},
      {R"({"debug":3.0})", 3},
      {R"({"debug":-2147483648})", INT_MIN},
      {R"({"debug":3000000000})", 0},
      {R"({"debug":"2147483647"})", 2147483647},
      {R"({"debug":"2147483648"})", 0},
      {R"({"debug":"99999999999"})", 0},
      {R"({"debug":"99999999999999999999999"})", 0},
      {R"({"debug":[3]})", 0},
      {"{}", 0},
      {"null", 0},
      {"", 0},
  };
  pooled("wan0");
  pooled("wan1");
  for (const row &r : rows) {
    SCOPED_TRACE(r.body);
    const std::size_t from = mark();
    const handled h = call(Setup_debug_row.handler, r.body, r.body[0] != '\0');
    EXPECT_EQ(h.reply, reply_doc("Setup_debug", "Success", 0));
    EXPECT_EQ(h.ret, 0);
    const std::string level = std::to_string(r.level);
    // Both objects are set for each row. An unreadable or absent level is therefore not ignored:
    // it sets the level to 0.
    EXPECT_EQ(journal_since(from),
              (std::vector<std::string>{"#1.setup_dbg(" + level + ") = 0",
                                        "#2.setup_dbg(" + level + ") = 0"}));
  }
}

// The -1 from wan0 changes neither the reply nor the walk, which goes on to wan1; hence two calls
// in the journal.
TEST_F(TuningTest, SetupDebugIgnoresTheLibraryResult) {
  script(R"("objects": {"wan0": {"setup_dbg": -1}})");
  pooled("wan0");
  pooled("wan1");
  const handled h = call(Setup_debug_row.handler, R"({"debug":"1"})");
  EXPECT_EQ(h.reply, reply_doc("Setup_debug", "Success", 0));
  EXPECT_EQ(matching(journal(), "setup_dbg(1)").size(), 2u);
}

}  // namespace
