/* The bus's client code as the command uses it: the socket folder is the one the command was
 * given (--dir, CTLBUS_DIR) rather than the fixed one. paths.h is read first and its guard keeps
 * client.c from reading it again, so the folder below stands. */
#define _GNU_SOURCE
#include <velto/paths.h>

#undef VELTO_CTLBUS_DIR
#define VELTO_CTLBUS_DIR ctlbus_cli_dir()
const char *ctlbus_cli_dir(void);

#include "../src/client.c"
