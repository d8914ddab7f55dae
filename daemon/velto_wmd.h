// velto_wmd, the WAN monitor daemon: its headers in one, for the tests and the tools.
// The program exports wm_obj_pool, wm_lck, sig_lck, help_msg and service_handler under these
// exact names (velto_wmd.map) for libraries loaded into the process; none of the libraries built
// here refers to them.
#ifndef VELTO_WMD_H
#define VELTO_WMD_H

#include "command.h"
#include "dispatch.h"
#include "errors.h"
#include "handlers/commands.h"
#include "lifecycle.h"
#include "pool.h"
#include "wan_events.h"
#include "wmd_log.h"
#include "wmd_paths.h"

#endif
