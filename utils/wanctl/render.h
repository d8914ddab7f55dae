// wanctl's views of the WAN interfaces: the status table, its JSON form for scripts, and the exit
// status they give.
#ifndef WANCTL_RENDER_H
#define WANCTL_RENDER_H

#include <json/json.h>

#include <cstdint>
#include <string>
#include <vector>

#include "wan_view.h"

namespace velto::wanctl {

// Exit statuses (documented in wanctl(8) and --help).
enum exit_code {
  kExitAllOnline = 0,
  kExitFailure = 1,    // malformed reply, output or file error
  kExitUsage = 2,
  kExitOffline = 3,    // at least one WAN offline
  kExitNoDaemon = 4,   // the daemon does not answer
  kExitNotOnline = 5,  // none offline, but at least one degraded or without a verdict
  kExitNotFound = 6,   // IFNAME is not monitored, or no WAN is
};

int exit_status_of(const std::vector<wan_view> &wans);

// One line per WAN under a header line, then a line naming the columns that the daemon's state
// does not give. colour: ANSI colours for the states.
std::string status_table(const std::vector<wan_view> &wans, std::int64_t now, bool colour);

// {"wans": [...], "summary": {...}}: stable member names with their units in them, null for what
// is not known.
Json::Value status_json(const std::vector<wan_view> &wans);
// JSON, indented or on one line, with figures to the microsecond (ms to three decimals), and a
// line end.
std::string json_text(const Json::Value &doc, bool one_line = false);

// ISO 8601 in local time with its offset, as date -Iseconds; empty when it cannot be had.
std::string iso_time_text(std::int64_t epoch);
// Text forms used by the table, exposed for the history view.
std::string clock_text(std::int64_t epoch, std::int64_t now);
std::string duration_text(std::int64_t seconds);
std::string ms_text(double ms);
std::string pct_text(double pct);
std::string rate_text(std::uint64_t kbit);

}  // namespace velto::wanctl

#endif
