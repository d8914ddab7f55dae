// Pieces shared by the daemon's in-process and end-to-end tests: files, golden help texts, the
// log line prefixes the WAN setup double is scripted to give, and reading its journal.
#ifndef WMD_TEST_COMMON_H
#define WMD_TEST_COMMON_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

std::string read_file(const std::string &path);
std::string golden_help(const std::string &name);  // "general" or a command name

// Lines of text, split at line feeds; a last piece without a line feed is kept as a line too.
std::vector<std::string> split_lines(const std::string &text);

inline const std::string kSizeText = "<size>";
inline const std::string kTimeText = "2031-02-03 04:05:06.789 ";

// The double's "log" script member that fixes both prefixes.
inline std::string fixed_log_script() {
  return "\"log\": {\"time\": \"" + kTimeText + "\", \"check_file_size\": \"" + kSizeText + "\"}";
}

inline std::string debug_line(const std::string &msg) { return kSizeText + "[DEBUG] " + kTimeText + msg; }
inline std::string warning_line(const std::string &msg) {
  return kSizeText + "[WARNING] " + kTimeText + msg;
}
inline std::string error_line(const std::string &msg) { return kSizeText + "[ERROR] " + kTimeText + msg; }

// Ids of objects in journal lines: created ("... = 0 #N") and destroyed ("#N.~WmObj()").
std::vector<unsigned long> created_ids(const std::vector<std::string> &journal);
std::vector<unsigned long> destroyed_ids(const std::vector<std::string> &journal);

// Names parameterised cases by their `label` member.
template <typename T>
std::string param_label(const ::testing::TestParamInfo<T> &p) {
  return p.param.label;
}

#endif
