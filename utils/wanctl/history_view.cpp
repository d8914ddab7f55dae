/*
 * Parses stored history text into state changes and per-minute points, and renders them as a table
 * with two sparklines or as JSON. read_history() fills the structure that both renderers take; for
 * the text, columns_of() first averages the minutes into columns and sparkline() then maps those
 * means to eight levels. NaN stands for a missing value all the way: it is left out of means and
 * maxima, drawn as a blank and written as null in JSON.
 */
#include "history_view.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <sstream>

#include "render.h"

namespace velto::wanctl {
namespace {

// "YYYY-MM-DD HH:MM:SS", or "MM-DD HH:MM" for the sparklines' ends.
std::string local_time(std::int64_t epoch_s, bool full) {
  time_t t = static_cast<time_t>(epoch_s);
  struct tm tm;
  // The dash is what remains when localtime_r cannot convert the time.
  char buf[64] = "-";
  if (localtime_r(&t, &tm)) {
    if (full) std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    else std::strftime(buf, sizeof buf, "%m-%d %H:%M", &tm);
  }
  return buf;
}

// Never cuts: a text longer than width stays whole and pushes the rest of its row to the right.
std::string pad(std::string s, size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

// NaN when there is no number at all. The isnan(m) test lets the first number in, since comparing
// with NaN is false.
double max_of(const std::vector<double> &v) {
  double m = NAN;
  for (double x : v)
    if (!std::isnan(x) && (std::isnan(m) || x > m)) m = x;
  return m;
}

}  // namespace

// Entries are appended, so the caller passes an empty history. It is left untouched when false is
// returned; single malformed changes or points are skipped without failing the rest.
bool read_history(const std::string &text, const std::string &ifname, history *h, std::string *why) {
  Json::Value root;
  Json::CharReaderBuilder b;
  std::string errors;
  std::istringstream in(text);
  if (!Json::parseFromStream(b, in, &root, &errors)) return *why = "not JSON", false;
  if (!root.isObject() || root["format"] != "velto-wan-history") return *why = "not a history file", false;
  if (root["ifname"] != ifname) return *why = "the history of another interface", false;
  h->ifname = ifname;
  for (const Json::Value &c : root["changes"]) {
    if (!c.isObject() || !c["time_ms"].isInt64()) continue;
    h->changes.push_back({c["time_ms"].asInt64(), c["from"].asString(), c["to"].asString(), c["reason"].asString()});
  }
  for (const Json::Value &p : root["series"]) {
    if (!p.isArray() || p.size() != 3 || !p[0].isInt64()) continue;
    history_point pt;
    pt.minute = p[0].asInt64();
    // Anything but a number, null for instance, keeps the NaN default, so a minute can carry a
    // loss without a round trip.
    if (p[1].isNumeric() && !p[1].isBool()) pt.rtt_ms = p[1].asDouble();
    if (p[2].isNumeric() && !p[2].isBool()) pt.loss_pct = p[2].asDouble();
    h->series.push_back(pt);
  }
  return true;
}

// Levels are relative to the series' own range, so two lines cannot be compared by height. With
// values from 10 to 24, 16 gives 6 / 14 * 7 = 3, the fourth character of either table; the highest
// value gives 7, the last index.
std::string sparkline(const std::vector<double> &values, bool unicode) {
  static const char *const kBlocks[] = {"▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};
  static const char kAscii[] = "._-=+*#@";
  double lo = NAN, hi = max_of(values);
  for (double x : values)
    if (!std::isnan(x) && (std::isnan(lo) || x < lo)) lo = x;
  std::string out;
  for (double x : values) {
    if (std::isnan(x)) {
      out += ' ';
      continue;
    }
    // A flat series sits on the lowest level.
    const int level = hi > lo ? static_cast<int>(std::lround((x - lo) / (hi - lo) * 7)) : 0;
    if (unicode) out += kBlocks[level];
    else out += kAscii[level];
  }
  return out;
}

// Relies on the series being oldest first. The window ends at the present minute and covers at
// most 1440 minutes, fewer when the history is younger, so a short history is stretched over the
// full width.
std::vector<double> columns_of(const history &h, double history_point::*member, std::int64_t now, size_t columns) {
  std::vector<double> out(columns, NAN);
  if (h.series.empty() || columns == 0) return out;
  const std::int64_t last = now / 60;
  const std::int64_t first = std::max(h.series.front().minute, last - 1439);
  const std::int64_t span = last - first + 1;
  std::vector<double> sum(columns, 0);
  std::vector<unsigned> n(columns, 0);
  for (const history_point &p : h.series) {
    const double v = p.*member;
    // Also guards the division below: if the oldest minute lies after now, span is zero or
    // negative, but then every point is skipped here.
    if (p.minute < first || p.minute > last || std::isnan(v)) continue;
    // With first 1000, span 100 and 20 columns, minute 1007 falls into column 7 * 20 / 100 = 1 and
    // minute 1099 into column 19, the last.
    const size_t col = static_cast<size_t>((p.minute - first) * static_cast<std::int64_t>(columns) / span);
    sum[col] += v;
    ++n[col];
  }
  for (size_t i = 0; i < columns; ++i)
    if (n[i]) out[i] = sum[i] / n[i];
  return out;
}

std::string history_text(const history &h, std::int64_t now, size_t width, bool unicode) {
  std::string out = "TIME                 FROM      TO        REASON\n";
  for (const history_change &c : h.changes)
    out += local_time(c.time_ms / 1000, true) + "  " + pad(c.from, 8) + "  " + pad(c.to, 8) + "  " +
           c.reason + "\n";
  if (h.changes.empty()) out += "(no change kept)\n";
  out += "\n";
  if (h.series.empty()) return out + "(no round trip or loss kept)\n";
  const std::string head = "LOSS  ";
  // A width of 80 leaves 74 columns; 26 or less gives the minimum of 20. Comparing before
  // subtracting keeps the unsigned difference from wrapping.
  const size_t columns = width > head.size() + 20 ? width - head.size() : 20;
  const std::vector<double> rtt = columns_of(h, &history_point::rtt_ms, now, columns);
  const std::vector<double> loss = columns_of(h, &history_point::loss_pct, now, columns);
  // Must match the start of the window in columns_of(), or the left-hand time would not belong to
  // the first column.
  const std::int64_t first = std::max(h.series.front().minute, now / 60 - 1439) * 60;
  const double rtt_max = max_of(rtt), loss_max = max_of(loss);
  out += "RTT   " + sparkline(rtt, unicode) + "\n";
  out += "LOSS  " + sparkline(loss, unicode) + "\n";
  const std::string from = local_time(first, false), to = local_time(now, false);
  // Right-aligns the end time under the last column: two 11-character times in 74 columns leave 52
  // blanks. If they do not fit, one blank parts them.
  out += "      " + from + (columns > from.size() + to.size() ? std::string(columns - from.size() - to.size(), ' ') : " ") +
         to + "\n";
  out += "RTT up to " + (std::isnan(rtt_max) ? std::string("-") : ms_text(rtt_max)) + ", loss up to " +
         (std::isnan(loss_max) ? std::string("-") : pct_text(loss_max)) + " (means per column, " +
         std::to_string(h.series.size()) + " minutes kept)\n";
  return out;
}

// Unlike the text, this gives every kept point, without the one-day window or averaging.
Json::Value history_json(const history &h) {
  Json::Value doc(Json::objectValue);
  doc["ifname"] = h.ifname;
  Json::Value &changes = doc["changes"] = Json::Value(Json::arrayValue);
  for (const history_change &c : h.changes) {
    Json::Value j(Json::objectValue);
    j["time_epoch_ms"] = Json::Int64(c.time_ms);
    j["time"] = iso_time_text(c.time_ms / 1000);
    j["from"] = c.from;
    j["to"] = c.to;
    j["reason"] = c.reason;
    changes.append(j);
  }
  Json::Value &series = doc["series"] = Json::Value(Json::arrayValue);
  for (const history_point &p : h.series) {
    Json::Value j(Json::objectValue);
    j["minute_epoch_s"] = Json::Int64(p.minute * 60);
    j["rtt_avg_ms"] = std::isnan(p.rtt_ms) ? Json::Value() : Json::Value(p.rtt_ms);
    j["loss_pct"] = std::isnan(p.loss_pct) ? Json::Value() : Json::Value(p.loss_pct);
    series.append(j);
  }
  return doc;
}

}  // namespace velto::wanctl
