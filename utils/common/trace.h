// Trace records of the utilities, written through easylogging++ into the loggers that liblinkcfg's
// INITIALIZE_LOG sets up. Macros, so that each record carries the file, line and function signature
// of the statement that writes it.
#ifndef UTILS_TRACE_H
#define UTILS_TRACE_H

#include <easylogging++.h>
#include <linkcfg.h>

// "other" while NALOG is in the environment (whatever its value), else "default"; looked up anew
// for every record.
const char *trace_logger_id();

#define TRACE_RECORD(level)                                                   \
  el::base::Writer(el::Level::level, __FILE__, __LINE__, __PRETTY_FUNCTION__) \
      .construct(1, trace_logger_id())

#define TRACE_SEPARATOR() TRACE_RECORD(Info) << SEPARATE_LINE
#define TRACE_ENTER() TRACE_RECORD(Debug) << "Enter"
#define TRACE_EXIT(status) TRACE_RECORD(Debug) << "Exit " << (status)

#endif
