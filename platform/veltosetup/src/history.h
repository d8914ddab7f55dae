// History of each monitored interface, kept across restarts: its last state changes and a
// per-minute series of the round trip and loss of its first target, in one file per interface
// under /var/lib/network/history/ (see docs/veltosetup.md, History).
#ifndef VELTOSETUP_HISTORY_H
#define VELTOSETUP_HISTORY_H

#include <cstdint>
#include <string>

#include "monitor.h"

namespace velto::setup {

constexpr std::size_t kHistoryChanges = 50;    // state changes kept per interface
constexpr std::size_t kHistoryMinutes = 1440;  // minutes of the series: 24 hours

// The entry's latest change of "gateway_state" (e.verdict.last()), at time_ms (real-time clock).
// Call with the entry's lock held, right after the change; the file is written at once.
void history_note_change(const iface_entry &e, std::int64_t time_ms);
// A sample of the entry: its first target's window goes into the present minute. Call with the
// entry's lock held. The file is written when a minute ends and the last write is 5 minutes old.
void history_note_sample(const iface_entry &e);

// The file of an interface.
std::string history_path(const std::string &ifname);

}  // namespace velto::setup

#endif
