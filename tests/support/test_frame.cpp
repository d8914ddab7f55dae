/*
 * Gives each test a temporary folder, a log in it and a reset setup double. serve passes one
 * request to service_handler with the read end of a pipe as its descriptor, then gathers the bus
 * record, the printed text and whether that descriptor was closed. TearDown empties the pool under
 * wm_lck before the folder goes.
 */
#include "test_frame.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

using namespace velto::wmd;

void FrameTest::SetUp() {
  const std::string tmpl = make_temp_dir("/tmp", "wmd_frame_");
  dir_ = tmpl;
  log_path_ = dir_ + "/velto_wmd.log";
  veltosetup_double_reset();
  script("");
  reopen_setup_logger(log_path_);
  sort_cmd_table();
  shutting_down = false;  // a test's on_signal leaves it set, as in a daemon that is stopping
}

void FrameTest::TearDown() {
  {
    std::lock_guard<std::mutex> hold(wm_lck);
    empty_pool_locked();
  }
  std::filesystem::remove_all(dir_);
}

void FrameTest::script(const std::string &members) {
  std::string text = "{" + fixed_log_script();
  // The comma is added just when members follow, so script("") still loads valid JSON.
  if (!members.empty()) text += ", " + members;
  text += "}";
  veltosetup_double_load(text);
}

served_request FrameTest::serve(const char *command, const std::string &body, bool has_body,
                                bool fail_writes) {
  served_request out;
  out.record = std::make_shared<cbus_double_record>();
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "pipe";
    return out;
  }
  cbus_io *io = cbus_double_io(body, out.record, has_body, fail_writes, fds[0]);
  testing::internal::CaptureStdout();
  service_handler(command, io, fds[0]);
  out.fd_closed_after = fcntl(fds[0], F_GETFD) == -1;  // before anything can reuse the number
  out.printed = testing::internal::GetCapturedStdout();
  // Closed here just when the handler left it open; a second close could hit an unrelated
  // descriptor with the same number.
  if (!out.fd_closed_after) close(fds[0]);
  close(fds[1]);
  return out;
}
