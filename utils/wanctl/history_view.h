// wanctl history: the state changes and the round-trip and loss series that the WAN setup library
// keeps for an interface, as a table with terminal sparklines, or as JSON.
#ifndef WANCTL_HISTORY_VIEW_H
#define WANCTL_HISTORY_VIEW_H

#include <json/json.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace velto::wanctl {

struct history_change {
  std::int64_t time_ms = 0;
  std::string from, to, reason;
};

struct history_point {
  std::int64_t minute = 0;  // minutes since the epoch
  double rtt_ms = NAN, loss_pct = NAN;
};

struct history {
  std::string ifname;
  std::vector<history_change> changes;
  std::vector<history_point> series;  // oldest first
};

// The history file's text; false with *why when it is not one of ifname.
bool read_history(const std::string &text, const std::string &ifname, history *h, std::string *why);

// One character per value from the lowest to the highest of them (Unicode blocks, or ASCII),
// a blank where a value is NaN.
std::string sparkline(const std::vector<double> &values, bool unicode);

// The series over `columns` columns up to now (seconds since the epoch): the mean of the minutes
// each column covers, NaN for none. member: rtt_ms or loss_pct.
std::vector<double> columns_of(const history &h, double history_point::*member, std::int64_t now, size_t columns);

// The changes, then a sparkline each of round trip and loss, `width` characters wide in all.
std::string history_text(const history &h, std::int64_t now, size_t width, bool unicode);
Json::Value history_json(const history &h);

}  // namespace velto::wanctl

#endif
