/*
 * Reads whole files and turns text into lines for the tests, then picks object numbers out of
 * journal lines by regular expression. created_ids and destroyed_ids share one matcher and differ
 * only in the pattern, so both return ids in journal order.
 */
#include "common.h"

#include <fstream>
#include <regex>
#include <sstream>

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string golden_help(const std::string &name) {
  const std::string text = read_file(std::string(WMD_GOLDEN_DIR) + "/help_" + name + ".txt");
  // A missing file and an empty one both read as "", so either is recorded as a failure; the
  // caller still gets the empty text.
  if (text.empty()) ADD_FAILURE() << "no golden help text for " << name;
  return text;
}

// "a\n\nb" gives "a", "", "b", while "a\n" gives just "a": a closing line feed adds no empty line.
std::vector<std::string> split_lines(const std::string &text) {
  std::vector<std::string> lines;
  std::string::size_type start = 0;
  while (start < text.size()) {
    const std::string::size_type end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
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
  return ids_matching(journal, std::regex(R"(^Create_wm_obj\(.*\) = 0 #(\d+)$)"));
}

std::vector<unsigned long> destroyed_ids(const std::vector<std::string> &journal) {
  return ids_matching(journal, std::regex(R"(^#(\d+)\.~WmObj\(\)$)"));
}
