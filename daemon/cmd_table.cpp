// The command table: every command's row, in stored order. run_service sorts it by name before the
// service exists; from then on it is only read.
#include "command.h"
#include "dispatch.h"
#include "handlers/commands.h"

const char *help_msg = R"(
    VeltoWmd -- Provide Velto Wan Interface Setup/Monitor related services

    Add_monitor_iface
    Del_monitor_iface
    Show_monitor_iface
    Reload_monitor_iface
    Reload_condition
    Setup_debug
    Nexthop_Ping_Test
    Rglink_Ping_Test
)";

namespace velto::wmd {

// The rows are constant-initialised where they are defined, so they are whole before this copy.
cmd_entry cmd_tbl[CMD_COUNT] = {
    Add_monitor_iface_row,    Del_monitor_iface_row, Show_monitor_iface_row,
    Reload_monitor_iface_row, Reload_condition_row,  Reset_iface_bandwidth_row,
    Setup_debug_row,          Nexthop_Ping_Test_row, Rglink_Ping_Test_row,
};

}  // namespace velto::wmd
