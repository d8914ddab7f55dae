// In-process tests of the command handlers: a handler called directly with a bus double handle,
// its return value, its reply and what it did to the pool and the WAN setup double.
#ifndef WMD_HANDLER_SUPPORT_H
#define WMD_HANDLER_SUPPORT_H

#include <json/json.h>

#include <cstddef>
#include <string>
#include <vector>

#include "envelope.h"
#include "replies.h"
#include "test_frame.h"

struct handled {
  int ret = 0;
  std::shared_ptr<cbus_double_record> record;
  Json::Value reply;  // the parsed reply; null when none was sent
  bool replied() const { return record->replied; }
};

class HandlerTest : public FrameTest {
 protected:
  // Calls the handler as dispatch would and frees the handle afterwards, checking that the
  // handler neither freed it nor touched the descriptor.
  handled call(velto::wmd::cmd_handler handler, const std::string &body, bool has_body = true,
               bool fail_writes = false);

  // Creates an object through the double and pools it, as a reload would.
  WmObj *pooled(const std::string &name);
  std::vector<WmObj *> pool() const;

  // Journal lines from a mark on, so that seeding the pool does not show up.
  std::size_t mark() const { return journal().size(); }
  std::vector<std::string> journal_since(std::size_t from) const;
  std::vector<std::string> log_since(std::size_t from) const;
  std::size_t log_mark() const { return log_lines().size(); }
  bool logged(const std::string &line) const;

  bool lock_is_free() const;
};

#endif
