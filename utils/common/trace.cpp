/*
 * Chooses the logger for trace records from the process environment.
 */
#include "trace.h"

#include <cstdlib>

const char *trace_logger_id() { return std::getenv("NALOG") ? "other" : "default"; }
