/* Fixed paths of the tool set. VELTO_ROOT (set by the build, empty when shipped) stands in front of
 * every one, so that tests and demos run the same code under a directory of their own. */
#ifndef VELTO_PATHS_H
#define VELTO_PATHS_H

#ifndef VELTO_ROOT
#define VELTO_ROOT ""
#endif

#define VELTO_PATH(p) VELTO_ROOT p

#define VELTO_DEVICE_INFO_PATH VELTO_PATH("/etc/networkmanagement/device_info.json")
#define VELTO_NETCONF_DIR VELTO_PATH("/etc/networkmanagement")
#define VELTO_LOG_DIR VELTO_PATH("/var/log/network")
#define VELTO_RUN_DIR VELTO_PATH("/var/run/network")
#define VELTO_CTLBUS_DIR VELTO_PATH("/run/ctlbus")
#define VELTO_LIB_DIR VELTO_PATH("/usr/lib")

#endif
