/*
 * Loads expected help texts and reads object ids out of the double's journal; both id readers
 * share one matcher, which turns the first capture group of a matching line into a number and
 * keeps journal order.
 */
#include "test_wmd.h"

#include <gtest/gtest.h>

#include <regex>

#include "test_files.h"

std::string golden_help(const std::string &name) {
  const std::string text = read_file(std::string(WMD_GOLDEN_DIR) + "/help_" + name + ".txt");
  if (text.empty()) ADD_FAILURE() << "no golden help text for " << name;
  return text;
}

namespace {
std::vector<unsigned long> ids_matching(const std::vector<std::string> &journal, const std::regex &re) {
  std::vector<unsigned long> ids;
  std::smatch m;
  for (const std::string &line : journal)
    if (std::regex_search(line, m, re)) ids.push_back(std::stoul(m[1]));
  return ids;
}
}  // namespace

std::vector<unsigned long> created_ids(const std::vector<std::string> &journal) {
  // Anchored at both ends, so a creation that returned something other than 0 yields no id.
  return ids_matching(journal, std::regex(R"(^Create_wm_obj\(.*\) = 0 #(\d+)$)"));
}

std::vector<unsigned long> destroyed_ids(const std::vector<std::string> &journal) {
  return ids_matching(journal, std::regex(R"(^#(\d+)\.~WmObj\(\)$)"));
}
