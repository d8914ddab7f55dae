// lanctl and sbctl as built, run on the liblinkcfg double: standard output against golden files,
// the library calls they make, their exit statuses and their trace records.
#include <gtest/gtest.h>
#include <json/json.h>
#include <velto/paths.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "test_cases.h"
#include "test_files.h"
#include "test_json.h"
#include "test_process.h"

namespace {

// The path the programs are expected to hand to the library when the command line names none.
const std::string kDefaultPath = VELTO_DEVICE_INFO_PATH;
const std::string kSep = "-- linkcfg double separator --";  // the double's SEPARATE_LINE
// Trace records name a function by its full signature, so this and the next two must match the
// programs' own declarations character for character.
const std::string kMain = "int main(int, char**)";
const std::string kStart = "int start_iface_config(const char* const*)";
const std::string kMigrate = "int __migrate_network_config(const char* const*)";

// Builds an expected journal entry in the double's form, one array with the function name first
// and its arguments after it: call("add_vlanif", {"eth0", 100}) gives ["add_vlanif", "eth0", 100].
// Argument types matter too, since a number and its text compare unequal.
Json::Value call(const char *fn, const std::vector<Json::Value> &args = {}) {
  Json::Value c(Json::arrayValue);
  c.append(fn);
  for (const auto &a : args) c.append(a);
  return c;
}

// What one run left behind: the process result, the library calls parsed from JSON, and the trace
// records as raw lines.
struct double_run {
  proc_result proc;
  std::vector<Json::Value> journal;
  std::vector<std::string> records;
};

// Each test gets its own journal, script and record files.
class OnDouble : public ::testing::Test {
 protected:
  // Creates the folder that run() fills; since it is new for each test, tests running side by side
  // do not share a journal.
  void SetUp() override {
    dir_ = make_temp_dir(std::filesystem::temp_directory_path().string(), "utils_cli_");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs a program against the double and gathers its traces. The double is steered through the
  // environment alone: the library path selects it, and three variables tell it where to write
  // calls and records and where to find its script. An empty script means the double gets no
  // instructions; nalog is nullopt to leave NALOG unset.
  double_run run(const std::string &bin, const std::vector<std::string> &argv,
                 const std::string &script = "", std::optional<std::string> nalog = std::nullopt) {
    const std::string journal = dir_ + "/journal", log = dir_ + "/records",
                      script_path = dir_ + "/script.json";
    // A second run in the same test could otherwise read back the calls and records of the first
    // as its own.
    std::filesystem::remove(journal);
    std::filesystem::remove(log);
    // The script file has to be a JSON document even when a case asks for nothing, hence the empty
    // object.
    write_file(script_path, script.empty() ? "{}" : script);
    std::vector<env_var> env = {{"LD_LIBRARY_PATH", std::string(LINKCFG_DOUBLE_DIR)},
                                {"LINKCFG_DOUBLE_JOURNAL", journal},
                                {"LINKCFG_DOUBLE_LOG", log},
                                {"LINKCFG_DOUBLE_SCRIPT", script_path}};
    // Added only when the case gives a value, because run_program removes the variable otherwise.
    // An empty string is still passed on, which keeps "set but empty" apart from "unset".
    if (nalog) env.push_back({"NALOG", *nalog});
    double_run r;
    r.proc = run_program(bin, argv, env);
    // The journal holds one JSON array per line, so the number of entries is the number of calls
    // made.
    for (const auto &line : read_lines(journal)) r.journal.push_back(parse_json(line));
    r.records = read_lines(log);
    return r;
  }

  std::string dir_;
};

// Reads an expected output. An empty file is reported like a missing one, since read_file's result
// cannot tell them apart here; the test carries on and then fails its comparison as well.
std::string golden(const std::string &name) {
  std::string text = read_file(std::string(GOLDEN_DIR) + "/" + name);
  EXPECT_FALSE(text.empty()) << "missing golden file " << name;
  return text;
}

// ---- Usage and listing output ----

struct golden_case {
  // Becomes part of the test name, so it may hold only letters, digits and underscores and must be
  // unique within its table.
  const char *name;
  const char *bin;
  // The whole argument vector, program name included, because some rows vary the name the program
  // is called by.
  std::vector<std::string> argv;
  const char *golden;
};
// GoogleTest finds this by argument type and prints the case name in place of a dump of the
// struct's bytes.
void PrintTo(const golden_case &c, std::ostream *os) { *os << c.name; }

// The tables store these two pointers themselves, which is what lets the Golden test tell the
// programs apart by comparing addresses. A row that repeated the path as a literal would break
// that.
const char *const kLanctl = LANCTL_BIN;
const char *const kSbctl = SBCTL_BIN;

// Command lines that must end in help text. The lanctl rows include near misses of real commands
// (upper case, a prefix, a longer word), so matching has to be exact and case-sensitive. An
// unknown word gives the full listing, while a known word with the wrong number of arguments gives
// that command's usage line; sbctl has one text for both. The text repeats the name the program
// was called by, so "./lanctl" rows have golden files of their own.
const golden_case kGoldenCases[] = {
    {"lanctl_no_word", kLanctl, {"lanctl"}, "lanctl_listing.out"},
    {"lanctl_unknown_word", kLanctl, {"lanctl", "frobnicate"}, "lanctl_listing.out"},
    {"lanctl_upper_case_word",
     kLanctl,
     {"lanctl", "ADD_VLANIF", "eth0", "5"},
     "lanctl_listing.out"},
    {"lanctl_prefix_of_word", kLanctl, {"lanctl", "add_vlan", "eth0", "5"}, "lanctl_listing.out"},
    {"lanctl_word_longer_than_name",
     kLanctl,
     {"lanctl", "reset_service_port_config"},
     "lanctl_listing.out"},
    {"lanctl_dot_slash_no_word", kLanctl, {"./lanctl"}, "lanctl_listing_dot_slash.out"},
    {"lanctl_dot_slash_unknown_word",
     kLanctl,
     {"./lanctl", "frobnicate"},
     "lanctl_listing_dot_slash.out"},
    {"lanctl_add_vlanif_too_few",
     kLanctl,
     {"lanctl", "add_vlanif", "eth0"},
     "lanctl_usage_add_vlanif.out"},
    {"lanctl_add_vlanif_too_many",
     kLanctl,
     {"lanctl", "add_vlanif", "eth0", "5", "6"},
     "lanctl_usage_add_vlanif.out"},
    {"lanctl_dot_slash_add_vlanif_too_few",
     kLanctl,
     {"./lanctl", "add_vlanif", "eth0"},
     "lanctl_usage_add_vlanif_dot_slash.out"},
    {"lanctl_bootup_dns_extra",
     kLanctl,
     {"lanctl", "bootup_dns", "extra"},
     "lanctl_usage_bootup_dns.out"},
    {"lanctl_migrate_by_path_without_path",
     kLanctl,
     {"lanctl", "migrate_network_config_by_path"},
     "lanctl_usage_migrate_by_path.out"},
    {"sbctl_no_word", kSbctl, {"sbctl"}, "sbctl_usage.out"},
    {"sbctl_unknown_word", kSbctl, {"sbctl", "status"}, "sbctl_usage.out"},
    {"sbctl_show_upper_case", kSbctl, {"sbctl", "Show"}, "sbctl_usage.out"},
    {"sbctl_show_with_argument", kSbctl, {"sbctl", "show", "now"}, "sbctl_usage.out"},
    {"sbctl_remove_without_port", kSbctl, {"sbctl", "remove"}, "sbctl_usage.out"},
    {"sbctl_update_by_ifname_without_name",
     kSbctl,
     {"sbctl", "update_by_ifname"},
     "sbctl_usage.out"},
    {"sbctl_three_words_update",
     kSbctl,
     {"sbctl", "update_by_ifname", "eth1", "extra"},
     "sbctl_usage.out"},
    {"sbctl_three_words_reconfig",
     kSbctl,
     {"sbctl", "reconfig", "/tmp/a.json", "extra"},
     "sbctl_usage.out"},
    {"sbctl_four_words", kSbctl, {"sbctl", "show", "a", "b", "c"}, "sbctl_usage.out"},
};

class Golden : public OnDouble, public ::testing::WithParamInterface<golden_case> {};

// Help is a normal outcome here: it goes to standard output, standard error stays empty and the
// status is 0 even for a wrong command line.
TEST_P(Golden, PrintsOnlyTheTextAndCallsNoOperation) {
  const auto &c = GetParam();
  double_run r = run(c.bin, c.argv);
  EXPECT_EQ(r.proc.out, golden(c.golden));
  EXPECT_EQ(r.proc.err, "");
  EXPECT_EQ(r.proc.status, 0);
  // Each program opens its log under its own tag, and that call is made before the command line is
  // acted on, so it appears even when only help is printed.
  const char *tag = c.bin == kLanctl ? "MAIN" : "NCSID";
  // Stops the test on a mismatch, since the next line reads the first entry.
  ASSERT_EQ(r.journal.size(), 1u) << "an operation was called";
  EXPECT_EQ(r.journal[0], call("INITIALIZE_LOG", {tag}));
}

INSTANTIATE_TEST_SUITE_P(Utils, Golden, ::testing::ValuesIn(kGoldenCases), row_name());

// ---- lanctl: the call each command makes, and its result as the exit status ----

struct lanctl_case {
  const char *name;
  // The command and its arguments; the test puts the program name in front.
  std::vector<std::string> words;
  const char *fn;  // library function, scripted to return result
  // Returned by the scripted function, and expected back as the exit status after reduction to 8
  // bits.
  int result;
  Json::Value expected;
};
void PrintTo(const lanctl_case &c, std::ostream *os) { *os << c.name; }

// The VLAN rows pin down how the number is read and narrowed. Digits are taken up to the first
// other character, so "12abc" gives 12 and "abc" gives 0, and a leading blank is skipped. The
// value is then cut to 16 bits: 70000 - 65536 = 4464, -1 becomes 65535 and 65536 becomes 0. No
// range check happens before the call, so 4095 reaches the library, whose error is passed on. Some
// commands differ in name from the function they call, as remove_vlanif and del_vlanif do.
const lanctl_case kLanctlCases[] = {
    {"add_vlanif",
     {"add_vlanif", "eth0", "100"},
     "add_vlanif",
     0,
     call("add_vlanif", {"eth0", 100})},
    {"vlan_70000",
     {"add_vlanif", "eth0", "70000"},
     "add_vlanif",
     -1,
     call("add_vlanif", {"eth0", 4464})},
    {"vlan_minus_1",
     {"add_vlanif", "eth0", "-1"},
     "add_vlanif",
     0,
     call("add_vlanif", {"eth0", 65535})},
    {"vlan_65536",
     {"add_vlanif", "eth0", "65536"},
     "add_vlanif",
     0,
     call("add_vlanif", {"eth0", 0})},
    {"vlan_12abc",
     {"add_vlanif", "eth0", "12abc"},
     "add_vlanif",
     0,
     call("add_vlanif", {"eth0", 12})},
    {"vlan_abc", {"add_vlanif", "eth0", "abc"}, "add_vlanif", 0, call("add_vlanif", {"eth0", 0})},
    {"vlan_blank_7",
     {"add_vlanif", "eth0", " 7"},
     "add_vlanif",
     0,
     call("add_vlanif", {"eth0", 7})},
    {"vlan_4095",
     {"add_vlanif", "eth0", "4095"},
     "add_vlanif",
     -34,
     call("add_vlanif", {"eth0", 4095})},
    {"remove_vlanif",
     {"remove_vlanif", "eth0.5"},
     "del_vlanif",
     -19,
     call("del_vlanif", {"eth0.5"})},
    {"start_iface_config",
     {"start_iface_config"},
     "setup_all_iface_by_config",
     -7,
     call("setup_all_iface_by_config", {0x40000000})},
    {"bootup_dns", {"bootup_dns"}, "bootup_dns", -61, call("bootup_dns")},
    {"migrate_service_port_config",
     {"migrate_service_port_config"},
     "migrate_service_port_config",
     -2,
     call("migrate_service_port_config")},
    {"reset_service_port_conf",
     {"reset_service_port_conf"},
     "reset_service_port_config",
     -22,
     call("reset_service_port_config")},
    {"gen_hw_port",
     {"gen_hw_port"},
     "gen_hw_port",
     3,
     call("gen_hw_port", {Json::Value(Json::arrayValue)})},
    {"migrate_network_config",
     {"migrate_network_config"},
     "migrate_network_config",
     -1,
     call("migrate_network_config", {kDefaultPath})},
    {"migrate_network_config_by_path",
     {"migrate_network_config_by_path", "/tmp/net.json"},
     "migrate_network_config",
     0,
     call("migrate_network_config", {"/tmp/net.json"})},
    {"migrate_by_path_empty_word",
     {"migrate_network_config_by_path", ""},
     "migrate_network_config",
     0,
     call("migrate_network_config", {""})},
};

class LanctlCalls : public OnDouble, public ::testing::WithParamInterface<lanctl_case> {};

TEST_P(LanctlCalls, CallsTheOperationOnceAndExitsWithItsResult) {
  const auto &c = GetParam();
  std::vector<std::string> argv = {"lanctl"};
  argv.insert(argv.end(), c.words.begin(), c.words.end());
  // For the row vlan_70000 the script reads {"add_vlanif": {"result": -1}}. It is keyed by the
  // library function, not by the command word.
  double_run r =
      run(kLanctl, argv,
          std::string("{\"") + c.fn + "\": {\"result\": " + std::to_string(c.result) + "}}");
  // One entry for opening the log and one for the operation; a repeated or additional library call
  // would make it three.
  ASSERT_EQ(r.journal.size(), 2u);
  EXPECT_EQ(r.journal[0], call("INITIALIZE_LOG", {"MAIN"}));
  EXPECT_EQ(r.journal[1], c.expected) << r.journal[1].toStyledString();
  // The system keeps only the low 8 bits of an exit status, so -34 arrives as 256 - 34 = 222,
  // while 3 stays 3.
  EXPECT_EQ(r.proc.status, c.result & 0xff);
  EXPECT_EQ(r.proc.out, "");
  EXPECT_EQ(r.proc.err, "");
}

INSTANTIATE_TEST_SUITE_P(Utils, LanctlCalls, ::testing::ValuesIn(kLanctlCases), row_name());

// ---- sbctl: requests, printed responses, exit statuses ----

struct sbctl_case {
  const char *name;
  std::vector<std::string> words;
  // Empty leaves the response argument as the program prepared it, with a result of 0.
  std::string script;
  Json::Value expected;  // the request as the library received it, response argument first
  std::string out;
  // Written as the shell sees it, after the cut to 8 bits: a result of -5 is 251 and -19 is 237.
  int status;
};
void PrintTo(const sbctl_case &c, std::ostream *os) { *os << c.name; }

// The response is printed with a newline after it, also when the request fails. Its starting value
// shows up whenever the library leaves it alone: it is empty for most commands, giving a bare
// newline, but "no response" for reconfig with a path. Reconfig without a path starts empty, so
// the two forms must not be merged without keeping that difference. The update commands pass the
// default path after the name, whereas remove passes the name alone.
const sbctl_case kSbctlCases[] = {
    {"show",
     {"show"},
     R"({"get_ncsid_stat": {"response": "ncsid: running"}})",
     call("get_ncsid_stat", {""}),
     "ncsid: running\n",
     0},
    {"show_untouched_response", {"show"}, "", call("get_ncsid_stat", {""}), "\n", 0},
    {"show_fails",
     {"show"},
     R"({"get_ncsid_stat": {"result": -1, "response": "busy"}})",
     call("get_ncsid_stat", {""}),
     "busy\n",
     255},
    {"reconfig_default", {"reconfig"}, "", call("reconfig_ncsid", {"", kDefaultPath}), "\n", 0},
    {"reconfig_path_untouched",
     {"reconfig", "/tmp/ncsi.json"},
     "",
     call("reconfig_ncsid", {"no response", "/tmp/ncsi.json"}),
     "no response\n",
     0},
    {"reconfig_path_answered",
     {"reconfig", "/tmp/ncsi.json"},
     R"({"reconfig_ncsid": {"result": -5, "response": "reloaded"}})",
     call("reconfig_ncsid", {"no response", "/tmp/ncsi.json"}),
     "reloaded\n",
     251},
    {"update_by_ifname",
     {"update_by_ifname", "eth1"},
     "",
     call("update_ncsi_by_ifname", {"", "eth1", kDefaultPath}),
     "\n",
     0},
    {"update_by_portname",
     {"update_by_portname", "port0"},
     R"({"update_ncsi_by_portname": {"result": -19, "response": "no port"}})",
     call("update_ncsi_by_portname", {"", "port0", kDefaultPath}),
     "no port\n",
     237},
    {"remove",
     {"remove", "port0"},
     R"({"remove_ncsi": {"response": "removed"}})",
     call("remove_ncsi", {"", "port0"}),
     "removed\n",
     0},
};

class SbctlRequests : public OnDouble, public ::testing::WithParamInterface<sbctl_case> {};

// The journal is checked before the output, so a request with wrong arguments is reported along
// with whatever was printed for it.
TEST_P(SbctlRequests, MakesOneRequestAndPrintsItsResponse) {
  const auto &c = GetParam();
  std::vector<std::string> argv = {"sbctl"};
  argv.insert(argv.end(), c.words.begin(), c.words.end());
  double_run r = run(kSbctl, argv, c.script);
  ASSERT_EQ(r.journal.size(), 2u);
  EXPECT_EQ(r.journal[0], call("INITIALIZE_LOG", {"NCSID"}));
  EXPECT_EQ(r.journal[1], c.expected) << r.journal[1].toStyledString();
  EXPECT_EQ(r.proc.out, c.out);
  EXPECT_EQ(r.proc.err, "");
  EXPECT_EQ(r.proc.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(Utils, SbctlRequests, ::testing::ValuesIn(kSbctlCases), row_name());

// ---- Trace records and their logger ----

struct trace_case {
  const char *name;
  const char *bin;
  std::vector<std::string> argv;
  // Three states matter: nullopt is unset, "" is set but empty, and "1" is set with a value.
  std::optional<std::string> nalog;
  std::string script;
  std::vector<std::string> records;  // level, function, message; the logger is put in front
  // The exit status after the cut to 8 bits, whereas the Exit record shows the signed result.
  int status;
};
void PrintTo(const trace_case &c, std::ostream *os) { *os << c.name; }

// Records of a run in which only main traces itself. The status is the signed text, so a library
// result of -5 is "Exit -5" here and 251 as the process's exit status.
std::vector<std::string> main_only(const std::string &status) {
  return {"INFO\t" + kMain + "\t" + kSep, "DEBUG\t" + kMain + "\tEnter",
          "DEBUG\t" + kMain + "\tExit " + status};
}

// Records of a run whose handler traces too, nested between main's Enter and Exit. Both Exit lines
// carry the same number because main returns the handler's result unchanged.
std::vector<std::string> with_handler(const std::string &fn, const std::string &status) {
  return {"INFO\t" + kMain + "\t" + kSep, "DEBUG\t" + kMain + "\tEnter", "DEBUG\t" + fn + "\tEnter",
          "DEBUG\t" + fn + "\tExit " + status, "DEBUG\t" + kMain + "\tExit " + status};
}

// Handlers differ in whether they trace: start_iface_config and the two migrate commands do,
// bootup_dns does not and leaves main's records alone. Both migrate commands are expected under
// the one signature in kMigrate. The NALOG rows repeat some runs with the variable empty or set,
// so that only the logger may change.
const trace_case kTraceCases[] = {
    {"lanctl_listing_default", kLanctl, {"lanctl"}, std::nullopt, "", main_only("0"), 0},
    {"lanctl_listing_nalog_empty", kLanctl, {"lanctl"}, "", "", main_only("0"), 0},
    {"lanctl_usage_line",
     kLanctl,
     {"lanctl", "add_vlanif", "eth0"},
     std::nullopt,
     "",
     main_only("0"),
     0},
    {"lanctl_start_iface_config_default",
     kLanctl,
     {"lanctl", "start_iface_config"},
     std::nullopt,
     R"({"setup_all_iface_by_config": {"result": -7}})",
     with_handler(kStart, "-7"),
     249},
    {"lanctl_start_iface_config_nalog_empty",
     kLanctl,
     {"lanctl", "start_iface_config"},
     "",
     R"({"setup_all_iface_by_config": {"result": -7}})",
     with_handler(kStart, "-7"),
     249},
    {"lanctl_migrate_network_config",
     kLanctl,
     {"lanctl", "migrate_network_config"},
     std::nullopt,
     R"({"migrate_network_config": {"result": -2}})",
     with_handler(kMigrate, "-2"),
     254},
    {"lanctl_migrate_by_path_nalog_set",
     kLanctl,
     {"lanctl", "migrate_network_config_by_path", "x"},
     "1",
     "",
     with_handler(kMigrate, "0"),
     0},
    {"lanctl_untraced_handler",
     kLanctl,
     {"lanctl", "bootup_dns"},
     std::nullopt,
     R"({"bootup_dns": {"result": -5}})",
     main_only("-5"),
     251},
    {"sbctl_show_default",
     kSbctl,
     {"sbctl", "show"},
     std::nullopt,
     R"({"get_ncsid_stat": {"result": -1}})",
     main_only("-1"),
     255},
    {"sbctl_usage_nalog_empty", kSbctl, {"sbctl"}, "", "", main_only("0"), 0},
};

class Traces : public OnDouble, public ::testing::WithParamInterface<trace_case> {};

TEST_P(Traces, RecordsInOrderOnTheLoggerThatNalogChooses) {
  const auto &c = GetParam();
  double_run r = run(c.bin, c.argv, c.script, c.nalog);
  // Tests whether NALOG is present, not what it holds: an empty value selects "other" just as "1"
  // does.
  const std::string logger = c.nalog ? "other" : "default";
  std::vector<std::string> expected;
  // A finished record reads logger, level, function and message, separated by tabs.
  for (const auto &rec : c.records) expected.push_back(logger + "\t" + rec);
  // Comparing the whole list makes a missing, additional or misplaced record fail.
  EXPECT_EQ(r.records, expected);
  EXPECT_EQ(r.proc.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(Utils, Traces, ::testing::ValuesIn(kTraceCases), row_name());

}  // namespace
