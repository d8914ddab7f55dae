#include "envelope.h"

#include <exception>
#include <string>

namespace velto::wmd {

void request::answer(const char *result, int error) {
  data()["result"] = result;
  set_error(error);
}

namespace {

// Steps from reading the body to the end of the command's work; the caller guards them.
void read_and_work(cbus_io *io, const cmd_entry &row, command_work work, request &rq) {
  uint64_t length = 0;
  const char *body = cbus_io_read(io, &length);
  if (length == 0) {
    switch (row.without_body) {
      case body_less::refused:
        rq.answer("IO Read failed.", WMD_ERR_IO_READ);
        return;
      case body_less::no_input_data:
        rq.answer("No input data.", WMD_ERR_MISSING_INPUT);
        return;
      case body_less::goes_on:
        work(rq);
        return;
    }
  }
  // The body is the bytes the bus gives, by length: a NUL inside it is data, not its end.
  log_debug("CMD: ", from_peer(std::string_view(body, length)));
  Json::Reader reader;
  if (!reader.parse(body, body + length, rq.root, false)) {
    rq.answer("Json parse failed.", WMD_ERR_JSON_PARSE);
    return;
  }
  work(rq);
}

}  // namespace

int serve_command(cbus_io *io, const cmd_entry &row, command_work work) {
  request rq;
  rq.data()["command"] = row.name;
  try {
    read_and_work(io, row, work, rq);
  } catch (const std::exception &e) {
    // Includes the parser's refusal of a body nested too deep and a member of the wrong type.
    log_error("Error: ", from_peer(e.what()));
    rq.answer("UNSPEC error.", WMD_ERR_UNSPEC);
  }

  cbus_io_realloc(io, 0);
  const std::string text = Json::StyledWriter().write(rq.reply);
  if (cbus_io_write(io, text.data(), text.size()) == 0) return WMD_ERR_REPLY_WRITE;
  cbus_reply(io);

  switch (row.returns) {
    case handler_result::zero:
      return 0;
    case handler_result::error:
      return rq.reply.get("error", 0).asInt();
    case handler_result::own:
      return rq.ret;
  }
  return 0;
}

}  // namespace velto::wmd
