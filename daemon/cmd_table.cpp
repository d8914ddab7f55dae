// The command table: each command's name, help text and handler, in stored order. run_service
// sorts it by name before the service exists; from then on it is only read.
#include "velto_wmd.h"

namespace {
const char add_monitor_iface_help[] =
    "\n    Add_monitor_iface\n\n    Description:\n      Add Wan Interfae to be monitored.\n\n    Arguments\n\tifname (string) : IFNAME\n\tgateway (string) : GATEWAY IP\n\tbandwidth (string) : Bandwidth\n\n    Return:\n      error: 0 (success)\n      negative value (failed)\n";
const char del_monitor_iface_help[] =
    "\n    Del_monitor_iface\n\n    Description:\n      Delete monitored Wan Interfae.\n\n    Arguments\n\tifname (string) : IFNAME\n\n    Return:\n      error: 0 (success)\n      negative value (failed)\n";
const char show_monitor_iface_help[] =
    "\n    Show_monitor_iface\n\n    Description:\n      Show monitored Wan Interfae.\n\n    Arguments(optional)\n\tifname (string) : IFNAME\n\n    Return:\n      error: 0 (success)\n      negative value (failed)\n";
const char reload_monitor_iface_help[] =
    "\n    Reload_monitor_iface\n\n    Description:\n      Reload monitored Wan Interfae.\n\n    Arguments(optional)\n\tpath (string) : conf path\n\n    Return:\n      error: 0 (success)\n      negative value (failed)\n";
const char reload_condition_help[] =
    "\n    Reload_condition\n\n    Description:\n      Reload WAN interfaces' nf condition.\n\n    Arguments\n\tN/A\n\n    Return:\n      error: 0 (success)\n      negative value (failed)\n";
const char reset_iface_bandwidth_help[] =
    "\n    Reset_iface_bandwidth\n\n    Description:\n      Reset iface's bandwidth.\n\n    Arguments\n\tifname (string) : IFNAME\n\tbandwidth (string) : Bandwidth\n\n    Return:\n      error: 0 (success)\n      negative value (failed)\n";
const char setup_debug_help[] =
    "\n    Setup_debug\n\n    Description:\n      Setup debug level.\n\n    Arguments\n\tdebug (string) : level for debugging.\n\n    Return:\n      error: 0 (success)\n      negative value (failed)\n";
const char nexthop_ping_test_help[] =
    "\n    Nexthop_Ping_Test\n\n    Description:\n      Scan for next active hop.\n\n    Arguments\n\tN/A\n\n    Return:\n      error: 0 (success)\n      negative value (failed)\n";
const char rglink_ping_test_help[] =
    "\n    Rglink_Ping_Test\n\n    Description:\n      Regional link ping test.\n\n    Arguments\n\trglink: regional link for pinging test\n\n    Return:\n      error: 0 (success)\n      negative value (failed)\n";
}  // namespace

const char *help_msg =
    "\n    VeltoWmd -- Provide Velto Wan Interface Setup/Monitor related services\n\n    Add_monitor_iface\n    Del_monitor_iface\n    Show_monitor_iface\n    Reload_monitor_iface\n    Reload_condition\n    Setup_debug\n    Nexthop_Ping_Test\n    Rglink_Ping_Test\n";

// An empty handler slot is looked up by name in the WAN setup library at start.
cmd_entry cmd_tbl[CMD_COUNT] = {
    {"Add_monitor_iface",     add_monitor_iface_help,     Add_monitor_iface},
    {"Del_monitor_iface",     del_monitor_iface_help,     Del_monitor_iface},
    {"Show_monitor_iface",    show_monitor_iface_help,    Show_monitor_iface},
    {"Reload_monitor_iface",  reload_monitor_iface_help,  Reload_monitor_iface},
    {"Reload_condition",      reload_condition_help,      Reload_condition},
    {"Reset_iface_bandwidth", reset_iface_bandwidth_help, Reset_iface_bandwidth},
    {"Setup_debug",           setup_debug_help,           Setup_debug},
    {"Nexthop_Ping_Test",     nexthop_ping_test_help,     Nexthop_Ping_Test},
    {"Rglink_Ping_Test",      rglink_ping_test_help,      Rglink_Ping_Test},
};
