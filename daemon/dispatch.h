// Dispatch of each request: binding of empty handler slots, the table's name order, the help.
#ifndef VELTO_WMD_DISPATCH_H
#define VELTO_WMD_DISPATCH_H

#include <ctlbus.h>

#include "command.h"

// Exported under these names (velto_wmd.map), so outside the daemon's namespace: the general help
// text, and the handler the bus calls for every request.
extern const char *help_msg;
extern "C" void service_handler(const char *command, cbus_io *io, int fd);

namespace velto::wmd {

int load_cmd_symbols();
int cmd_compare(const void *a, const void *b);
void sort_cmd_table();
cmd_entry *find_cmd(const char *name);  // bisection over the sorted table; null when absent
int help_handler(cbus_io *io, int fd);

}  // namespace velto::wmd

#endif
