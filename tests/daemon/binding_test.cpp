// Binding of empty handler slots from the installed WAN setup library, which this test program
// runs on (loaded from the staging root, so that the daemon's own open finds the same library).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "test_files.h"
#include "velto_wmd.h"

using namespace velto::wmd;

namespace {

// A name the library does export, to see a slot bound.
const char kExportedName[] = "_Z15setup_log_limitm";

int placeholder_handler(cbus_io *, int) { return 0; }

class Binding : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string tmpl = make_temp_dir("/tmp", "wmd_binding_");
    dir_ = tmpl;
    reopen_setup_logger(dir_ + "/velto_wmd.log");
    for (int i = 0; i < CMD_COUNT; ++i) saved_[i] = cmd_tbl[i];
    for (cmd_entry &entry : cmd_tbl) entry.handler = placeholder_handler;
  }
  void TearDown() override {
    for (int i = 0; i < CMD_COUNT; ++i) cmd_tbl[i] = saved_[i];
    std::filesystem::remove_all(dir_);
  }
  cmd_entry &entry(const char *name) {
    for (cmd_entry &e : cmd_tbl)
      if (std::string(e.name) == name) return e;
    ADD_FAILURE() << "no entry " << name;
    return cmd_tbl[0];
  }
  // The log with each "[DEBUG] time " prefix of the real library replaced by "|".
  std::vector<std::string> log() const {
    static const std::regex prefix(R"(\[DEBUG\] \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )");
    std::vector<std::string> lines;
    for (const std::string &line : split_lines(read_file(dir_ + "/velto_wmd.log")))
      lines.push_back(std::regex_replace(line, prefix, "|"));
    return lines;
  }

  std::string dir_;
  cmd_entry saved_[CMD_COUNT];
};

TEST_F(Binding, FilledSlotsAreKeptWithoutALogLine) {
  load_cmd_symbols();
  for (const cmd_entry &e : cmd_tbl) EXPECT_EQ(e.handler, placeholder_handler) << e.name;
  EXPECT_TRUE(log().empty());
}

TEST_F(Binding, EmptySlotsAreLookedUpByNameInStoredOrder) {
  entry("Setup_debug").handler = nullptr;
  entry("Add_monitor_iface").handler = nullptr;
  cmd_entry &exported = entry("Rglink_Ping_Test");
  exported.name = kExportedName;
  exported.handler = nullptr;

  load_cmd_symbols();
  EXPECT_EQ(entry("Setup_debug").handler, nullptr);
  EXPECT_EQ(entry("Add_monitor_iface").handler, nullptr);
  EXPECT_NE(exported.handler, nullptr);
  EXPECT_EQ(entry("Del_monitor_iface").handler, placeholder_handler);
  // Each line is written in two pieces, each with its own prefix.
  EXPECT_EQ(log(), (std::vector<std::string>{
                       "|Load symbol: Add_monitor_iface... |fail.",
                       "|Load symbol: Setup_debug... |fail.",
                       std::string("|Load symbol: ") + kExportedName + "... |success."}));
}

}  // namespace
