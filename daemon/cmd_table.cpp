// The command table: one row per command with all its facts, in stored order. run_service sorts it
// by name before the service exists; from then on it is only read.
#include "envelope.h"
#include "velto_wmd.h"

const char *help_msg =
    "\n    VeltoWmd -- Provide Velto Wan Interface Setup/Monitor related services\n\n"
    "    Add_monitor_iface\n"
    "    Del_monitor_iface\n"
    "    Show_monitor_iface\n"
    "    Reload_monitor_iface\n"
    "    Reload_condition\n"
    "    Setup_debug\n"
    "    Nexthop_Ping_Test\n"
    "    Rglink_Ping_Test\n";

// Columns: name, help text, handler, what a request without a body gets, what the handler returns.
// An empty handler slot is looked up by name in the WAN setup library at start.
// clang-format off
cmd_entry cmd_tbl[CMD_COUNT] = {
    {"Add_monitor_iface", "\n    Add_monitor_iface\n\n    Description:\n      Add Wan Interfae to be monitored.\n\n    Arguments\n\tifname (string) : IFNAME\n\tgateway (string) : GATEWAY IP\n\tbandwidth (string) : Bandwidth\n\n    Return:\n      error: 0 (success)\n      negative value (failed)\n", framed<Add_monitor_iface>, body_less::refused, handler_result::zero},
    {"Del_monitor_iface", "\n    Del_monitor_iface\n\n    Description:\n      Delete monitored Wan Interfae.\n\n    Arguments\n\tifname (string) : IFNAME\n\n    Return:\n      error: 0 (success)\n      negative value (failed)\n", framed<Del_monitor_iface>, body_less::refused, handler_result::zero},
    {"Show_monitor_iface", "\n    Show_monitor_iface\n\n    Description:\n      Show monitored Wan Interfae.\n\n    Arguments(optional)\n\tifname (string) : IFNAME\n\n    Return:\n      error: 0 (success)\n      negative value (failed)\n", framed<Show_monitor_iface>, body_less::goes_on, handler_result::zero},
    {"Reload_monitor_iface", "\n    Reload_monitor_iface\n\n    Description:\n      Reload monitored Wan Interfae.\n\n    Arguments(optional)\n\tpath (string) : conf path\n\n    Return:\n      error: 0 (success)\n      negative value (failed)\n", framed<Reload_monitor_iface>, body_less::goes_on, handler_result::own},
    {"Reload_condition", "\n    Reload_condition\n\n    Description:\n      Reload WAN interfaces' nf condition.\n\n    Arguments\n\tN/A\n\n    Return:\n      error: 0 (success)\n      negative value (failed)\n", framed<Reload_condition>, body_less::goes_on, handler_result::zero},
    {"Reset_iface_bandwidth", "\n    Reset_iface_bandwidth\n\n    Description:\n      Reset iface's bandwidth.\n\n    Arguments\n\tifname (string) : IFNAME\n\tbandwidth (string) : Bandwidth\n\n    Return:\n      error: 0 (success)\n      negative value (failed)\n", framed<Reset_iface_bandwidth>, body_less::refused, handler_result::error},
    {"Setup_debug", "\n    Setup_debug\n\n    Description:\n      Setup debug level.\n\n    Arguments\n\tdebug (string) : level for debugging.\n\n    Return:\n      error: 0 (success)\n      negative value (failed)\n", framed<Setup_debug>, body_less::goes_on, handler_result::zero},
    {"Nexthop_Ping_Test", "\n    Nexthop_Ping_Test\n\n    Description:\n      Scan for next active hop.\n\n    Arguments\n\tN/A\n\n    Return:\n      error: 0 (success)\n      negative value (failed)\n", framed<Nexthop_Ping_Test>, body_less::goes_on, handler_result::own},
    {"Rglink_Ping_Test", "\n    Rglink_Ping_Test\n\n    Description:\n      Regional link ping test.\n\n    Arguments\n\trglink: regional link for pinging test\n\n    Return:\n      error: 0 (success)\n      negative value (failed)\n", framed<Rglink_Ping_Test>, body_less::no_input_data, handler_result::own},
};
// clang-format on
