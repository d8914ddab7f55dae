// The frame every command handler shares: read and parse the request body, run the command's own
// work under a guard, then write and send the JSON reply. A handler states only where it departs
// from the common frame (what a request without a body gets, what the handler returns) and gives
// its work as a function.
#ifndef VELTO_WMD_ENVELOPE_H
#define VELTO_WMD_ENVELOPE_H

#include <ctlbus.h>
#include <json/json.h>

// What a request without a body gets.
enum class body_less {
  refused,        // "IO Read failed." with -3024, no work done
  no_input_data,  // "No input data." with -3003, no work done
  goes_on,        // the work runs as for a body without members
};

// What the handler returns to dispatch after a successful reply write.
enum class handler_result {
  zero,   // always 0
  error,  // the reply's "error"
  own,    // whatever the work put into request::ret (0 unless it set it)
};

struct command_frame {
  const char *name;
  body_less without_body;
  handler_result returns;
};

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

using command_work = void (*)(request &rq);

// Runs one request through the frame. Returns the handler's result, or -3025 when the reply could
// not be written (nothing is sent then).
int serve_command(cbus_io *io, const command_frame &frame, command_work work);

#endif
