// The in-process test fixture: a temporary log with fixed line prefixes, the scripted WAN setup
// library, and one request served through dispatch with its bus record.
#ifndef VELTO_TEST_FRAME_H
#define VELTO_TEST_FRAME_H

#include <gtest/gtest.h>

#include <ctlbus_double.h>
#include <veltosetup_double.h>

#include <memory>
#include <string>
#include <vector>

#include "test_files.h"
#include "test_wmd.h"
#include "velto_wmd.h"

struct served_request {
  std::shared_ptr<cbus_double_record> record;
  bool fd_closed_after = false;  // the descriptor was closed when service_handler returned
  std::string printed;           // what went to standard output
};

class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Replaces the library script; the fixed log prefixes are always part of it. `members` is the
  // inside of a JSON object ("" or e.g. "\"nexthop\": {\"result\": -7}").
  void script(const std::string &members);
  std::vector<std::string> log_lines() const { return split_lines(read_file(log_path_)); }
  std::vector<std::string> journal() const { return veltosetup_double_journal(); }

  served_request serve(const char *command, const std::string &body, bool has_body = true,
                       bool fail_writes = false);

  std::string dir_;
  std::string log_path_;
};

#endif
