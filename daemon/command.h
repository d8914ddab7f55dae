// A daemon command: its handler form and its row in the command table. Each handlers/ file
// defines its commands' rows beside their work (handlers/commands.h); cmd_table.cpp lists them.
#ifndef VELTO_WMD_COMMAND_H
#define VELTO_WMD_COMMAND_H

#include <ctlbus.h>

namespace velto::wmd {

// A command handler: the request's bus I/O handle and descriptor in, 0 or a negative code out.
// Handlers never free the handle nor close the descriptor; service_handler does both.
typedef int (*cmd_handler)(cbus_io *io, int fd);

// One request as a command's work sees it (envelope.h).
struct request;
// A command's own work: it reads the parsed request and sets the reply's outcome.
typedef void (*command_work)(request &rq);

// What the daemon's own handler answers a request without a body.
enum class body_less {
  refused,        // "IO Read failed." with -3024, no work done
  no_input_data,  // "No input data." with -3003, no work done
  goes_on,        // the work runs as for a body without members
};

// What the daemon's own handler returns to dispatch after a successful reply write.
enum class handler_result {
  zero,   // always 0
  error,  // the reply's "error"
  own,    // whatever the work put into request::ret (0 unless it set it)
};

// One command with all its facts. The daemon's own handler of a command is framed<row, work>
// (envelope.h), which runs the work through the request frame as the rest of its row says.
struct cmd_entry {
  const char *name;  // first member: cmd_compare takes an entry as the address of a name pointer
  const char *help_text;
  cmd_handler handler;
  body_less without_body;
  handler_result returns;
};

constexpr int CMD_COUNT = 9;
// The rows of handlers/, copied in stored order; sorted by name before the service exists, and
// only read from then on. An empty handler slot is bound by name from the WAN setup library.
extern cmd_entry cmd_tbl[CMD_COUNT];

}  // namespace velto::wmd

#endif
