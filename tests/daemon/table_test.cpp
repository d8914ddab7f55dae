// The command table: byte order after sorting, bisection, and the help texts character for character.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "test_frame.h"
#include "velto_wmd.h"

using namespace velto::wmd;

namespace {

// Written in plain byte order, as strcmp compares: "Reload_" comes before "Reset_" because 'l' is
// below 's', and "Reset_" before "Rglink" because 'e' is below 'g'. A new command must go in at
// its sorted place, not at the end.
const char *const kSortedNames[CMD_COUNT] = {
    "Add_monitor_iface",    "Del_monitor_iface",     "Nexthop_Ping_Test",
    "Reload_condition",     "Reload_monitor_iface",  "Reset_iface_bandwidth",
    "Rglink_Ping_Test",     "Setup_debug",           "Show_monitor_iface"};

TEST(CommandTable, SortsIntoAscendingByteOrder) {
  sort_cmd_table();
  for (int i = 0; i < CMD_COUNT; ++i) EXPECT_STREQ(cmd_tbl[i].name, kSortedNames[i]) << i;
  // Strictly less, so two equal names would fail too; bisection could return either of them.
  for (int i = 1; i < CMD_COUNT; ++i)
    EXPECT_LT(strcmp(cmd_tbl[i - 1].name, cmd_tbl[i].name), 0) << cmd_tbl[i].name;
}

TEST(CommandTable, EntriesMoveWholeWhenSorted) {
  // Help is looked up by the name now in each slot, so a sort that moved names without their texts
  // would pair them wrongly and fail here.
  sort_cmd_table();
  for (const cmd_entry &entry : cmd_tbl)
    EXPECT_EQ(entry.help_text, golden_help(entry.name)) << entry.name;
}

TEST(CommandTable, GeneralHelpIsExact) {
  EXPECT_EQ(help_msg, golden_help("general"));
  EXPECT_EQ(std::string(help_msg).find("Reset_iface_bandwidth"), std::string::npos);
}

TEST(CommandTable, CompareOrdersByName) {
  const char *a = "Reload_condition";
  const char *b = "Reload_monitor_iface";
  const char *a2 = "Reload_condition";
  // The arguments are addresses of name pointers, not the names themselves. The first difference
  // is 'c' against 'm' after "Reload_".
  EXPECT_LT(cmd_compare(&a, &b), 0);
  EXPECT_GT(cmd_compare(&b, &a), 0);
  EXPECT_EQ(cmd_compare(&a, &a2), 0);
}

struct lookup_case {
  const char *name;
  bool found;
};

class Bisection : public ::testing::TestWithParam<lookup_case> {};

TEST_P(Bisection, FindsExactNamesOnly) {
  // Bisection needs an ordered table, and each case may run alone, so none relies on an earlier
  // sort.
  sort_cmd_table();
  const cmd_entry *entry = find_cmd(GetParam().name);
  if (GetParam().found) {
    // ASSERT ends the test here on null, before the name is read through the pointer.
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(entry->name, GetParam().name);
    // The result must point into the table itself, not at a copy.
    EXPECT_GE(entry, &cmd_tbl[0]);
    EXPECT_LT(entry, &cmd_tbl[CMD_COUNT]);
  } else {
    EXPECT_EQ(entry, nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Names, Bisection,
    ::testing::Values(lookup_case{"Add_monitor_iface", true},      // first
                      lookup_case{"Show_monitor_iface", true},     // last
                      lookup_case{"Reload_monitor_iface", true},   // middle
                      lookup_case{"Reset_iface_bandwidth", true}, lookup_case{"Rglink_Ping_Test", true},
                      lookup_case{"Del_monitor_iface", true}, lookup_case{"Nexthop_Ping_Test", true},
                      lookup_case{"Reload_condition", true}, lookup_case{"Setup_debug", true},
                      lookup_case{"Reload", false},                // prefix of two names
                      lookup_case{"Add_monitor_ifac", false},      // prefix of the first
                      lookup_case{"Show_monitor_iface_", false},   // past the last
                      lookup_case{"setup_debug", false},           // other letter case
                      lookup_case{"", false}, lookup_case{"A", false}, lookup_case{"Zzz", false},
                      lookup_case{"help", false}));

}  // namespace
