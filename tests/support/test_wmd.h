// What the daemon's tests expect of it: its help texts, the log line prefixes the WAN setup double
// is scripted to give, and the objects the double's journal shows made and destroyed.
#ifndef VELTO_TEST_WMD_H
#define VELTO_TEST_WMD_H

#include <string>
#include <vector>

std::string golden_help(const std::string &name);  // "general" or a command name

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

#endif
