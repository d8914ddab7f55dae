// The daemon's fixed paths and names: its files, the library it loads and its bus names.
#ifndef VELTO_WMD_PATHS_H
#define VELTO_WMD_PATHS_H

#include <velto/paths.h>

#define WMD_LOG_FILE VELTO_LOG_DIR "/velto_wmd.log"
#define WMD_PID_FILE VELTO_RUN_DIR "/velto_wmd.pid"
#define WMD_DEVICE_INFO_FILE VELTO_DEVICE_INFO_PATH
#define WMD_SETUP_LIB VELTO_LIB_DIR "/libveltosetup.so.1"
#define WMD_SERVICE_NAME "VeltoWmd"
#define WMD_STATE_EVENT "wan.state"  // the bus event of each gateway state change
#define WMD_LINK_EVENT "wan.link"    // the bus event of each link going down or up

#endif
