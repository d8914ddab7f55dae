// The daemon's error codes, as replies and exit values carry them.
#ifndef VELTO_WMD_ERRORS_H
#define VELTO_WMD_ERRORS_H

namespace velto::wmd {

enum : int {
  WMD_OK = 0,
  WMD_ERR_UNSPEC = -3001,
  WMD_ERR_SERVE = -3002,  // the bus service cannot start serving (start-up only: exit value)
  WMD_ERR_MISSING_INPUT = -3003,
  WMD_ERR_NOT_FOUND = -3005,
  WMD_ERR_DUPLICATE = -3006,
  WMD_ERR_PID_FILE = -3016,
  WMD_ERR_JSON_PARSE = -3019,
  WMD_ERR_LINK_LIB = -3021,
  WMD_ERR_IO_READ = -3024,
  WMD_ERR_REPLY_WRITE = -3025,
};

}  // namespace velto::wmd

#endif
