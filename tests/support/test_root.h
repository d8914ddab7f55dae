// Running the installed daemon under the staging root: its fixed files, the ctlbus client, the
// WAN setup library swapped for its double, and a fixture that leaves the root as it found it.
#ifndef VELTO_TEST_ROOT_H
#define VELTO_TEST_ROOT_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "test_files.h"
#include "test_process.h"
#include "test_wmd.h"

namespace e2e {

// Defined here, not in the library, so that a test's own globals may be made from them: they are
// initialised before anything that follows them in a file that includes this.
inline const std::string kRoot = VELTO_ROOT;
inline const std::string kWmd = kRoot + "/usr/sbin/velto_wmd";  // the installed daemon
inline const std::string kCtlbus = kRoot + "/usr/bin/ctlbus";   // the installed bus client
inline const std::string kLibDir = kRoot + "/usr/lib";          // the installed libraries
inline const std::string kDoubleDir = WMD_SETUP_DOUBLE_DIR;     // the WAN setup double's build folder
inline const std::string kSetupLib = kLibDir + "/libveltosetup.so.1";  // opened by the daemon at start
inline const std::string kPidFile = kRoot + "/var/run/network/velto_wmd.pid";
inline const std::string kLogFile = kRoot + "/var/log/network/velto_wmd.log";
inline const std::string kInfoFile = kRoot + "/etc/networkmanagement/device_info.json";
inline const std::string kSocket = kRoot + "/run/ctlbus/VeltoWmd.sock";

struct client_result {
  int status = -1;
  std::string out;
};
// Runs the installed ctlbus client with these arguments.
client_result ctlbus(const std::vector<std::string> &args);

// Moves the installed WAN setup library aside, leaving a copy of `replacement` in its place
// (nothing when empty); restore_setup_lib puts it back, also after an interrupted run.
void set_setup_lib_aside(const std::string &replacement);
void restore_setup_lib();

// Log lines of the daemon's log file.
std::vector<std::string> log_lines();
// A log line of the real WAN setup library without its prefix ("[LEVEL] time "): "LEVEL message".
// Lines without that prefix come back unchanged.
std::string strip_real_prefix(const std::string &line);
// The last of the stripped lines that is not a gateway verdict of the WAN setup library, which a
// live daemon's monitor logs at moments of its own ("" when there is none).
std::string last_line_but_verdicts(const std::vector<std::string> &stripped);

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The environment for the daemon on the real library, or on the double with its script (which
  // also stands in at the library's installed path until the test ends).
  std::vector<std::string> real_env() const;
  std::vector<std::string> double_env(const std::string &script_members);
  std::vector<std::string> journal() const { return split_lines(read_file(journal_path_)); }

  // Waits until the service answers "help", as long as `daemon` (when given) still runs.
  bool wait_serving(pid_t daemon);
  std::string out_path(const std::string &name) const { return dir_ + "/" + name; }

  // A forked daemon that this process adopted: ended at the end of the test if still running.
  void adopt(pid_t pid) { adopted_.push_back(pid); }

  std::string dir_;
  std::vector<pid_t> adopted_;
  std::string journal_path_;
  std::string script_path_;
};

}  // namespace e2e

#endif
