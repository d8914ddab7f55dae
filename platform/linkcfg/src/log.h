// The library's own records: one Error record on "default" per failed operation.
#ifndef LINKCFG_LOG_H
#define LINKCFG_LOG_H

#include <string>

namespace linkcfg {

// Returns code; when it is non-zero, first writes "<what>: <error text>" at the caller's location.
int report(int code, const std::string &what, const char *file, int line, const char *func);

}  // namespace linkcfg

#define LINKCFG_REPORT(code, what) \
  linkcfg::report((code), (what), __FILE__, __LINE__, __PRETTY_FUNCTION__)

#endif
