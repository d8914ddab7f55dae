#include "wmd.h"

#include <ctlbus.h>
#include <velto/paths.h>

#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "stats.h"

namespace bench {

const char kService[] = "VeltoWmd";

std::string root_path(const std::string &path) { return VELTO_ROOT + path; }
std::string lib_dir() { return VELTO_LIB_DIR; }

namespace {

// Copies for the clean-up on a signal, which may not touch std::string.
char setup_lib_c[4096], aside_c[4096];

void put_setup_lib_back() { rename(aside_c, setup_lib_c); }

bool answers_help() {
  char *reply = nullptr;
  size_t len = 0;
  const int status = cbus_call(kService, "help", nullptr, 0, 2000, &reply, &len);
  free(reply);
  return status == CBUS_OK;
}

}  // namespace

wmd_daemon::wmd_daemon(const std::vector<std::string> &env, const std::string &out_path) {
  for (const char *dir : {VELTO_RUN_DIR, VELTO_LOG_DIR, VELTO_NETCONF_DIR})
    std::filesystem::create_directories(dir);
  // No WAN port: the start-up reload has nothing to monitor.
  if (!std::filesystem::exists(VELTO_DEVICE_INFO_PATH))
    write_file(VELTO_DEVICE_INFO_PATH, "{\"ports\": {}}\n");
  std::vector<std::string> vars = env;
  vars.push_back("LD_LIBRARY_PATH=" + lib_dir());
  process_ = std::make_unique<child>(
      std::vector<std::string>{root_path("/usr/sbin/velto_wmd"), "x"}, vars, out_path);
  // A bound against a daemon that never comes up, not a measurement.
  const auto end = clock_type::now() + std::chrono::seconds(30);
  while (!answers_help()) {
    if (!process_->running()) fail("velto_wmd ended at start; its output is in " + out_path);
    if (clock_type::now() >= end) fail("velto_wmd does not answer help within 30 s");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

wmd_daemon::~wmd_daemon() {
  const int status = process_->stop(SIGTERM);
  if (status != 0) fprintf(stderr, "bench: velto_wmd did not stop cleanly (status %d)\n", status);
}

std::string setup_double_in_place::setup_lib_path() { return VELTO_LIB_DIR "/libveltosetup.so.1"; }

setup_double_in_place::setup_double_in_place(const std::string &double_path,
                                             const std::string &installed)
    : installed_(installed), aside_(installed + ".bench-aside") {
  if (installed_.size() >= sizeof setup_lib_c || aside_.size() >= sizeof aside_c)
    fail("library path too long: " + installed_);
  strcpy(setup_lib_c, installed_.c_str());
  strcpy(aside_c, aside_.c_str());
  // A run that was killed before it could put the library back left it aside.
  if (std::filesystem::exists(aside_)) put_setup_lib_back();
  if (rename(installed_.c_str(), aside_.c_str()) != 0)
    fail("cannot move " + installed_ + " aside: " + strerror(errno));
  on_cleanup(put_setup_lib_back);
  // A copy, so that nothing written to the installed path reaches the double's build output.
  std::error_code err;
  if (!std::filesystem::copy_file(double_path, installed_, err))
    fail("cannot copy " + double_path + ": " + err.message());
}

setup_double_in_place::~setup_double_in_place() {
  if (rename(aside_.c_str(), installed_.c_str()) != 0)
    fprintf(stderr, "bench: cannot put %s back: %s\n", installed_.c_str(), strerror(errno));
}

std::string call_wmd(const char *command, const std::string &body) {
  char *reply = nullptr;
  size_t len = 0;
  const int status = cbus_call(kService, command, body.data(), body.size(), 30000, &reply, &len);
  if (status != CBUS_OK)
    fail(std::string(command) + " to " + kService + ": " + cbus_strerror(status));
  std::string out(reply, len);
  free(reply);
  return out;
}

}  // namespace bench
