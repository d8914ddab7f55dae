// Each command's row, defined in the handlers/ file of its work.
#ifndef VELTO_WMD_COMMANDS_H
#define VELTO_WMD_COMMANDS_H

#include "command.h"

namespace velto::wmd {

extern const cmd_entry Add_monitor_iface_row;      // registry.cpp
extern const cmd_entry Del_monitor_iface_row;      // registry.cpp
extern const cmd_entry Show_monitor_iface_row;     // registry.cpp
extern const cmd_entry Reload_monitor_iface_row;   // reload.cpp
extern const cmd_entry Reload_condition_row;       // tuning.cpp
extern const cmd_entry Reset_iface_bandwidth_row;  // tuning.cpp
extern const cmd_entry Setup_debug_row;            // tuning.cpp
extern const cmd_entry Nexthop_Ping_Test_row;      // linktests.cpp
extern const cmd_entry Rglink_Ping_Test_row;       // linktests.cpp

}  // namespace velto::wmd

#endif
