// The history hooks of the WAN setup library doing nothing: the library as it was without its
// history, which bench_monitor_history sets the real one against.
#include "history.h"

namespace velto::setup {

void history_note_change(const iface_entry &, std::int64_t) {}
void history_note_sample(const iface_entry &) {}
std::string history_path(const std::string &ifname) { return ifname; }

}  // namespace velto::setup
