// The frame every command handler shares: read and parse the request body, run the command's own
// work under a guard, then write and send the JSON reply. A command's row says where its handler
// departs from the common frame (what a request without a body gets, what the handler returns);
// the command itself gives only its work.
#ifndef VELTO_WMD_ENVELOPE_H
#define VELTO_WMD_ENVELOPE_H

#include <ctlbus.h>
#include <json/json.h>

#include "command.h"
#include "errors.h"
#include "wmd_log.h"

namespace velto::wmd {

// One request as the work sees it.
struct request {
  // The parsed body; null (reads like an object without members) when the request had none.
  Json::Value root;
  Json::Value reply;
  int ret = 0;

  Json::Value &data() { return reply["data"]; }
  void answer(const char *result, int error);
  void set_error(int error) { reply["error"] = error; }
  // A code from the WAN setup library: "Success." for 0, otherwise "Failed" with the code itself.
  void answer_library(int code) { answer(code == 0 ? "Success." : "Failed", code); }
};

// Runs one request through the frame as the command's row says. Returns the handler's result, or
// -3025 when the reply could not be written (nothing is sent then).
int serve_command(cbus_io *io, const cmd_entry &row, command_work work);

// The daemon's own handler of the command whose row is Row and whose work is Work: the row names
// its handler, and the handler its row.
template <const cmd_entry &Row, command_work Work>
int framed(cbus_io *io, int) {
  return serve_command(io, Row, Work);
}

}  // namespace velto::wmd

#endif
