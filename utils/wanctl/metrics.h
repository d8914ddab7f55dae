// The WAN interfaces in the Prometheus text exposition format, and its atomic write into the
// folder of node_exporter's textfile collector.
#ifndef WANCTL_METRICS_H
#define WANCTL_METRICS_H

#include <string>
#include <vector>

#include "wan_view.h"

namespace velto::wanctl {

// Base units throughout (seconds, ratios, bytes per second). What the daemon's state does not give
// has no sample. daemon_up: whether the daemon answered (velto_wmd_up).
std::string metrics_text(const std::vector<wan_view> &wans, bool daemon_up);

// The file's name in the textfile folder.
inline const char *const kTextfileName = "velto_wan.prom";

// Writes text to DIR/velto_wan.prom through a temporary file in DIR that is renamed over it, so
// that a reader sees the old file or the new one, never a part. false with *error set on failure
// (the old file then stays as it was).
bool write_textfile(const std::string &dir, const std::string &text, std::string *error);

}  // namespace velto::wanctl

#endif
